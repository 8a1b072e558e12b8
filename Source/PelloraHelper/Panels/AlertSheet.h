// Alerts that do not block: a QMessageBox shown without a nested event loop, whose
// buttons return 1000, 1001, 1002 in the order they were added and whose completion
// runs exactly once, with the button pressed. The daemon's message boxes use it.
#pragma once

#include "Common/PlistValue.h"

#include <QMessageBox>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

class PelloraManager;

class KVQAlert;
using AlertCompletion = std::function<void(KVQAlert* alert, int code)>;

class KVQAlert : public QMessageBox {
public:
    explicit KVQAlert(QWidget* parent = nullptr);

    // Adds a button after those already there; the first is the default one, the second
    // (or the only one) answers Escape and closing the window.
    QAbstractButton* addAlertButton(const QString& text);
    // The code of `button` (1000 + its place), or that of the Escape button when it is
    // none of the alert's.
    int codeOf(const QAbstractButton* button) const;
    QAbstractButton* buttonWithCode(int code) const;
    // The informative text, shown as plain text whatever it holds.
    void setPlainInformativeText(const QString& text);

    // Shows the alert as a sheet of `window`, or (none) as a window of its own on top,
    // and hands the pressed button's code to `completion` once, when it ends. The alert
    // deletes itself afterwards.
    void beginSheetModalForWindowLocal(QWidget* window, AlertCompletion completion);

private:
    void ended();

    std::vector<QAbstractButton*> ordered_;
    AlertCompletion completion_;
    bool ended_ = false;
};

// Builds and shows an alert: `title` as its message, the informative text `format` with
// each "%@" replaced once by the next argument (never read as a format), the default,
// alternate and other button in this order, each only when given.
KVQAlert* KVQBeginAlertSheet(const std::string& title, const std::optional<std::string>& defaultButton,
                             const std::optional<std::string>& alternateButton,
                             const std::optional<std::string>& otherButton, QWidget* window,
                             AlertCompletion completion, const std::string& format = {},
                             std::initializer_list<std::string> arguments = {});

// A daemon message box of `type`; `completion` gets the message id and the answer.
using MessageBoxCompletion = std::function<void(const std::string& messageId, std::int32_t answer)>;
KVQAlert* showAlertView(const std::string& title, const std::string& body, const std::string& messageId,
                        std::int64_t type, MessageBoxCompletion completion);

// The message-box push as the application hands it on ("title", "body", "messageId",
// "type", "answerRequired"; missing entries count as empty, 0, false): the box, whose
// answer goes to the daemon with the flag (request 6).
KVQAlert* showMessageBoxForPush(const ValueDictionary& userInfo, PelloraManager& manager);
