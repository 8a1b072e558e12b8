// The lpadmin runs of installation: making a managed queue, the fixed test queue, and
// removing a queue. Each is returned ready to run; the caller picks the thread.
#pragma once

#include "Platform/ProcessRunner.h"

#include <string>

// A managed queue "<queue id>" with the device URI "pelloracbe://0.0.0.0/0/<queue id>/
// <driver id>", named and described `name` (blanks already made "_").
platform::ProcessRunner ManagedQueueCreationCommand(const std::string& name, const std::string& queueId,
                                                    const std::string& driverId, const std::string& ppdPath);

// The fixed test queue (SIGUSR1): "Omrel_mac" of a fixed queue and driver id.
platform::ProcessRunner TestQueueCreationCommand();

platform::ProcessRunner QueueRemovalCommand(const std::string& name);
