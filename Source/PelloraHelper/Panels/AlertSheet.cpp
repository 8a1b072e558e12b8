/*
 * Shows message boxes without blocking and reports the pressed button as a number. A push takes
 * one path: showMessageBoxForPush() reads its entries, showAlertView() picks buttons and icon for
 * the type, and KVQBeginAlertSheet() builds the KVQAlert and shows it. When the dialog finishes,
 * ended() turns the clicked button into a code through ordered_ and runs the completion, which for
 * a push hands the answer to PelloraManager. Buttons are added before showing, since an alert
 * without any gets an OK button.
 */
#include "PelloraHelper/Panels/AlertSheet.h"

#include "PelloraHelper/PelloraHelper/MessageBoxRules.h"
#include "PelloraHelper/PelloraHelper/PanelText.h"
#include "PelloraHelper/Panels/PanelWidgets.h"
#include "PelloraHelper/PelloraHelper/PelloraManager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

KVQAlert::KVQAlert(QWidget* parent) : QMessageBox(parent)
{
    setWindowTitle(QStringLiteral("Pellora"));
    setTextFormat(Qt::PlainText);
    setIcon(QMessageBox::Information);
    setAttribute(Qt::WA_DeleteOnClose);
    // The signal comes for a button, Escape and closing the window alike, so one connection covers
    // them.
    connect(this, &QDialog::finished, this, [this](int) { ended(); });
}

QAbstractButton* KVQAlert::addAlertButton(const QString& text)
{
    // The first button accepts, the second rejects, later ones are plain actions. The style places
    // buttons by role, so their visible order can differ from ordered_, which alone decides the
    // codes.
    const ButtonRole role = ordered_.empty() ? AcceptRole : ordered_.size() == 1 ? RejectRole : ActionRole;
    QPushButton* button = addButton(text, role);
    ordered_.push_back(button);
    if (ordered_.size() == 1)
        setDefaultButton(button);
    // The alternate button when there is one (it cancels), else the only one.
    setEscapeButton(ordered_.size() >= 2 ? ordered_[1] : ordered_[0]);
    return button;
}

int KVQAlert::codeOf(const QAbstractButton* button) const
{
    auto found = std::find(ordered_.begin(), ordered_.end(), button);
    // With two buttons and no click, the Escape button is ordered_[1] and the code is 1001.
    if (found == ordered_.end())
        found = std::find(ordered_.begin(), ordered_.end(), escapeButton());
    if (found == ordered_.end())
        return kAlertFirstButtonReturn;
    return kAlertFirstButtonReturn + static_cast<int>(found - ordered_.begin());
}

QAbstractButton* KVQAlert::buttonWithCode(int code) const
{
    // The reverse of codeOf(): 1002 gives index 2, while 999 gives -1 and is rejected before the
    // cast to unsigned.
    const int index = code - kAlertFirstButtonReturn;
    if (index < 0 || static_cast<std::size_t>(index) >= ordered_.size())
        return nullptr;
    return ordered_[static_cast<std::size_t>(index)];
}

void KVQAlert::setPlainInformativeText(const QString& text)
{
    // Set first, because QMessageBox creates the label only for a text that is not empty; the
    // lookup below can therefore find none.
    setInformativeText(text);
    // The message box guesses rich text from tags; a daemon's text is never markup.
    if (auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
}

void KVQAlert::beginSheetModalForWindowLocal(QWidget* window, AlertCompletion completion)
{
    completion_ = std::move(completion);
    if (ordered_.empty())
        addAlertButton(ToQString(LocalizedText("OK")));
    if (window != nullptr) {
        // Changing the parent hides a widget, and a new modality takes effect at the next show, so
        // both come before show().
        setParent(window, Qt::Sheet);
        setWindowModality(Qt::WindowModal);
    } else {
        // No parent to hang from: a window of its own, above the others.
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
        setWindowModality(Qt::NonModal);
    }
    show();
    raise();
    activateWindow();
}

void KVQAlert::ended()
{
    if (ended_)
        return;
    ended_ = true;
    const int code = codeOf(clickedButton());
    // Moved out first, so the alert no longer holds the callback while it runs, and its captures
    // go when this method returns.
    AlertCompletion completion = std::move(completion_);
    completion_ = nullptr;
    if (completion)
        completion(this, code);
}

KVQAlert* KVQBeginAlertSheet(const std::string& title, const std::optional<std::string>& defaultButton,
                             const std::optional<std::string>& alternateButton,
                             const std::optional<std::string>& otherButton, QWidget* window,
                             AlertCompletion completion, const std::string& format,
                             std::initializer_list<std::string> arguments)
{
    auto* alert = new KVQAlert;  // deletes itself when closed
    alert->setText(ToQString(title));
    if (!format.empty())
        alert->setPlainInformativeText(ToQString(WithArguments(format, arguments)));
    // An absent button reserves no code: with only a default and an other button, the other one
    // gets 1001 and answers Escape.
    for (const auto* button : {&defaultButton, &alternateButton, &otherButton}) {
        if (*button)
            alert->addAlertButton(ToQString(**button));
    }
    alert->beginSheetModalForWindowLocal(window, std::move(completion));
    return alert;
}

KVQAlert* showAlertView(const std::string& title, const std::string& body, const std::string& messageId,
                        std::int64_t type, MessageBoxCompletion completion)
{
    // At least one entry is needed here, and nothing past the second is used.
    const std::vector<std::string> buttons = MessageBoxButtons(type);
    std::optional<std::string> alternate;
    if (buttons.size() > 1)
        alternate = LocalizedText(buttons[1].c_str());
    KVQAlert* alert = KVQBeginAlertSheet(
        title, LocalizedText(buttons[0].c_str()), alternate, std::nullopt, nullptr,
        [messageId, type, completion = std::move(completion)](KVQAlert*, int code) {
            if (completion)
                completion(messageId, MessageBoxAnswer(type, code));
        },
        "%@", {body});
    // The alert is already shown, but show() does not wait, so the icon is set before the event
    // loop can deliver an answer.
    switch (MessageBoxIconFor(type)) {
    case MessageBoxIcon::Information:
        alert->setIcon(QMessageBox::Information);
        break;
    case MessageBoxIcon::Warning:
        alert->setIcon(QMessageBox::Warning);
        break;
    case MessageBoxIcon::Critical:
        alert->setIcon(QMessageBox::Critical);
        break;
    case MessageBoxIcon::Question:
        alert->setIcon(QMessageBox::Question);
        break;
    }
    return alert;
}

KVQAlert* showMessageBoxForPush(const ValueDictionary& userInfo, PelloraManager& manager)
{
    const auto number = [&userInfo](const char* key) -> std::int64_t {
        const auto found = userInfo.find(key);
        const std::int64_t* value = found != userInfo.end() ? found->second.integer() : nullptr;
        return value != nullptr ? *value : 0;
    };
    const auto found = userInfo.find("answerRequired");
    const bool* flag = found != userInfo.end() ? found->second.boolean() : nullptr;
    const bool answerRequired = flag != nullptr && *flag;
    // The box outlives this call and its answer uses the manager by reference, so the manager must
    // outlive the box.
    return showAlertView(DictionaryText(userInfo, "title").value_or(""), DictionaryText(userInfo, "body").value_or(""),
                         DictionaryText(userInfo, "messageId").value_or(""), number("type"),
                         [&manager, answerRequired](const std::string& messageId, std::int32_t answer) {
                             manager.sendMessageResponse(messageId, answer, answerRequired);
                         });
}
