// The background-numbering plug-in: the RV2 framework under the BN names.
#include "driver-addons/Tallyplate/BNViewController.h"

#include "driver-addons/pdehost/sdk/Entry.h"
#include "driver-addons/pdehost/sdk/rv2/Panel.h"

using OmrelBNPdePanelRV2 = rv2::PdePanel<BNTraits>;
using OmrelBNPdePluginRV2 = rv2::PdePlugin<BNTraits>;

PDE_PLUGIN_ENTRY(OmrelBNPdePluginRV2)
