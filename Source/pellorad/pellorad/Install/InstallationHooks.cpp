#include "pellorad/pellorad/Install/InstallationHooks.h"

#include <utility>

namespace {

// Written once before the installation queue and the listeners start, read only after.
InstallationHooks& Hooks()
{
    static InstallationHooks hooks;
    return hooks;
}

} // namespace

void SetInstallationHooks(InstallationHooks hooks)
{
    Hooks() = std::move(hooks);
}

const InstallationHooks& CurrentInstallationHooks()
{
    return Hooks();
}
