/*
 * Ties the six integer settings to the form's widgets and to the host's print settings. create
 * reads the two property lists and builds the settings; prepareView later loads the form, wraps
 * its widgets in items and hands these to the settings. From then on a user action runs through
 * UIItemActionListener to notifyUI, where the settings read their items and store their values
 * before the constraint rules are applied. getTicket and saveTicket move values between ticket and
 * settings without running rules.
 */
#include "driver-addons/Huetuner/BASettingsCollector.h"

#include "ui_ColorBalancePrint.h"

#include <syslog.h>

namespace {

template <class Widget>
Widget* Outlet(QWidget* root, const std::string& name)
{
    return dynamic_cast<Widget*>(root->findChild<QWidget*>(QString::fromStdString(name)));
}

} // namespace

std::unique_ptr<OmrelBASettingsCollectorRV1> OmrelBASettingsCollectorRV1::create(
    pde::HostInfo* callback, std::shared_ptr<const pdekit::Bundle> bundle)
{
    if (!callback || !bundle)
        return nullptr;
    std::unique_ptr<OmrelBASettingsCollectorRV1> c(new OmrelBASettingsCollectorRV1());
    c->callback_ = callback;
    c->bundle_ = bundle;
    // Both lists are locals. Passing pointers to them is enough, because the settings copy the
    // constraints and the texts they need.
    const auto constraints = bundle->plistResource("ConstraintInfo");
    const auto settingInfo = bundle->plistResource("SettingInfo");
    ppd_file_t* ppd = callback->ppdFile();
    if (!constraints || !settingInfo || !ppd)
        return nullptr;
    const size_t count = settingInfo->dictionary.size();
    for (size_t i = 0; i < count; ++i) {
        const pdekit::PlistValue* entry = settingInfo->find(std::to_string(i));
        const pdekit::PlistValue* name = entry ? entry->find("SettingName") : nullptr;
        // Entries that name none of the six are skipped, but one that names a setting and cannot
        // be built fails the whole collector.
        Row* r = name && name->kind == pdekit::PlistValue::Kind::String ? c->row(name->text) : nullptr;
        if (!r)
            continue;
        r->setting = OmrelBAIntegerSettingRV1::create(entry, &*constraints, bundle, ppd);
        if (!r->setting) {
            syslog(LOG_ERR, "SettingInfo entry %zu (%s) is not usable", i, r->name);
            return nullptr;
        }
        c->infoOrder_.push_back(r->setting.get());
    }
    c->nonTargetSettings_ = OmrelBASettingRV1::create(nullptr, &*constraints, bundle, ppd);
    if (!c->nonTargetSettings_)
        return nullptr;
    c->settingsList_.push_back(c->nonTargetSettings_.get());
    for (auto& r : c->rows_) {
        if (!r.setting) {
            syslog(LOG_ERR, "SettingInfo has no entry for %s", r.name);
            return nullptr;
        }
        c->settingsList_.push_back(r.setting.get());
    }
    return c;
}

OmrelBASettingsCollectorRV1::~OmrelBASettingsCollectorRV1()
{
    // The view is not owned here and can outlive this object, while its connections capture this
    // and the items, so they are cut before the members go. A view already deleted has cleared the
    // QPointer.
    if (colorBalancePrintView_)
        for (QObject* child : colorBalancePrintView_->findChildren<QObject*>())
            QObject::disconnect(child, nullptr, nullptr, nullptr);
}

OmrelBASettingsCollectorRV1::Row* OmrelBASettingsCollectorRV1::row(const std::string& name)
{
    for (auto& r : rows_)
        if (name == r.name)
            return &r;
    return nullptr;
}

std::array<OmrelBAIntegerSettingRV1*, 6> OmrelBASettingsCollectorRV1::six() const
{
    std::array<OmrelBAIntegerSettingRV1*, 6> out{};
    for (size_t i = 0; i < rows_.size(); ++i)
        out[i] = rows_[i].setting.get();
    return out;
}

QWidget* OmrelBASettingsCollectorRV1::prepareView()
{
    // The QPointer turns null if the widget is deleted elsewhere; the next call then builds and
    // wires the form again.
    if (colorBalancePrintView_)
        return colorBalancePrintView_;
    auto root = std::make_unique<QWidget>();
    Ui::ColorBalancePrint form;
    form.setupUi(root.get());
    // The unique_ptr still owns the form here, so a failure deletes it. After release the caller
    // has to delete the widget, as the panel does.
    if (!connectOutlets(root.get())) {
        syslog(LOG_ERR, "ColorBalancePrint: the form lacks an outlet");
        return nullptr;
    }
    colorBalancePrintView_ = root.release();
    CBSCInitializeView();
    return colorBalancePrintView_;
}

bool OmrelBASettingsCollectorRV1::connectOutlets(QWidget* root)
{
    auto* box = Outlet<QGroupBox>(root, "ColorBalanceView");
    if (!box || root->objectName() != "ColorBalancePrintView")
        return false;
    for (auto& r : rows_) {
        const std::string name = r.name;
        // Widget names are the row name plus a suffix, such as "CyanText" or "CyanRangeLabel", and
        // must match the form exactly.
        auto* text = Outlet<QLineEdit>(root, name + "Text");
        auto* stepper = Outlet<PdeStepper>(root, name + "Stepper");
        auto* label = Outlet<QLabel>(root, name + "Label");
        auto* range = Outlet<QLabel>(root, name + "RangeLabel");
        if (!text || !stepper || !label || !range)
            return false;
        r.text = std::make_unique<OmrelBAIntegerTextFieldItemRV1>(text);
        r.stepper = std::make_unique<OmrelBAStepperItemRV1>(stepper);
        r.label = std::make_unique<OmrelBALabelItemRV1>(label);
        r.rangeLabel = std::make_unique<OmrelBALabelItemRV1>(range);
    }
    colorBalanceView_ = std::make_unique<OmrelBABoxItemRV1>(box);
    return true;
}

void OmrelBASettingsCollectorRV1::CBSCInitializeView()
{
    nonTargetSettings_->setRelatedSettings(settingsList_, {colorBalanceView_.get()});
    for (auto& r : rows_) {
        // checkUI walks the items in this order: the field comes before the stepper, so a typed
        // number is taken first and steps are added to it.
        r.setting->setRelatedSettings(settingsList_,
                                      {r.text.get(), r.stepper.get(), r.label.get(), r.rangeLabel.get()});
        OmrelBAIntegerTextFieldItemRV1* text = r.text.get();
        OmrelBAStepperItemRV1* stepper = r.stepper.get();
        // Each edit is filtered; the field's action (Return, leaving it) and each click of
        // the stepper count as the user's action.
        QObject::connect(text->widget(), &QLineEdit::textEdited, [text] { text->textDidChange(); });
        QObject::connect(text->widget(), &QLineEdit::editingFinished, [this, text] { UIItemActionListener(text); });
        stepper->widget()->setRange(-100, 100);
        // The callback's argument is ignored; checkUI asks the item for its steps instead.
        stepper->widget()->setOnStep([this, stepper](int64_t) { UIItemActionListener(stepper); });
    }
}

void OmrelBASettingsCollectorRV1::prepareForShow()
{
    pde::PrintSettings* current = settings();
    colorBalanceView_->applyLocalizableStrings("ColorBalance", *bundle_);
    for (auto* setting : infoOrder_) {
        // Rules run first, so a changed range or default already applies when the ticket value is
        // loaded. Rules see reloaded values for settings earlier in this order and previous values
        // for later ones.
        setting->applyUIConstraint(current);
        setting->getTicket(current);
    }
    notifyUI();
}

void OmrelBASettingsCollectorRV1::notifyUI()
{
    pde::PrintSettings* current = settings();
    if (!current)
        return;
    // Two passes let conditions see each setting's new value. In a single loop, a Brightness rule
    // that depends on Yellow would still test the old Yellow.
    for (auto* setting : six())
        setting->checkUI(current);
    for (auto* setting : six())
        setting->applyUIConstraint(current);
}

void OmrelBASettingsCollectorRV1::checkSettingsValue()
{
    for (auto* setting : six())
        setting->checkValue();
}

void OmrelBASettingsCollectorRV1::UIItemActionListener(OmrelBAItemRV1* sender)
{
    if (auto* action = dynamic_cast<ActionInterface*>(sender))
        action->catchEventCall();
    notifyUI();
    // Clamping comes last because rules run by notifyUI can narrow a range after the value was
    // stored.
    checkSettingsValue();
}

bool OmrelBASettingsCollectorRV1::getTicket()
{
    pde::PrintSettings* current = callback_ ? settings() : nullptr;
    if (!current)
        return false;
    for (auto* setting : six())
        setting->getTicket(current);
    return true;
}

bool OmrelBASettingsCollectorRV1::saveTicket()
{
    pde::PrintSettings* current = callback_ ? settings() : nullptr;
    if (!current)
        return false;
    for (auto* setting : six())
        setting->setTicket(current);
    return true;
}

pde::Summary OmrelBASettingsCollectorRV1::getSummaryInfo()
{
    getTicket();
    pde::Summary summary;
    std::vector<std::string> order;
    for (auto* setting : six()) {
        // Titles act as keys: two settings with the same localized title would share one entry,
        // while the order would list it twice.
        const std::string title = bundle_->localizedString(setting->getSummaryInfoName());
        summary.entries[title] = setting->getValueString().value_or("");
        order.push_back(title);
    }
    summary.displayOrder = std::move(order);
    return summary;
}
