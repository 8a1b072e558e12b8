// The one export of a plug-in: PdeCreatePlugin. A plug-in's entry file includes this and
// names its principal class:  PDE_PLUGIN_ENTRY(OmrelBNPdePluginRV2)
// (the class has a static create(bundle)). The bundle is the folder of the library.
#pragma once

#include "driver-addons/pdehost/sdk/Bundle.h"
#include "driver-addons/pdehost/sdk/PdeApi.h"

#define PDE_PLUGIN_ENTRY(PluginClass)                                                        \
    extern "C" __attribute__((visibility("default"))) pde::Plugin* PdeCreatePlugin(uint32_t abiVersion) \
    {                                                                                        \
        if (abiVersion != pde::kAbiVersion)                                                  \
            return nullptr;                                                                  \
        auto plugin = PluginClass::create(pdekit::Bundle::ofAddress(reinterpret_cast<const void*>(&PdeCreatePlugin))); \
        return plugin.release();                                                             \
    }
