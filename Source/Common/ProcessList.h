// The list of running processes, read from /proc.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessRecord {
    pid_t pid = 0;
    pid_t parentPid = 0;
    uid_t uid = 0;        // owner of the process
    std::string command;  // the kernel's command name (at most 15 bytes)
};

// Every process of the system (of this process's PID namespace). Returns 0 with the
// list filled, or an errno value with the list empty. Processes that end while the
// list is read are left out.
int GetBSDProcessList(std::vector<ProcessRecord>& processes);

// Appends the id of every process whose command name equals `name` exactly and
// returns the new size of `pids` (unchanged when the list cannot be read). `name`
// must not be null.
std::size_t IsInBSDProcessList(const char* name, std::vector<int>& pids);
