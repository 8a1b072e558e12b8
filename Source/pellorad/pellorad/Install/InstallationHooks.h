// The one notice queue installation gives the rooms above it, without knowing who
// listens: start-up sets it once, before any installation can run. Unset, it tells
// nobody.
#pragma once

#include "pellorad/pellorad/Install/InstallStatus.h"

#include <functional>
#include <string>

struct InstallationHooks {
    // An installation ended: the local queue name (blanks made "_" once the queue was
    // made), the queue id and how it went. The managed-queue list is marked changed first.
    std::function<void(const std::string& name, const std::string& queueId, InstallStatus status)> installEnded;
};

// Start-up only.
void SetInstallationHooks(InstallationHooks hooks);
const InstallationHooks& CurrentInstallationHooks();
