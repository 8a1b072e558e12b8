// The colour-balance plug-in (RV1): principal class, panel and entry.
#include "driver-addons/Huetuner/BASettingsCollector.h"

#include "driver-addons/pdehost/sdk/Entry.h"
#include "driver-addons/pdehost/sdk/Text.h"

#include <optional>
#include <syslog.h>

// Adapts the collector to the host's panel interface by turning the host's calls into load, notify
// and save steps on settingItems_. PanelShown_ decides which of them run, since restoring and
// saving do nothing before the first showing.
class OmrelBAPdePanelRV1 final : public pde::Panel {
public:
    static std::unique_ptr<OmrelBAPdePanelRV1> create(pde::HostInfo* callback,
                                                      std::shared_ptr<const pdekit::Bundle> bundle)
    {
        if (!callback || !bundle)
            return nullptr;
        // The collector gets a copy of the bundle pointer before the original is moved below. It
        // keeps the bare host pointer, which must stay valid for the panel's life.
        auto collector = OmrelBASettingsCollectorRV1::create(callback, bundle);
        if (!collector)
            return nullptr;
        return std::unique_ptr<OmrelBAPdePanelRV1>(
            new OmrelBAPdePanelRV1(std::move(bundle), std::move(collector)));
    }
    // The view goes before settingItems_ is destroyed, while the items its callbacks capture still
    // exist. If it is already gone, the pointer is null and the delete does nothing.
    ~OmrelBAPdePanelRV1() override { delete view_.data(); }

    QWidget* panelView() override
    {
        if (!view_)
            view_ = settingItems_->prepareView();
        return view_;
    }
    std::string panelName() override
    {
        if (!PDEName_)
            PDEName_ = PDEBundle_->localizedString("PluginName");
        return *PDEName_;
    }
    std::string panelKind() override { return "vnd.omrel.print.pde.Huetuner"; }
    const std::vector<std::string>& supportedPPDOptionKeys() override
    {
        // Built once and held by the panel, because the returned reference has to stay valid after
        // the call.
        if (!supportedOptions_)
            supportedOptions_ = std::make_unique<std::vector<std::string>>(std::vector<std::string>{
                "OMBrightness", "OMContrast", "OMCyan", "OMMagenta", "OMYellow", "OMBlack"});
        syslog(LOG_DEBUG, "supportedPPDOptionKeys:=NSArray(%s)", pdekit::ListDescription(*supportedOptions_).c_str());
        return *supportedOptions_;
    }
    bool shouldShowHelp() override { return true; }
    bool shouldHide() override { return true; }
    void willShow() override
    {
        // Never cleared, so restoring and saving stay active after the panel is hidden.
        PanelShown_ = true;
        // Shown before its view exists: the host shows it now.
        panelView();
        // Needs the view, since it uses the box item that connectOutlets creates.
        settingItems_->prepareForShow();
        settingItems_->getTicket();
        settingItems_->saveTicket();
    }
    bool restoreValuesAndReturnError(std::string*) override
    {
        if (PanelShown_) {
            // Loads, stores the clamped value, then loads again so the fields show what the ticket
            // holds.
            settingItems_->getTicket();
            settingItems_->saveTicket();
            settingItems_->getTicket();
        }
        return true;
    }
    bool saveValuesAndReturnError(std::string*) override
    {
        if (PanelShown_) {
            // Collects pending edits from the fields first; the save after it also stores values
            // that rules changed meanwhile.
            settingItems_->notifyUI();
            settingItems_->saveTicket();
            settingItems_->getTicket();
        }
        return true;
    }
    bool shouldPrint() override
    {
        // A panel never shown may hold just its defaults, and notifyUI stores what it holds.
        // Loading first keeps a saved in-range 15 from being overwritten by a default of 0.
        if (!PanelShown_)
            settingItems_->getTicket();
        settingItems_->notifyUI();
        settingItems_->saveTicket();
        return true;
    }
    pde::Summary summaryInfo() override { return settingItems_->getSummaryInfo(); }

private:
    OmrelBAPdePanelRV1(std::shared_ptr<const pdekit::Bundle> bundle,
                       std::unique_ptr<OmrelBASettingsCollectorRV1> collector)
        : PDEBundle_(std::move(bundle))
        , settingItems_(std::move(collector))
    {
    }

    std::optional<std::string> PDEName_;
    bool PanelShown_ = false;
    std::shared_ptr<const pdekit::Bundle> PDEBundle_;
    std::unique_ptr<OmrelBASettingsCollectorRV1> settingItems_;
    std::unique_ptr<std::vector<std::string>> supportedOptions_;
    QPointer<QWidget> view_;
};

class OmrelBAPdePluginRV1 final : public pde::Plugin {
public:
    static std::unique_ptr<OmrelBAPdePluginRV1> create(std::shared_ptr<const pdekit::Bundle> bundle)
    {
        return std::unique_ptr<OmrelBAPdePluginRV1>(new OmrelBAPdePluginRV1(std::move(bundle)));
    }
    std::vector<std::unique_ptr<pde::Panel>> panelsForType(const std::string& type, pde::HostInfo* host) override
    {
        std::vector<std::unique_ptr<pde::Panel>> panels;
        // Other dialog types get an empty list, and so does a host for which create fails; the
        // caller sees no error either way.
        if (type == pde::kPrintDialogType)
            if (auto panel = OmrelBAPdePanelRV1::create(host, Bundle_))
                panels.push_back(std::move(panel));
        return panels;
    }

private:
    explicit OmrelBAPdePluginRV1(std::shared_ptr<const pdekit::Bundle> bundle)
        : Bundle_(std::move(bundle))
    {
    }
    std::shared_ptr<const pdekit::Bundle> Bundle_;
};

PDE_PLUGIN_ENTRY(OmrelBAPdePluginRV1)
