// The lpadmin command line that makes a managed queue: the daemon's installation and its
// test queue, and the admin shell's own installation, all run this one.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* kLpadminProgram = "/usr/sbin/lpadmin";
inline constexpr const char* kManagedQueueLocation = "Managed By Pellora";
// The scheduler's policy of a managed queue: creating a job needs authentication, which a
// local client passes as the account of its socket, so no one prints in another's name
// (the scheduler's default policy takes any requesting user name). Debian's cupsd.conf
// ships it.
inline constexpr const char* kManagedQueuePolicy = "authenticated";

struct ManagedQueueCreation {
    std::string name;        // the queue's name, blanks already made "_"
    std::string description; // what the printing system shows
    std::string deviceUri;   // Common/DeviceUri.h
    std::string ppdPath;
};

// The queue name of a printer's name: every blank made "_".
std::string ManagedQueueName(std::string printerName);

// The arguments after the program: "-p" name "-D" description "-L" location "-E" "-o"
// "cupsSNMPSupplies=false" "-o" "printer-op-policy=authenticated" "-v" device "-P"
// description file.
std::vector<std::string> ManagedQueueCreationArguments(const ManagedQueueCreation& queue);

// The arguments that remove a queue: "-x" name.
std::vector<std::string> QueueRemovalArguments(const std::string& name);
