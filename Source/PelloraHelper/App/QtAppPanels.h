// The panels of the program behind the application delegate's requests.
#pragma once

#include "PelloraHelper/App/AppPanels.h"

class QtAppPanels final : public AppPanels {
public:
    void showMessageBox(const ValueDictionary& userInfo, PelloraManager& manager) override;
    void showAuthenticatePanel(QRect statusRect, const ValueDictionary& push, PelloraManager& manager) override;
    void showBillingSelector(const ValueDictionary& userInfo, bool fromButton, bool replaceController,
                             PanelController& panel, PelloraManager& manager) override;
};
