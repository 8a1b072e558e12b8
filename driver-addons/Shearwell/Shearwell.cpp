// The cutting-position and margins plug-in: the RV2 framework under the TL names.
#include "driver-addons/Shearwell/TLViewController.h"

#include "driver-addons/pdehost/sdk/Entry.h"
#include "driver-addons/pdehost/sdk/rv2/Panel.h"

using OmrelTLPdePanelRV2 = rv2::PdePanel<TLTraits>;
using OmrelTLPdePluginRV2 = rv2::PdePlugin<TLTraits>;

PDE_PLUGIN_ENTRY(OmrelTLPdePluginRV2)
