/*
 * Collects a billing code and its validity, sends them through the manager and closes or stays
 * open as the reply says. A request enters through takeRequest(), which fills the fields before
 * one of the two show methods is called; applyPressed() or cancelPressed() ends it. ticketId_ and
 * enableThisJobOnly_ carry the request from one end to the other. The widgets hold the rest of the
 * state, and their change signals lead back into this class, so several methods depend on setting
 * a field first and the OK button last. Codes that were accepted go to the front of the stored
 * recent list through addToMru().
 */
#include "PelloraHelper/Panels/CBSelectorPanelController.h"

#include "Common/Client/ClientHooks.h"
#include "PelloraHelper/Panels/CBSearchPanelController.h"
#include "PelloraHelper/PelloraHelper/BillingRules.h"
#include "PelloraHelper/PelloraHelper/PanelText.h"
#include "PelloraHelper/Panels/PanelWidgets.h"
#include "PelloraHelper/PelloraHelper/PelloraManager.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The slider works in hundredths of a position, so dragging gives fractions.
constexpr int kSliderSteps = 100;

// The code point lies above 0xFFFF, so it does not fit one QChar; fromUcs4() turns it into the two
// units a QString needs.
constexpr char32_t kMagnifier = 0x1F50D;

// Whether some installed font can draw `character` (emoji fonts are often missing).
bool AnyFontDraws(char32_t character)
{
    // Walking through the installed families is slow, so it happens on the first call and the
    // answer is kept for the life of the process. The kept answer belongs to the character of that
    // first call; this file asks about one character only.
    static const bool found = [character] {
        for (const QString& family : QFontDatabase::families()) {
            if (QRawFont::fromFont(QFont(family)).supportsCharacter(static_cast<uint>(character)))
                return true;
        }
        return false;
    }();
    return found;
}

// A magnifying glass for a search button when no font has the character.
QIcon MagnifierIcon(const QColor& colour)
{
    QPixmap pixmap(16, 16);
    // A new QPixmap has undefined contents, so it must be cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2));
    // The ring has its centre at (6, 6) and a radius of 4. With the pen 2 wide its outer edge
    // reaches about 9.5 on the diagonal, which is where the handle starts.
    painter.drawEllipse(QRectF(2, 2, 8, 8));
    painter.drawLine(QPointF(9.5, 9.5), QPointF(14, 14));
    return QIcon(pixmap);
}

} // namespace

CBSelectorPanelController::CBSelectorPanelController(PelloraManager& manager, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), manager_(manager)
{
    setObjectName(QStringLiteral("SelectorPanel"));
    setWindowTitle(QStringLiteral("Pellora"));
    QFrame* frame = FramedContent(this);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);

    titleLabel_ = PlainLabel(frame, "title");
    QFont bold = titleLabel_->font();
    bold.setBold(true);
    titleLabel_->setFont(bold);
    titleLabel_->setWordWrap(true);
    layout->addWidget(titleLabel_);
    textLabel_ = PlainLabel(frame, "text");
    textLabel_->setWordWrap(true);
    layout->addWidget(textLabel_);

    auto* status = new QGridLayout;
    status->addWidget(new QLabel(ToQString(LocalizedText("Current code:")), frame), 0, 0);
    codeTextField_ = PlainLabel(frame, "codeTextField");
    codeTextField_->setText(QStringLiteral("-"));
    status->addWidget(codeTextField_, 0, 1);
    status->addWidget(new QLabel(ToQString(LocalizedText("Active:")), frame), 1, 0);
    activeTextField_ = PlainLabel(frame, "activeTextField");
    status->addWidget(activeTextField_, 1, 1);
    status->setColumnStretch(1, 1);
    layout->addLayout(status);

    auto* codeRow = new QHBoxLayout;
    comboBoxCell_ = new QComboBox(frame);
    comboBoxCell_->setObjectName(QStringLiteral("comboBoxCell"));
    comboBoxCell_->setEditable(true);
    // Return in the edit line would otherwise add the typed text to the list, which is meant to
    // mirror codesArray_ alone.
    comboBoxCell_->setInsertPolicy(QComboBox::NoInsert);
    comboBoxCell_->lineEdit()->setPlaceholderText(ToQString(LocalizedText("Billing code")));
    codeRow->addWidget(comboBoxCell_, 1);
    const QString magnifier = QString::fromUcs4(&kMagnifier, 1);
    addCBCodeButton_ = new QPushButton(magnifier, frame);
    addCBCodeButton_->setObjectName(QStringLiteral("addCBCodeButton"));
    addCBCodeButton_->setAccessibleName(magnifier);
    if (!AnyFontDraws(kMagnifier)) {
        // The accessible name set above still describes the button once its text is gone.
        addCBCodeButton_->setText({});
        addCBCodeButton_->setIcon(MagnifierIcon(addCBCodeButton_->palette().color(QPalette::ButtonText)));
    }
    // Taken from the height so that the button is nearly square, and after the choice between text
    // and icon, since that affects the size hint.
    addCBCodeButton_->setFixedWidth(addCBCodeButton_->sizeHint().height() + 8);
    addCBCodeButton_->setToolTip(ToQString(LocalizedText("Search billing codes")));
    codeRow->addWidget(addCBCodeButton_);
    clearButton_ = new QPushButton(ToQString(LocalizedText("Clear")), frame);
    clearButton_->setObjectName(QStringLiteral("clearButton"));
    clearButton_->setToolTip(ToQString(LocalizedText("Clear the recently used codes")));
    codeRow->addWidget(clearButton_);
    layout->addLayout(codeRow);

    timeSlider_ = new QSlider(Qt::Horizontal, frame);
    timeSlider_->setObjectName(QStringLiteral("timeSlider"));
    // With a top position of 6 the range is 0 to 600: a tick and a page step are one position
    // (100), an arrow key moves a quarter (25).
    timeSlider_->setRange(0, static_cast<int>(kValiditySliderMaximum) * kSliderSteps);
    timeSlider_->setTickPosition(QSlider::TicksBelow);
    timeSlider_->setTickInterval(kSliderSteps);
    timeSlider_->setPageStep(kSliderSteps);
    timeSlider_->setSingleStep(kSliderSteps / 4);
    // The slider's caption: without it the popover shows a bare scale.
    auto* sliderCaption = new QLabel(ToQString(LocalizedText("Valid for:")), frame);
    sliderCaption->setObjectName(QStringLiteral("timeSliderCaption"));
    sliderCaption->setBuddy(timeSlider_);
    layout->addWidget(sliderCaption);
    layout->addWidget(timeSlider_);
    auto* ticks = new QHBoxLayout;
    timeSliderFirstTickLabel_ = PlainLabel(frame, "timeSliderFirstTickLabel");
    valueField_ = PlainLabel(frame, "valueField");
    valueField_->setAlignment(Qt::AlignCenter);
    QFont strong = valueField_->font();
    strong.setBold(true);
    valueField_->setFont(strong);
    auto* lastTick = PlainLabel(frame, "timeSliderLastTickLabel");
    lastTick->setText(ToQString(LocalizedText("Never")));
    ticks->addWidget(timeSliderFirstTickLabel_);
    ticks->addWidget(valueField_, 1);
    ticks->addWidget(lastTick);
    layout->addLayout(ticks);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancelButton_ = new QPushButton(ToQString(LocalizedText("Cancel")), frame);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    okButton_ = new QPushButton(ToQString(LocalizedText("OK")), frame);
    okButton_->setObjectName(QStringLiteral("okButton"));
    okButton_->setDefault(true);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(okButton_);
    layout->addLayout(buttons);
    setMinimumWidth(380);

    // A child of this window, so Qt deletes it together with the selector and the captured pointer
    // stays valid as long as the callback can run.
    searchPanelController_ = new CBSearchPanelController(
        manager_,
        [this](const std::string& text) {
            comboBoxCell_->setEditText(ToQString(text));
            // Setting the text the field already has sends no editTextChanged, so OK has to be
            // enabled here as well.
            okButton_->setEnabled(true);
        },
        this);

    connect(okButton_, &QPushButton::clicked, this, [this] { applyPressed(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelPressed(); });
    connect(addCBCodeButton_, &QPushButton::clicked, this, [this] { showSearchWindow(); });
    connect(clearButton_, &QPushButton::clicked, this, [this] { clearList(); });
    connect(comboBoxCell_, &QComboBox::activated, this, [this](int) { comboSelection(); });
    connect(comboBoxCell_, &QComboBox::editTextChanged, this, [this](const QString&) { controlTextDidChange(); });
    connect(timeSlider_, &QSlider::valueChanged, this, [this](int) { sizeSliderValueChanged(); });

    // The starting state comes last because these calls write to the widgets created above.
    loadCodesInUserdefaults();
    setEnableThisJobOnly(false);
    setActiveCode({});
    setCurrentValue();
}

// Loads a request into the panel without showing it. A missing key counts as empty text, which
// hides the title or text label and, for the ticket id, turns the this-job mode off. The slider
// goes back to 0 only for a request with a ticket id; otherwise it stays where the user last left
// it.
void CBSelectorPanelController::takeRequest(const ValueDictionary& userInfo)
{
    const std::string ticketId = DictionaryText(userInfo, "clientBillingTicketId").value_or("");
    setTicketId(ticketId);
    setTitle(DictionaryText(userInfo, "Caption").value_or(""));
    setText(DictionaryText(userInfo, "ResultText").value_or(""));
    setActiveCode(DictionaryText(userInfo, "CodeText").value_or(""));
    setCodeValidity(1);
    setEnableThisJobOnly(!ticketId.empty());
}

void CBSelectorPanelController::setTitle(const std::string& title)
{
    title_ = title;
    titleLabel_->setText(ToQString(title));
    titleLabel_->setVisible(!title.empty());
}

void CBSelectorPanelController::setText(const std::string& text)
{
    text_ = text;
    textLabel_->setText(ToQString(text));
    textLabel_->setVisible(!text.empty());
}

void CBSelectorPanelController::setActiveCode(const std::string& code)
{
    // The rule is told whether the combo box is empty, and returns a combo text only if the field
    // is to change; without one, what the user typed stays.
    const ActiveCodeDisplay display = ActiveCodeDisplayFor(code, comboBoxCell_->currentText().isEmpty());
    codeTextField_->setText(ToQString(display.codeField));
    activeTextField_->setText(ToQString(display.activeField));
    if (display.combo)
        comboBoxCell_->setEditText(ToQString(*display.combo));
    // Must follow setEditText(): that call sends editTextChanged, and controlTextDidChange() then
    // enables OK whatever the display asks for.
    okButton_->setEnabled(display.okEnabled);
}

void CBSelectorPanelController::setEnableThisJobOnly(bool enable)
{
    // Set before the slider moves, because the move can redraw the validity text, which reads this
    // flag.
    enableThisJobOnly_ = enable;
    if (enable) {
        setSliderValue(0);
    } else {
        codeValidity_ = 1;
    }
    timeSliderFirstTickLabel_->setText(ToQString(FirstTickLabel(enable)));
    // Needed even after setSliderValue(0): a slider already at 0 sends no signal, yet the text
    // also depends on the mode.
    setCurrentValue();
}

void CBSelectorPanelController::showWindowAsPanel()
{
    mode_ = 1;
    // Changing the flags hides a window that is visible, so show() has to come afterwards. The
    // position is not set here.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setMouseTracking(true);
    setWindowOpacity(1.0);
    adjustSize();
    show();
    raise();
    activateWindow();
}

void CBSelectorPanelController::showWindowAsPopover(QWidget* anchor, int edge)
{
    mode_ = 0;
    setWindowFlags(Qt::Popup);
    // The placement below uses width(), so the size must fit the current title and text first.
    adjustSize();
    if (anchor != nullptr) {
        const QPoint topLeft = anchor->mapToGlobal(QPoint(0, 0));
        QPoint at(topLeft.x() - width(), topLeft.y());
        const QScreen* screen = anchor->screen();
        // With a width of 380, an anchor at x 500 puts the popover at 120. An anchor at x 300
        // would give -80, left of a screen starting at 0, so it goes under the anchor, aligned
        // with its left edge.
        const bool roomLeft = screen == nullptr || at.x() >= screen->availableGeometry().left();
        if (edge != 0 || !roomLeft)
            at = QPoint(topLeft.x(), topLeft.y() + anchor->height());
        move(at);
    }
    show();
    raise();
    activateWindow();
}

void CBSelectorPanelController::showCancel()
{
    cancelButton_->setVisible(true);
}

void CBSelectorPanelController::hideCancel()
{
    cancelButton_->setVisible(false);
}

// Sends the choice and waits for the reply. The typed text and the current code both go to
// ApplyChoice(), which settles the code, ticket id and validity to send. If the reply says close,
// its own code text, not the typed one, enters the recent list; if not, the window stays open with
// the reply's text and code shown, ready for another try.
void CBSelectorPanelController::applyPressed()
{
    const BillingChoice choice = ApplyChoice(comboBoxCell_->currentText().toStdString(),
                                             codeTextField_->text().toStdString(), sliderValue(), enableThisJobOnly_,
                                             ticketId_);
    const SetBillingReply reply =
        ReadSetBillingReply(manager_.attemptToSetBillingCode(choice.code, choice.ticketId, choice.validTime, true));
    if (reply.close) {
        addToMru(reply.codeText);
        doClose();
        return;
    }
    setText(reply.text);
    setSelectedCode(reply.codeText);
}

void CBSelectorPanelController::cancelPressed()
{
    // Only a request with a ticket id is told of the cancel, with an empty code and false as the
    // last argument. Without a ticket nothing is sent.
    if (!ticketId_.empty())
        manager_.attemptToSetBillingCode({}, ticketId_, {}, false);
    doClose();
}

void CBSelectorPanelController::showSearchWindow()
{
    searchPanelController_->showWindowAsPopover(addCBCodeButton_);
}

// Picking from the list also updates the current-code field, whereas typing only enables OK and
// leaves that field alone.
void CBSelectorPanelController::comboSelection()
{
    const std::string code = comboBoxCell_->currentText().toStdString();
    setSelectedCode(code);
    comboBoxCell_->setEditText(ToQString(code));
}

// Empties the stored list as well as the visible one. Text in the edit line survives, since
// reloadCombo() puts it back.
void CBSelectorPanelController::clearList()
{
    codesArray_.clear();
    storeCodesInUserdefaults();
    reloadCombo();
    setSelectedCode({});
}

void CBSelectorPanelController::sizeSliderValueChanged()
{
    // Moving to a snapped value re-enters this method through valueChanged, and the second pass
    // writes the text. If 1.3 snaps to 1, the slider goes from 130 to 100 and 1 then snaps to
    // itself. Snapped values must be whole hundredths: one that rounds back to the current
    // position sends no signal, and the text would stay old.
    const double snapped = SnapBillingSlider(sliderValue());
    if (snapped != sliderValue()) {
        setSliderValue(snapped);  // comes back here with the snapped value
        return;
    }
    setCurrentValue();
}

void CBSelectorPanelController::controlTextDidChange()
{
    okButton_->setEnabled(true);
}

// Enables OK for the next opening, even if setActiveCode() had disabled it.
void CBSelectorPanelController::popoverDidClose()
{
    ConsoleLog("popoverDidClose");
    okButton_->setEnabled(true);
}

double CBSelectorPanelController::sliderValue() const
{
    return static_cast<double>(timeSlider_->value()) / kSliderSteps;
}

void CBSelectorPanelController::setSliderValue(double value)
{
    // Rounds because a plain cast cuts off: 0.29 * 100 is slightly under 29 in floating point and
    // would become 28. QSlider itself limits values outside its range.
    timeSlider_->setValue(static_cast<int>(std::lround(value * kSliderSteps)));
}

void CBSelectorPanelController::hideEvent(QHideEvent* event)
{
    // A click outside dismisses a popup without going through either button, so the hide event is
    // the place that catches each way of closing.
    if (mode_ == 0)
        popoverDidClose();
    QWidget::hideEvent(event);
}

void CBSelectorPanelController::keyPressEvent(QKeyEvent* event)
{
    // Escape acts as Cancel while that button is visible, including the message for a ticket; with
    // the button hidden it just closes.
    if (event->key() == Qt::Key_Escape) {
        if (cancelButton_->isVisible())
            cancelPressed();
        else
            doClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CBSelectorPanelController::setCurrentValue()
{
    valueField_->setText(ToQString(BillingValidityDisplay(sliderValue(), enableThisJobOnly_)));
}

void CBSelectorPanelController::setSelectedCode(const std::string& code)
{
    codeTextField_->setText(ToQString(SelectedCodeField(code)));
    // An empty code leaves OK as it is and does not disable it.
    if (!code.empty())
        okButton_->setEnabled(true);
}

void CBSelectorPanelController::addToMru(const std::string& code)
{
    // A reply may accept the choice without naming a code; an empty entry would be useless in the
    // list.
    if (code.empty())
        return;
    AddToMostRecentCodes(codesArray_, code);
    storeCodesInUserdefaults();
    reloadCombo();
}

void CBSelectorPanelController::doClose()
{
    // The search popover is a window of its own, so it is closed explicitly.
    searchPanelController_->close();
    close();
}

void CBSelectorPanelController::storeCodesInUserdefaults()
{
    // A failed store is only logged; the list in memory stays usable until the program ends.
    if (!StoreMostRecentCodes(codesArray_))
        ConsoleLog("Could not store the recently used billing codes");
}

void CBSelectorPanelController::loadCodesInUserdefaults()
{
    codesArray_ = LoadMostRecentCodes();
    reloadCombo();
}

void CBSelectorPanelController::reloadCombo()
{
    // clear() wipes the edit line too, and adding the first item can put that item's text there.
    // With "X1" typed and "A" first in the list, the field could end up showing "A", so the text
    // is saved here and restored at the end.
    const QString typed = comboBoxCell_->currentText();
    // The rebuild would otherwise send editTextChanged and enable OK although the user typed
    // nothing.
    const QSignalBlocker quiet(comboBoxCell_);
    comboBoxCell_->clear();
    for (const std::string& code : codesArray_)
        comboBoxCell_->addItem(ToQString(code));
    comboBoxCell_->setEditText(typed);
}
