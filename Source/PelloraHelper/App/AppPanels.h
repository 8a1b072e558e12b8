// The windows the application delegate opens for the daemon's requests: message boxes,
// the log-in panel for held print-outs and the billing selector.
#pragma once

#include "Common/PlistValue.h"

#include <QRect>

class PanelController;
class PelloraManager;

class AppPanels {
public:
    virtual ~AppPanels() = default;
    // Push 5: the box; its answer goes to the daemon with the flag (request 6).
    virtual void showMessageBox(const ValueDictionary& userInfo, PelloraManager& manager) = 0;
    // Push 22 or 23 that the silent Kerberos attempt did not settle: the log-in panel.
    virtual void showAuthenticatePanel(QRect statusRect, const ValueDictionary& push, PelloraManager& manager) = 0;
    // Push 32 (fromButton false) or the panel's billing button (true); a fresh selector
    // when `replaceController`.
    virtual void showBillingSelector(const ValueDictionary& userInfo, bool fromButton, bool replaceController,
                                     PanelController& panel, PelloraManager& manager) = 0;
};
