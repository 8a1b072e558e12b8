/*
 * Runs the login panel that a push opens and passes what the user typed to PelloraManager.
 * makeKeyAndOrderFrontAnimatedWithDuration() reads the push into domainArray_ and kerberosData_
 * and queues showPanel(). Those two fields steer the rest: the first decides whether a domain is
 * asked for, the second whether the buttons take the Kerberos path or the plain one. Log In and
 * Cancel both end in closeWithFlare() followed by restoreSystemAfterAuthentication(), except that
 * a refused Kerberos attempt leaves the panel open for another try.
 */
#include "PelloraHelper/Panels/AuthenticatePanelController.h"

#include "PelloraHelper/Panels/AlertSheet.h"
#include "PelloraHelper/PelloraHelper/AuthenticateRules.h"
#include "PelloraHelper/PelloraHelper/PanelGeometry.h"
#include "PelloraHelper/PelloraHelper/PanelText.h"
#include "PelloraHelper/Panels/PanelWidgets.h"
#include "PelloraHelper/PelloraHelper/PelloraManager.h"
#include "PelloraHelper/Views/QtGeometry.h"
#include "PelloraHelper/Views/WindowEffects.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr const char* kDefaultTitle = "Log in to release your print-out";

} // namespace

void AuthenticateView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Source mode overwrites what is there. In the normal mode a transparent fill would change
    // nothing, and the corners outside the radius of 5 would not be cleared.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // Lighter at the top: 0.87 at the bottom edge, 0.97 at the top, of the theme's field
    // colour (white in light themes).
    QLinearGradient gradient(QPointF(0, height()), QPointF(0, 0));
    gradient.setColorAt(0, views::PanelGround(palette(), 0.87));
    gradient.setColorAt(1, views::PanelGround(palette(), 0.97));
    painter.fillPath(views::RoundedRectPainterPath(QRectF(rect()), 5), gradient);
}

AuthenticatePanelController::AuthenticatePanelController(PelloraManager& manager, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), manager_(manager)
{
    setObjectName(QStringLiteral("AuthenticatePanel"));
    setWindowTitle(QStringLiteral("Pellora"));
    EnableBlurForWindow(this);

    // No margins, so AuthenticateView covers the whole window and its rounded shape becomes the
    // panel's outline.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* background = new AuthenticateView(this);
    outer->addWidget(background);
    auto* layout = new QVBoxLayout(background);
    layout->setContentsMargins(22, 18, 22, 16);
    layout->setSpacing(10);

    titleTextField_ = PlainLabel(background, "titleTextField");
    titleTextField_->setText(ToQString(LocalizedText(kDefaultTitle)));
    titleTextField_->setWordWrap(true);
    QFont big = titleTextField_->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.2);
    titleTextField_->setFont(big);
    layout->addWidget(titleTextField_);
    subTitleLabel_ = PlainLabel(background, "subTitleLabel");
    subTitleLabel_->setWordWrap(true);
    layout->addWidget(subTitleLabel_);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    usernameTextField_ = new QLineEdit(background);
    usernameTextField_->setObjectName(QStringLiteral("usernameTextField"));
    form->addRow(ToQString(LocalizedText("User name:")), usernameTextField_);
    passwordTextField_ = new QLineEdit(background);
    passwordTextField_->setObjectName(QStringLiteral("passwordTextField"));
    passwordTextField_->setEchoMode(QLineEdit::Password);
    form->addRow(ToQString(LocalizedText("Password:")), passwordTextField_);
    // Kept as a member, unlike the other row labels, because showPanel() hides it together with
    // the combo box.
    domainLabel_ = new QLabel(ToQString(LocalizedText("Domain:")), background);
    domainPopupButton_ = new QComboBox(background);
    domainPopupButton_->setObjectName(QStringLiteral("domainPopupButton"));
    form->addRow(domainLabel_, domainPopupButton_);
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancelButton_ = new QPushButton(ToQString(LocalizedText("Cancel")), background);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    printButton_ = new QPushButton(ToQString(LocalizedText("Log In")), background);
    printButton_->setObjectName(QStringLiteral("printButton"));
    printButton_->setDefault(true);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(printButton_);
    layout->addLayout(buttons);
    setFixedWidth(400);

    connect(printButton_, &QPushButton::clicked, this, [this] { printPressed(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelPressed(); });
    // Return needs its own connection: the panel is a plain QWidget, and only a QDialog passes
    // that key on to its default button.
    connect(passwordTextField_, &QLineEdit::returnPressed, this, [this] { printPressed(); });
}

AuthenticatePanelController::~AuthenticatePanelController() = default;

// The duration and the rectangle are not used; showPanel() places the window itself. The timer is
// tied to the panel, so destroying the panel first cancels the showing.
void AuthenticatePanelController::makeKeyAndOrderFrontAnimatedWithDuration(double, QRect, const ValueDictionary& push)
{
    AuthenticateRequest request = ReadAuthenticateRequest(push);
    domainArray_ = std::move(request.domainArray);
    kerberosData_ = std::move(request.kerberosData);
    // Shown after the notification's handler has returned.
    QTimer::singleShot(0, this, [this, caption = request.caption, text = request.text] { showPanel(caption, text); });
}

void AuthenticatePanelController::showPanel(const std::string& caption, const std::string& text)
{
    flare_.reset();  // a flare still closing the last showing must not close this one
    domainPopupButton_->clear();
    if (domainArray_) {
        for (const std::string& domain : *domainArray_)
            domainPopupButton_->addItem(ToQString(domain));
    }
    // An empty domain list still shows the row; printPressed() then finds no current item and
    // sends no domain.
    const bool askDomain = domainArray_.has_value();
    domainLabel_->setVisible(askDomain);
    domainPopupButton_->setVisible(askDomain);
    if (!caption.empty())
        titleTextField_->setText(ToQString(caption));
    subTitleLabel_->setText(ToQString(text));
    subTitleLabel_->setVisible(!text.empty());
    // Comes after the rows are shown or hidden, as hidden widgets take no room in the layout, and
    // before the centring, which needs the final height.
    adjustSize();

    QWidget::show();
    if (const QScreen* screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        const PanelRect at = CenteredOn({area.x(), area.y(), area.width(), area.height()}, width(), height());
        move(at.x, at.y);
    }
    raise();
    activateWindow();
    usernameTextField_->setFocus();
}

void AuthenticatePanelController::printPressed()
{
    const AuthenticateCredentials credentials =
        CredentialsToSend(usernameTextField_->text().toStdString(), passwordTextField_->text().toStdString());
    if (kerberosData_) {
        // Two outcomes are told apart. A false return keeps the panel and kerberosData_, so the
        // user can correct the input; a true return with failed set ends the login once the alert
        // is closed.
        bool failed = false;
        if (!manager_.attemptToAuthenticateKerberos(credentials.user, kerberosData_, credentials.password, &failed)) {
            KVQBeginAlertSheet(LocalizedText(kKerberosRefusedTitle), LocalizedText("OK"), std::nullopt, std::nullopt,
                               this, nullptr, LocalizedText(kKerberosRefusedText));
            return;
        }
        if (failed) {
            // The failure went to the daemon: the user is told, then the panel goes.
            KVQBeginAlertSheet(LocalizedText(kKerberosRefusedTitle), LocalizedText("OK"), std::nullopt, std::nullopt,
                               this, [this](KVQAlert*, int) {
                                   closeWithFlare();
                                   restoreSystemAfterAuthentication();
                               },
                               LocalizedText(kKerberosRefusedText));
            return;
        }
    } else {
        // With two domains the first one added is already current, so a user who touches nothing
        // sends that one. Without items the index is -1 and no domain is sent.
        std::optional<std::string> domain;
        if (domainPopupButton_->currentIndex() >= 0)
            domain = domainPopupButton_->currentText().toStdString();
        manager_.attemptToAuthenticate(credentials.user, domain, credentials.password);
    }
    closeWithFlare();
    restoreSystemAfterAuthentication();
}

void AuthenticatePanelController::cancelPressed()
{
    // A Kerberos login reports the cancel as an empty user, no data and an empty password; a plain
    // login sends nothing.
    if (kerberosData_)
        manager_.attemptToAuthenticateKerberos({}, std::nullopt, {});
    closeWithFlare();
    restoreSystemAfterAuthentication();
}

void AuthenticatePanelController::closeWithFlare()
{
    passwordTextField_->clear();
    // Held in flare_ so that the effect outlives this call and showPanel() can drop it when the
    // panel is needed again.
    flare_ = std::make_unique<FlareEffect>(this, true, nullptr);
    flare_->start();
}

void AuthenticatePanelController::hideEvent(QHideEvent* event)
{
    // Also covers a hide that did not come through closeWithFlare(), so the next showing starts
    // without the old password.
    passwordTextField_->clear();
    QWidget::hideEvent(event);
}

void AuthenticatePanelController::keyPressEvent(QKeyEvent* event)
{
    // A plain QWidget does not treat Escape as a cancel the way QDialog does, so the key is sent
    // down the Cancel button's path here.
    if (event->key() == Qt::Key_Escape) {
        cancelPressed();
        return;
    }
    QWidget::keyPressEvent(event);
}
