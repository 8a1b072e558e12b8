// The floating log-in panel for held print-outs: user name, password and (for a
// password log-in) the domain, above every other window and centred on the screen. What
// the user typed goes to the connection manager as a password log-in (request 18) or a
// Kerberos log-in (request 19). The password field is emptied whenever the panel closes.
#pragma once

#include "Common/PlistValue.h"

#include <QRect>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class FlareEffect;
class PelloraManager;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The panel's translucent background: white, rounded, lighter towards the top.
class AuthenticateView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class AuthenticatePanelController : public QWidget {
public:
    explicit AuthenticatePanelController(PelloraManager& manager, QWidget* parent = nullptr);
    ~AuthenticatePanelController() override;

    // Takes the push's dictionary (with "domains": a password log-in; without: Kerberos
    // with the dictionary as its data) and shows the panel once the caller has returned.
    // The duration and the start rectangle are not used.
    void makeKeyAndOrderFrontAnimatedWithDuration(double duration, QRect from, const ValueDictionary& push);

    void printPressed();
    void cancelPressed();

    const std::optional<std::vector<std::string>>& domainArray() const { return domainArray_; }
    const std::optional<ValueDictionary>& kerberosData() const { return kerberosData_; }

    QLineEdit* usernameTextField() const { return usernameTextField_; }
    QLineEdit* passwordTextField() const { return passwordTextField_; }
    QComboBox* domainPopupButton() const { return domainPopupButton_; }
    QLabel* titleTextField() const { return titleTextField_; }
    QLabel* subTitleLabel() const { return subTitleLabel_; }

protected:
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showPanel(const std::string& caption, const std::string& text);
    // Empties the password, then closes with the flare.
    void closeWithFlare();
    // Nothing to undo here: the application never shows in a task bar.
    void restoreSystemAfterAuthentication() {}

    PelloraManager& manager_;
    std::optional<std::vector<std::string>> domainArray_;
    std::optional<ValueDictionary> kerberosData_;
    std::unique_ptr<FlareEffect> flare_;

    QLabel* titleTextField_ = nullptr;
    QLabel* subTitleLabel_ = nullptr;
    QLineEdit* usernameTextField_ = nullptr;
    QLineEdit* passwordTextField_ = nullptr;
    QLabel* domainLabel_ = nullptr;
    QComboBox* domainPopupButton_ = nullptr;
    QPushButton* printButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};
