/*
 * Builds the panel's form, binds its controls to the tickets and moves values between the two.
 * panelViewWithNibName() sets up the widgets, connectOutlets() finds and wraps them by object
 * name, and TLVCInitializeView() then fills in labels, pop-ups, tickets and margins. From then on
 * a typed or stepped margin goes through controlTextDidChange() to its ticket, while restoring and
 * saving are handed to the ticket manager. Those two and updateView() do nothing until the view is
 * set up; the summary reads the tickets directly and needs no form.
 */
#include "driver-addons/Shearwell/TLViewController.h"

#include "ui_TrimLock.h"

#include "driver-addons/pdehost/sdk/rv2/ViewHelpers.h"

#include <syslog.h>

using rv2::Outlet;

std::unique_ptr<OmrelTLViewControllerRV2> OmrelTLViewControllerRV2::create(std::shared_ptr<OmrelTLCommonInfoRV2> info)
{
    if (!info)
        return nullptr;
    // The tickets need info, so they are made before it is moved into the controller below.
    auto ticket = OmrelTLPrintTicketManagerRV2::create(info);
    if (!ticket)
        return nullptr;
    // The constructor is private, which rules out std::make_unique here.
    return std::unique_ptr<OmrelTLViewControllerRV2>(new OmrelTLViewControllerRV2(std::move(info), std::move(ticket)));
}

OmrelTLViewControllerRV2::OmrelTLViewControllerRV2(std::shared_ptr<OmrelTLCommonInfoRV2> info,
                                                   std::unique_ptr<OmrelTLPrintTicketManagerRV2> ticket)
    : commonInfo_(std::move(info))
    , ticket_(std::move(ticket))
{
}

OmrelTLViewControllerRV2::~OmrelTLViewControllerRV2()
{
    // Stop listening to the form before the controls go.
    if (viewIsInited_ && trimLockView_)
        for (QObject* child : trimLockView_->findChildren<QObject*>())
            QObject::disconnect(child, nullptr, nullptr, nullptr);
}

QWidget* OmrelTLViewControllerRV2::panelViewWithNibName(const std::string& name)
{
    // Tested before the name, so once the form exists a call with another name gets it as well.
    if (trimLockView_)
        return trimLockView_;
    if (name != TLPanelNameKey)
        return nullptr;
    auto root = std::make_unique<QWidget>();
    // Only needed for the set-up: the widgets it creates belong to root, and connectOutlets()
    // looks them up there by object name.
    Ui::TrimLock form;
    form.setupUi(root.get());
    // On failure root is still owned here, so the incomplete form is deleted on return and
    // trimLockView_ stays empty.
    if (!connectOutlets(root.get())) {
        syslog(LOG_ERR, "%s: the form lacks an outlet", name.c_str());
        return nullptr;
    }
    // Ownership passes to the caller at this point; trimLockView_ only watches the widget.
    trimLockView_ = root.release();
    TLVCInitializeView();
    return trimLockView_;
}

bool OmrelTLViewControllerRV2::connectOutlets(QWidget* root)
{
    auto* valid = Outlet<QCheckBox>(root, "trimLockValid");
    auto* direction = Outlet<QComboBox>(root, "directionPopUp");
    auto* position = Outlet<QComboBox>(root, "positionPopUp");
    auto* button = Outlet<QPushButton>(root, "defaultButton");
    auto* labelDirection = Outlet<QLabel>(root, "labelDirection");
    auto* labelPosition = Outlet<QLabel>(root, "labelPosition");
    // The single outlets and the root's own name are checked before a wrapper is made.
    if (!valid || !direction || !position || !button || !labelDirection || !labelPosition
        || root->objectName() != "trimLockView")
        return false;
    for (auto& margin : margins_) {
        // The edge name completes the object names: "Top" gives labelMarginTop,
        // labelMarginLimitTop, textBoxMarginTop and stepperMarginTop. Renaming a widget in the
        // form or an edge in margins_ breaks the lookup.
        const std::string edge = margin.name;
        auto* label = Outlet<QLabel>(root, ("labelMargin" + edge).c_str());
        auto* limit = Outlet<QLabel>(root, ("labelMarginLimit" + edge).c_str());
        auto* text = Outlet<QLineEdit>(root, ("textBoxMargin" + edge).c_str());
        auto* stepper = Outlet<PdeStepper>(root, ("stepperMargin" + edge).c_str());
        if (!label || !limit || !text || !stepper)
            return false;
        margin.label = std::make_unique<OmrelTLTextLabelRV2>(label);
        margin.limitLabel = std::make_unique<OmrelTLTextLabelRV2>(limit);
        margin.text = std::make_unique<OmrelTLTextBoxRV2>(text);
        margin.stepper = std::make_unique<OmrelTLStepperRV2>(stepper);
    }
    trimLockValid_ = std::make_unique<OmrelTLCheckBoxRV2>(valid);
    directionPopUp_ = std::make_unique<OmrelTLPopUpButtonRV2>(direction);
    positionPopUp_ = std::make_unique<OmrelTLPopUpButtonRV2>(position);
    defaultButton_ = std::make_unique<OmrelTLButtonRV2>(button);
    labelDirection_ = std::make_unique<OmrelTLTextLabelRV2>(labelDirection);
    labelPosition_ = std::make_unique<OmrelTLTextLabelRV2>(labelPosition);
    // clicked is sent for a click but not for setChecked(), so a box changed from code does not
    // refresh the grey-out through this connection; updateView() does that.
    QObject::connect(valid, &QCheckBox::clicked, [this] { changeTrimLockValid(); });
    QObject::connect(button, &QPushButton::clicked, [this] { setDefaultValue(); });
    return true;
}

// Expects the wrappers from connectOutlets(). The pop-ups receive their values before they are
// registered with the tickets, and viewIsInited_ is set last because restoring, saving and
// updating test it.
void OmrelTLViewControllerRV2::TLVCInitializeView()
{
    TLVCInitializeLabel();
    TLVCInitializePopUp();
    TLVCInitializeTicket();
    defaultButton_->setTitle(localized(TLVCLabelNameRestoreDefault));
    TLVCInitializeMargin();
    viewIsInited_ = true;
}

void OmrelTLViewControllerRV2::TLVCInitializeLabel()
{
    labelDirection_->setStringValue(localized(TLVCLabelNameImageDirection) + TLVCLabelNameDelimiter);
    labelPosition_->setStringValue(localized(TLVCLabelNamePosition) + TLVCLabelNameDelimiter);
    for (auto& margin : margins_)
        margin.label->setStringValue(localized(margin.labelKey) + TLVCLabelNameDelimiter);
    for (auto& margin : margins_) {
        // An edge without a limit uses the minimum for both ends, so with a minimum of 5 its label
        // shows a range from 5 to 5. TLVCInitializeMargin() falls back in the same way, which
        // keeps the label in step with what the controls accept.
        const std::string range = rv2::RangeText(
            localized(TLVCLabelNameRangeFormat), commonInfo_->minLabelForIntegerValueRange(),
            commonInfo_->defaultMarginMin(), commonInfo_->maxLabelForIntegerValueRange(),
            commonInfo_->marginLimit(margin.name).value_or(commonInfo_->defaultMarginMin()));
        margin.limitLabel->setStringValue(pdekit::ReplaceAll(TLVCLimitLabelFormat, "%@", range));
    }
}

void OmrelTLViewControllerRV2::TLVCInitializePopUp()
{
    // Only the index ties a name to a form item, so each list must follow the order of the items
    // in the form. With three items and two names, the third item stays as the form made it.
    const struct {
        OmrelTLPopUpButtonRV2* instance;
        std::vector<std::string> names;
    } rows[] = {
        {positionPopUp_.get(), {TLVCPopUpNamePositionLeft, TLVCPopUpNamePositionCenter, TLVCPopUpNamePositionRight}},
        {directionPopUp_.get(), {TLVCPopUpNameDirectionLEF, TLVCPopUpNameDirectionSEF}},
    };
    // The form's items get the values in order; set-up stops at the shorter of the two.
    for (const auto& row : rows)
        for (int i = 0; i < row.instance->numberOfItems() && i < static_cast<int>(row.names.size()); ++i)
            row.instance->setItem(i, localized(row.names[i]), row.names[i]);
}

void OmrelTLViewControllerRV2::TLVCInitializeTicket()
{
    ticket_->registerTargetInstances({trimLockValid_.get()}, TLPTMNameValid);
    ticket_->registerTargetInstances({directionPopUp_.get()}, TLPTMNameDirection);
    ticket_->registerTargetInstances({positionPopUp_.get()}, TLPTMNamePosition);
    // One ticket gets both the text box and the stepper of its edge as targets. margin.name must
    // equal the manager's name for that ticket, otherwise the registration is dropped without an
    // error.
    for (auto& margin : margins_)
        ticket_->registerTargetInstances({margin.text.get(), margin.stepper.get()}, margin.name);
    ticket_->setTitleToValid(localized(TLVCLabelNameValid));
}

void OmrelTLViewControllerRV2::TLVCInitializeMargin()
{
    for (auto& margin : margins_) {
        const int64_t min = commonInfo_->defaultMarginMin();
        const int64_t max = commonInfo_->marginLimit(margin.name).value_or(min);
        // controlTextDidChange() uses this identifier to work out which edge was edited.
        margin.text->setIdentifier(margin.name);
        margin.text->setValueRange(min, max);
        margin.stepper->setIdentifier(margin.name);
        margin.stepper->setRange(min, max);
        // The lambdas keep this plain pointer; the box belongs to margins_ and so lives as long as
        // the controller, unless the outlets are connected anew.
        OmrelTLTextBoxRV2* text = margin.text.get();
        // Only the user's edits: writing the filtered text back does not come here again.
        QObject::connect(text->widget(), &QLineEdit::textEdited, [this, text] { controlTextDidChange(text); });
        // A click of the stepper takes the typing path of its text box.
        margin.stepper->widget()->setOnStep([this, text](int64_t value) {
            text->setStringValue(std::to_string(value));
            // Setting the text from code does not raise textEdited, so the handler is called
            // directly; without this the ticket would miss the step.
            controlTextDidChange(text);
        });
    }
}

void OmrelTLViewControllerRV2::TLVCGreyView()
{
    // Only state 1 counts as on. The check box is not in the list below, so it stays usable for
    // switching the function back on.
    const bool on = trimLockValid_->state() == 1;
    std::vector<rv2::ViewComponent*> controls{directionPopUp_.get(), positionPopUp_.get()};
    for (auto& margin : margins_)
        controls.push_back(margin.text.get());
    for (auto& margin : margins_)
        controls.push_back(margin.stepper.get());
    controls.push_back(defaultButton_.get());
    controls.push_back(labelDirection_.get());
    controls.push_back(labelPosition_.get());
    for (auto& margin : margins_)
        controls.push_back(margin.label.get());
    for (auto& margin : margins_)
        controls.push_back(margin.limitLabel.get());
    for (auto* control : controls)
        control->changeState(on);
}

void OmrelTLViewControllerRV2::updateView()
{
    if (viewIsInited_)
        TLVCGreyView();
}

bool OmrelTLViewControllerRV2::restoreNonPPDSettingsFromPrintSettings()
{
    // Without a form there are no controls to restore into; that is not an error, so the answer is
    // still true.
    if (viewIsInited_)
        ticket_->restoreAllTicketFailSafe();
    return true;
}

bool OmrelTLViewControllerRV2::saveNonPPDSettingsToPrintSettings()
{
    // Before the view is set up this call writes nothing and still reports success.
    if (viewIsInited_)
        ticket_->saveAllTicket();
    return true;
}

void OmrelTLViewControllerRV2::controlTextDidChange(OmrelTLTextBoxRV2* field)
{
    if (!field)
        return;
    // The number left after filtering goes to the ticket of the edge whose name the field carries.
    // A field with another identifier is filtered but changes no ticket.
    const int64_t value = rv2::FilterTypedNumber(*field);
    for (auto& margin : margins_)
        if (field->identifier() == margin.name)
            ticket_->setMarginValue(value, margin.name);
}

pde::Summary OmrelTLViewControllerRV2::summaryInfoWithDispOrderKey(const std::string&)
{
    pde::Summary summary;
    const std::string valid = ticket_->restoreTicketFailSafe(TLPTMNameValid);
    // Each answer other than the "on" string gives a summary of one line, with the on/off title
    // and the localized answer, and displayOrder is left unset.
    if (valid != TLCITrimLockOn) {
        summary.entries[localized(TLVCLabelNameValid)] = localized(valid);
        return summary;
    }
    std::vector<std::string> order;
    // Entries are keyed by their localized title, so two settings translated alike would share one
    // entry. The margins are added without localizing because their answers are numbers, not
    // string keys.
    auto add = [&](const char* titleKey, const char* ticketName, bool localize) {
        const std::string title = localized(titleKey);
        const std::string answer = ticket_->restoreTicketFailSafe(ticketName);
        summary.entries[title] = localize ? localized(answer) : answer;
        order.push_back(title);
    };
    add(TLVCLabelNameImageDirection, TLPTMNameDirection, true);
    add(TLVCLabelNamePosition, TLPTMNamePosition, true);
    for (auto& margin : margins_)
        add(margin.labelKey, margin.name, false);
    // Lists the titles as they were added: direction, position, then the margins in the order of
    // margins_. The on/off setting has no line of its own here.
    summary.displayOrder = std::move(order);
    return summary;
}
