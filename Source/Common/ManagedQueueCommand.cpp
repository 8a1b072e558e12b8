/*
 * Builds lpadmin argument lists with one string per argument, so blanks in a description or path
 * need no quoting. ManagedQueueCreationArguments takes the name as it is; ManagedQueueName has to
 * be applied beforehand.
 */
#include "Common/ManagedQueueCommand.h"

std::string ManagedQueueName(std::string printerName)
{
    for (char& c : printerName) {
        if (c == ' ')
            c = '_';
    }
    return printerName;
}

std::vector<std::string> ManagedQueueCreationArguments(const ManagedQueueCreation& queue)
{
    return {"-p", queue.name, "-D", queue.description, "-L", kManagedQueueLocation, "-E",
            "-o", "cupsSNMPSupplies=false", "-o", std::string("printer-op-policy=") + kManagedQueuePolicy,
            "-v", queue.deviceUri, "-P", queue.ppdPath};
}

std::vector<std::string> QueueRemovalArguments(const std::string& name)
{
    return {"-x", name};
}
