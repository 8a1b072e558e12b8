#include "Common/ManagedQueueCommand.h"

std::vector<std::string> ManagedQueueCreationArguments(const ManagedQueueCreation& queue)
{
    return {"-p", queue.name, "-D",  queue.description,        "-L", kManagedQueueLocation, "-E",
            "-o", "cupsSNMPSupplies=false", "-v", queue.deviceUri, "-P", queue.ppdPath};
}

std::vector<std::string> QueueRemovalArguments(const std::string& name)
{
    return {"-x", name};
}
