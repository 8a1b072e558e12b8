// The panels of the program behind the application delegate's requests: the message
// boxes, the log-in panel (made on first need) and the billing selector (one, replaced
// when the daemon asks after the button opened it).
#pragma once

#include "PelloraHelper/App/AppPanels.h"
#include "Common/PlistValue.h"

#include <memory>

class AuthenticatePanelController;
class CBSelectorPanelController;

class QtAppPanels final : public AppPanels {
public:
    QtAppPanels();
    ~QtAppPanels() override;
    void showMessageBox(const ValueDictionary& userInfo, PelloraManager& manager) override;
    void showAuthenticatePanel(QRect statusRect, const ValueDictionary& push, PelloraManager& manager) override;
    void showBillingSelector(const ValueDictionary& userInfo, bool fromButton, bool replaceController,
                             PanelController& panel, PelloraManager& manager) override;

    AuthenticatePanelController* authenticatePanelController() const { return authenticatePanelController_.get(); }
    CBSelectorPanelController* cbSelectorPanel() const { return cbSelectorPanel_.get(); }

private:
    std::unique_ptr<AuthenticatePanelController> authenticatePanelController_;
    std::unique_ptr<CBSelectorPanelController> cbSelectorPanel_;
};
