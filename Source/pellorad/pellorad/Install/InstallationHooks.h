// What queue installation tells the rooms above it, and asks of them, without knowing
// who listens: start-up sets the hooks once, before any installation can run. An
// unset hook does nothing (or finds no queue).
#pragma once

#include "pellorad/pellorad/Install/InstallStatus.h"

#include <functional>
#include <string>
#include <vector>

// A local queue of our backend and the queue id its device URI carries.
struct ManagedQueue {
    std::string queueName;
    std::string queueUuid;
};

struct InstallationHooks {
    // An installation ended: the local queue name (blanks made "_" once the queue was
    // made), the queue id and how it went.
    std::function<void(const std::string& name, const std::string& queueId, InstallStatus status)> installEnded;
    // A queue was made or removed.
    std::function<void()> queuesChanged;
    // The managed local queues.
    std::function<std::vector<ManagedQueue>()> managedQueues;
};

// Start-up only.
void SetInstallationHooks(InstallationHooks hooks);
const InstallationHooks& CurrentInstallationHooks();
