// The RV2 principal class and panel, as templates over a plug-in's traits:
//   CommonInfo      with static create(HostInfo*, bundle) and panelKindID()
//   ViewController  with static create(commonInfo) and the operations the panel drives
//   kPanelNameKey, supportedKeys(), kShouldPrintAsksViewController, gate(ppd_file_t*)
#pragma once

#include "driver-addons/pdehost/sdk/Bundle.h"
#include "driver-addons/pdehost/sdk/PdeApi.h"
#include "driver-addons/pdehost/sdk/Text.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>
#include <syslog.h>
#include <vector>

namespace rv2 {

// One panel as the host sees it. It holds little logic itself: names come from the CommonInfo,
// while the view, the summary, saving and restoring go to the view controller. Instances come only
// from create, so both parts are always present and the methods need no null tests.
template <class Traits>
class PdePanel final : public pde::Panel {
public:
    using CommonInfo = typename Traits::CommonInfo;
    using ViewController = typename Traits::ViewController;

    // Both arguments are required; no CommonInfo or no ViewController: none.
    static std::unique_ptr<PdePanel> create(pde::HostInfo* callback, std::shared_ptr<const pdekit::Bundle> bundle)
    {
        if (!callback || !bundle)
            return nullptr;
        // The bundle is moved away here, so nothing below may use it; the strings are reached
        // through the CommonInfo from now on.
        std::shared_ptr<CommonInfo> commonInfo = CommonInfo::create(callback, std::move(bundle));
        if (!commonInfo)
            return nullptr;
        // Passed as a copy, because the panel keeps its own share of the CommonInfo for its name
        // and kind.
        std::unique_ptr<ViewController> viewController = ViewController::create(commonInfo);
        if (!viewController)
            return nullptr;
        // The constructor is private, which std::make_unique could not reach.
        return std::unique_ptr<PdePanel>(new PdePanel(std::move(commonInfo), std::move(viewController)));
    }

    ~PdePanel() override
    {
        // The view goes first: its controls are bound to the view controller's tickets.
        delete view_.data();
    }

    std::string panelName() override { return commonInfo_->localizedString(Traits::kPanelNameKey); }
    std::string panelKind() override { return commonInfo_->panelKindID(); }
    // Built at the first request and handed out again afterwards. If Qt has deleted the widget in
    // the meantime, for instance along with its parent, view_ is null and the next call builds a
    // new one.
    QWidget* panelView() override
    {
        if (!view_)
            view_ = viewController_->panelViewWithNibName(Traits::kPanelNameKey);
        return view_;
    }
    pde::Summary summaryInfo() override
    {
        return viewController_->summaryInfoWithDispOrderKey(pde::kSummaryDisplayOrderKey);
    }
    // Values are first read from the print settings and the view is updated after that, so the
    // update works on the restored state. restoreValuesAndReturnError keeps the same order.
    void willShow() override
    {
        viewController_->restoreNonPPDSettingsFromPrintSettings();
        viewController_->updateView();
    }
    bool shouldHide() override { return true; }
    bool shouldShowHelp() override { return true; }
    const std::vector<std::string>& supportedPPDOptionKeys() override
    {
        // The list is returned by reference, so it lives in a member and stays valid as long as
        // the panel. The pointer tells "not asked yet" from an empty list, which is not built
        // again.
        if (!supportedOptions_)
            supportedOptions_ = std::make_unique<std::vector<std::string>>(Traits::supportedKeys());
        syslog(LOG_DEBUG, "supportedPPDOptionKeys:=NSArray(%s)", pdekit::ListDescription(*supportedOptions_).c_str());
        return *supportedOptions_;
    }
    bool shouldPrint() override
    {
        // With the flag off this branch is not instantiated, so such a plug-in's view controller
        // need not have the verify function.
        if constexpr (Traits::kShouldPrintAsksViewController)
            return viewController_->verifyNonPPDSettingsFromPrintSettings();
        return true;
    }
    // The error text is never filled in; a failure shows only as a false result.
    bool saveValuesAndReturnError(std::string*) override
    {
        return viewController_->saveNonPPDSettingsToPrintSettings();
    }
    bool restoreValuesAndReturnError(std::string*) override
    {
        viewController_->restoreNonPPDSettingsFromPrintSettings();
        viewController_->updateView();
        return true;
    }

    ViewController& viewController() { return *viewController_; }
    CommonInfo& commonInfo() { return *commonInfo_; }

private:
    PdePanel(std::shared_ptr<CommonInfo> commonInfo, std::unique_ptr<ViewController> viewController)
        : commonInfo_(std::move(commonInfo))
        , viewController_(std::move(viewController))
    {
    }

    std::shared_ptr<CommonInfo> commonInfo_;
    // Declared after commonInfo_ and so destroyed before it.
    std::unique_ptr<ViewController> viewController_;
    std::unique_ptr<std::vector<std::string>> supportedOptions_;
    // Owned by the panel, yet a QPointer: a view already deleted by Qt reads as null, and the
    // destructor's delete then does nothing.
    QPointer<QWidget> view_;
};

// The factory the host talks to. Each successful panelsForType call makes a new panel, and all of
// them share the one bundle.
template <class Traits>
class PdePlugin final : public pde::Plugin {
public:
    // No bundle: none.
    static std::unique_ptr<PdePlugin> create(std::shared_ptr<const pdekit::Bundle> bundle)
    {
        if (!bundle)
            return nullptr;
        return std::unique_ptr<PdePlugin>(new PdePlugin(std::move(bundle)));
    }

    std::vector<std::unique_ptr<pde::Panel>> panelsForType(const std::string& type, pde::HostInfo* host) override
    {
        std::vector<std::unique_ptr<pde::Panel>> panels;
        // The order matters: the host is tested before its printer description is fetched, and the
        // gate is asked only for the print dialog.
        if (!host || type != pde::kPrintDialogType || !Traits::gate(host->ppdFile()))
            return panels;
        // A panel that cannot be created is left out, so the host gets an empty list and never a
        // null entry.
        if (auto panel = PdePanel<Traits>::create(host, bundle_))
            panels.push_back(std::move(panel));
        return panels;
    }

    const std::shared_ptr<const pdekit::Bundle>& bundle() const { return bundle_; }

private:
    explicit PdePlugin(std::shared_ptr<const pdekit::Bundle> bundle)
        : bundle_(std::move(bundle))
    {
    }

    std::shared_ptr<const pdekit::Bundle> bundle_;
};

} // namespace rv2
