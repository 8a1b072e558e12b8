/*
 * Opens the panels on request and owns the log-in panel and the billing selector, each made when
 * first needed and then kept for later requests. Message boxes are passed straight on and nothing
 * is kept of them here.
 */
#include "PelloraHelper/App/QtAppPanels.h"

#include "Common/PlistValue.h"
#include "PelloraHelper/App/PanelController.h"
#include "PelloraHelper/Views/KVQHoverButton.h"

#include "PelloraHelper/Panels/AlertSheet.h"
#include "PelloraHelper/Panels/AuthenticatePanelController.h"
#include "PelloraHelper/Panels/CBSelectorPanelController.h"

QtAppPanels::QtAppPanels() = default;
// Defined here because the owned panels are only declared in the header, and deleting them needs
// their full types.
QtAppPanels::~QtAppPanels() = default;

void QtAppPanels::showMessageBox(const ValueDictionary& userInfo, PelloraManager& manager)
{
    showMessageBoxForPush(userInfo, manager);
}

void QtAppPanels::showAuthenticatePanel(QRect statusRect, const ValueDictionary& push, PelloraManager& manager)
{
    if (!authenticatePanelController_) {
        authenticatePanelController_ = std::make_unique<AuthenticatePanelController>(manager);
    }
    authenticatePanelController_->makeKeyAndOrderFrontAnimatedWithDuration(10.0, statusRect, push);
}

void QtAppPanels::showBillingSelector(const ValueDictionary& userInfo, bool fromButton, bool replaceController,
                                      PanelController& panel, PelloraManager& manager)
{
    // The old selector is destroyed first, so the request below goes to a fresh one; otherwise the
    // existing selector takes the new request.
    if (replaceController) {
        cbSelectorPanel_.reset();
    }
    if (!cbSelectorPanel_) {
        cbSelectorPanel_ = std::make_unique<CBSelectorPanelController>(manager);
    }
    cbSelectorPanel_->takeRequest(userInfo);
    // Sized once it holds the request and before it is placed.
    cbSelectorPanel_->adjustSize();
    panel.placeUnderStatusItem(cbSelectorPanel_.get(), true);
    if (fromButton) {
        cbSelectorPanel_->hideCancel();
        cbSelectorPanel_->showWindowAsPopover(panel.clientBillingButton(), 0);
    } else {
        cbSelectorPanel_->showCancel();
        cbSelectorPanel_->showWindowAsPanel();
    }
}
