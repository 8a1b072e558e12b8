#include "PelloraHelper/App/QtAppPanels.h"

#include "Panels/AlertSheet.h"

void QtAppPanels::showMessageBox(const ValueDictionary& userInfo, PelloraManager& manager)
{
    showMessageBoxForPush(userInfo, manager);
}

void QtAppPanels::showAuthenticatePanel(QRect, const ValueDictionary&, PelloraManager&)
{
    // The log-in panel comes with the panels' next step.
}

void QtAppPanels::showBillingSelector(const ValueDictionary&, bool, bool, PanelController&, PelloraManager&)
{
    // The billing selector comes with the panels' next step.
}
