/*
 * Builds the panel's form on request, wraps its Qt controls in rv2 components and hands those to
 * the tickets as targets. The tickets are made first, in create, and the controls exist only once
 * panelViewWithNibName has succeeded. Until then updateView, restoring and saving do nothing,
 * while verifying and the summary go to the tickets alone. A typed or stepped start number passes
 * through controlTextDidChange on its way to its ticket, and the check box decides what is greyed
 * out.
 */
#include "driver-addons/Tallyplate/BNViewController.h"

#include "ui_BackgroundNumbering.h"

#include "driver-addons/pdehost/sdk/rv2/ViewHelpers.h"

#include <syslog.h>

using rv2::Outlet;

std::unique_ptr<OmrelBNViewControllerRV2> OmrelBNViewControllerRV2::create(std::shared_ptr<OmrelBNCommonInfoRV2> info)
{
    if (!info)
        return nullptr;
    // The tickets are made while info is still held here; it is moved into the controller only
    // after they exist.
    auto ticket = OmrelBNPrintTicketManagerRV2::create(info);
    if (!ticket)
        return nullptr;
    // The constructor is private, which make_unique cannot reach, hence the plain new.
    return std::unique_ptr<OmrelBNViewControllerRV2>(new OmrelBNViewControllerRV2(std::move(info), std::move(ticket)));
}

OmrelBNViewControllerRV2::OmrelBNViewControllerRV2(std::shared_ptr<OmrelBNCommonInfoRV2> info,
                                                   std::unique_ptr<OmrelBNPrintTicketManagerRV2> ticket)
    : commonInfo_(std::move(info))
    , ticket_(std::move(ticket))
{
}

// The caller owns the form, so it can outlive this object, while the clicked and textEdited
// lambdas hold this. If the form went first, view_ reads null and there is nothing to disconnect.
OmrelBNViewControllerRV2::~OmrelBNViewControllerRV2()
{
    // Stop listening to the form before the controls go.
    if (viewIsInited_ && view_)
        for (QObject* child : view_->findChildren<QObject*>())
            QObject::disconnect(child, nullptr, nullptr, nullptr);
}

QWidget* OmrelBNViewControllerRV2::panelViewWithNibName(const std::string& name)
{
    // An existing view is returned before the name is looked at, so a later call gets it whatever
    // name it passes.
    if (view_)
        return view_;
    if (name != BNPanelNameKey)
        return nullptr;
    // Owned here until the outlets are found, so a failed attempt deletes the whole form and
    // leaves view_ null for another try.
    auto root = std::make_unique<QWidget>();
    Ui::BackgroundNumbering form;
    form.setupUi(root.get());
    if (!connectOutlets(root.get())) {
        syslog(LOG_ERR, "%s: the form lacks an outlet", name.c_str());
        return nullptr;
    }
    // view_ does not own the widget; from this release on, it belongs to the caller.
    view_ = root.release();
    BNVCInitializeView();
    return view_;
}

// Looks up each outlet before it makes the first wrapper, so a false answer leaves the members as
// they were. The names must match the object names in the form.
bool OmrelBNViewControllerRV2::connectOutlets(QWidget* root)
{
    auto* valid = Outlet<QCheckBox>(root, "functionValid");
    auto* size = Outlet<QComboBox>(root, "popUpSize");
    auto* density = Outlet<QComboBox>(root, "popUpDensity");
    auto* color = Outlet<QComboBox>(root, "popUpColor");
    auto* text = Outlet<QLineEdit>(root, "textBoxStartNumber");
    auto* stepper = Outlet<PdeStepper>(root, "stepperStartNumber");
    auto* button = Outlet<QPushButton>(root, "defaultButton");
    // The order here fixes the indexes used for the label wrappers below: 0 is the size label, 4
    // the range label.
    QLabel* labels[5] = {Outlet<QLabel>(root, "labelSize"), Outlet<QLabel>(root, "labelDensity"),
                         Outlet<QLabel>(root, "labelColor"), Outlet<QLabel>(root, "labelStartNumber"),
                         Outlet<QLabel>(root, "labelStartNumberRange")};
    // The root's own object name is checked too: a form whose top widget is not called "view" is
    // refused.
    if (!valid || !size || !density || !color || !text || !stepper || !button || root->objectName() != "view")
        return false;
    for (QLabel* label : labels)
        if (!label)
            return false;
    functionValid_ = std::make_unique<OmrelBNCheckBoxRV2>(valid);
    popUpSize_ = std::make_unique<OmrelBNPopUpButtonRV2>(size);
    popUpDensity_ = std::make_unique<OmrelBNPopUpButtonRV2>(density);
    popUpColor_ = std::make_unique<OmrelBNPopUpButtonRV2>(color);
    textBoxStartNumber_ = std::make_unique<OmrelBNTextBoxRV2>(text);
    stepperStartNumber_ = std::make_unique<OmrelBNStepperRV2>(stepper);
    defaultButton_ = std::make_unique<OmrelBNButtonRV2>(button);
    labelSize_ = std::make_unique<OmrelBNTextLabelRV2>(labels[0]);
    labelDensity_ = std::make_unique<OmrelBNTextLabelRV2>(labels[1]);
    labelColor_ = std::make_unique<OmrelBNTextLabelRV2>(labels[2]);
    labelStartNumber_ = std::make_unique<OmrelBNTextLabelRV2>(labels[3]);
    labelStartNumberRange_ = std::make_unique<OmrelBNTextLabelRV2>(labels[4]);

    // clicked comes from the user's action and not from setChecked, so a check box changed by code
    // needs updateView to bring the grey-out into line.
    QObject::connect(valid, &QCheckBox::clicked, [this] { changeFunctionValid(); });
    QObject::connect(button, &QPushButton::clicked, [this] { restoreDefaults(); });
    return true;
}

// The pop-ups get their items before the tickets get the pop-ups as targets. The flag comes last,
// since it lets updateView, restore and save touch the controls.
void OmrelBNViewControllerRV2::BNVCInitializeView()
{
    BNVCInitializeLabel();
    BNVCInitializePopUp();
    BNVCInitializeTicket();
    defaultButton_->setTitle(localized(BNVCLabelNameRestoreDefaults));
    BNVCInitializeNumberValue();
    viewIsInited_ = true;
}

void OmrelBNViewControllerRV2::BNVCInitializeLabel()
{
    labelSize_->setStringValue(localized(BNVCLabelNameSize) + BNVCLabelNameDelimiter);
    labelDensity_->setStringValue(localized(BNVCLabelNameDensity) + BNVCLabelNameDelimiter);
    labelColor_->setStringValue(localized(BNVCLabelNameColor) + BNVCLabelNameDelimiter);
    labelStartNumber_->setStringValue(localized(BNVCLabelNameStartNumber) + BNVCLabelNameDelimiter);
    // The arguments pair each label with its bound: minimum label, minimum, maximum label,
    // maximum.
    labelStartNumberRange_->setStringValue(rv2::RangeText(
        localized(BNVCLabelNameRangeFormat), commonInfo_->minLabelForIntegerValueRange(),
        commonInfo_->startNumberMin(), commonInfo_->maxLabelForIntegerValueRange(), commonInfo_->startNumberMax()));
}

void OmrelBNViewControllerRV2::BNVCInitializePopUp()
{
    const struct {
        OmrelBNPopUpButtonRV2* instance;
        std::string prefix;
        std::vector<std::string> names;
    } rows[] = {
        {popUpSize_.get(), commonInfo_->prefixForLocalizeSize(), commonInfo_->popUpItemsForSize()},
        {popUpDensity_.get(), commonInfo_->prefixForLocalizeDensity(), commonInfo_->popUpItemsForDensity()},
        {popUpColor_.get(), commonInfo_->prefixForLocalizeColor(), commonInfo_->popUpItemsForColor()},
    };
    for (const auto& row : rows) {
        // Drops whatever items the form brought along, so that the list holds just the values from
        // the CommonInfo.
        row.instance->removeAllItems();
        // The prefix serves only the lookup of the visible text: prefix "P" and value "V" look up
        // "PV", while the item is given the plain "V" as its value.
        for (const auto& value : row.names)
            row.instance->addItem(localized(row.prefix + value), value);
    }
}

void OmrelBNViewControllerRV2::BNVCInitializeTicket()
{
    ticket_->registerTargetInstances({functionValid_.get()}, BNPTMNameValid);
    ticket_->registerTargetInstances({popUpSize_.get()}, BNPTMNameSize);
    ticket_->registerTargetInstances({popUpDensity_.get()}, BNPTMNameDensity);
    ticket_->registerTargetInstances({popUpColor_.get()}, BNPTMNameColor);
    // One ticket with two targets, because the text box and the stepper are two ways to edit the
    // same number.
    ticket_->registerTargetInstances({textBoxStartNumber_.get(), stepperStartNumber_.get()}, BNPTMNameStartNumber);
    ticket_->setTitleToValid(localized(BNVCLabelNameValid));
}

void OmrelBNViewControllerRV2::BNVCInitializeNumberValue()
{
    // controlTextDidChange recognises the field by this identifier; without it a typed number
    // would be filtered but not passed to the ticket.
    textBoxStartNumber_->setIdentifier(BNVCIdentifierStartNumber);
    stepperStartNumber_->setIdentifier(BNVCIdentifierStartNumber);
    // The text box and the stepper get the same bounds, which are also the ones printed in the
    // range label.
    textBoxStartNumber_->setValueRange(commonInfo_->startNumberMin(), commonInfo_->startNumberMax());
    stepperStartNumber_->setRange(commonInfo_->startNumberMin(), commonInfo_->startNumberMax());
    // Only the user's edits: writing the filtered text back does not come here again.
    QObject::connect(textBoxStartNumber_->widget(), &QLineEdit::textEdited,
                     [this] { controlTextDidChange(textBoxStartNumber_.get()); });
    // A click of the stepper takes the typing path of its text box.
    stepperStartNumber_->widget()->setOnStep([this](int64_t value) {
        // Text set by code raises no textEdited signal, so the handler is called by hand after it.
        textBoxStartNumber_->setStringValue(std::to_string(value));
        controlTextDidChange(textBoxStartNumber_.get());
    });
}

// The check box is left out of both loops, so the user can still switch the function back on when
// the rest is grey.
void OmrelBNViewControllerRV2::BNVCGreyView()
{
    const bool on = functionValid_->state() == 1;
    // The list type is spelled out because the pointers are of different component classes and no
    // common type could be deduced from them.
    for (rv2::ViewComponent* control : std::initializer_list<rv2::ViewComponent*>{
             textBoxStartNumber_.get(), stepperStartNumber_.get(), defaultButton_.get(), labelSize_.get(),
             labelDensity_.get(), labelColor_.get(), labelStartNumber_.get(), labelStartNumberRange_.get()})
        control->changeState(on);
    // A pop-up with nothing to choose from stays grey even when the function is on: one item gives
    // false, two give true.
    for (auto* popUp : {popUpSize_.get(), popUpDensity_.get(), popUpColor_.get()})
        popUp->changeState(on && popUp->numberOfItems() > 1);
}

void OmrelBNViewControllerRV2::updateView()
{
    if (viewIsInited_)
        BNVCGreyView();
}

bool OmrelBNViewControllerRV2::restoreNonPPDSettingsFromPrintSettings()
{
    // Before the form is built there are no controls to fill, and the answer is still true.
    if (viewIsInited_)
        ticket_->restoreAllTicketsFailSafe();
    return true;
}

bool OmrelBNViewControllerRV2::saveNonPPDSettingsToPrintSettings()
{
    // Without a form the user has changed nothing here, so the settings stay as they are and the
    // answer is true.
    if (viewIsInited_)
        ticket_->saveAllTickets();
    return true;
}

bool OmrelBNViewControllerRV2::verifyNonPPDSettingsFromPrintSettings()
{
    // Needs no form, so unlike restoring and saving it runs even before the view exists.
    ticket_->verifyAllTickets();
    return true;
}

void OmrelBNViewControllerRV2::controlTextDidChange(OmrelBNTextBoxRV2* field)
{
    if (!field)
        return;
    // The filter runs for whichever field is passed in; the identifier then decides whether the
    // number goes to a ticket.
    const int64_t value = rv2::FilterTypedNumber(*field);
    if (field->identifier() == BNVCIdentifierStartNumber)
        ticket_->changeValue(value, BNPTMNameStartNumber);
}

pde::Summary OmrelBNViewControllerRV2::summaryInfoWithDispOrderKey(const std::string&)
{
    pde::Summary summary;
    const std::string valid = ticket_->restoreTicketFailSafe(BNPTMNameValid);
    // When the function is not on, the summary is one line and displayOrder stays unset. Otherwise
    // that line is left out and the four settings follow in a fixed order.
    if (valid != BNCIFunctionOn) {
        summary.entries[localized(BNVCLabelNameValid)] = localized(valid);
        return summary;
    }
    std::vector<std::string> order;
    for (const char* name : {BNPTMNameSize, BNPTMNameDensity, BNPTMNameColor}) {
        // The ticket names serve as localization keys here. They spell the same text as the form's
        // label keys, so the titles match the labels, without the colon.
        const std::string title = localized(name);
        summary.entries[title] = localized(ticket_->restoreTicketFailSafe(name));
        order.push_back(title);
    }
    const std::string startTitle = localized(BNVCLabelNameStartNumber);
    // The number is shown as the ticket gives it; only the pop-up values are looked up for
    // translation.
    summary.entries[startTitle] = ticket_->restoreTicketFailSafe(BNPTMNameStartNumber);
    order.push_back(startTitle);
    summary.displayOrder = std::move(order);
    return summary;
}
