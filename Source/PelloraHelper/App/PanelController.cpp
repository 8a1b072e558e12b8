#include "PelloraHelper/App/PanelController.h"

#include "PelloraHelper/PelloraManager.h"
#include "PelloraHelper/ViewRules.h"
#include "PelloraHelper/Views/BackgroundViews.h"
#include "PelloraHelper/Views/ExpandableTableView.h"
#include "PelloraHelper/Views/KVQHoverButton.h"
#include "PelloraHelper/Views/KVQStatusItemView.h"
#include "PelloraHelper/Views/QtGeometry.h"

#include "Common/Client/PelloraDaemonProxy.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

// The borderless window: translucent around the frame view, always able to take the
// focus. Escape and losing the focus end it.
class PanelController::Panel : public QWidget {
public:
    explicit Panel(PanelController& controller)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), controller_(controller)
    {
        setAttribute(Qt::WA_TranslucentBackground);
        setWindowTitle(QStringLiteral("Pellora"));
        setMouseTracking(true);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape) {
            controller_.closePanel();  // cancelOperation:
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow() &&
            controller_.hasActivePanel() && !controller_.closing_) {
            controller_.setHasActivePanel(false);
        }
        QWidget::changeEvent(event);
    }
    void closeEvent(QCloseEvent* event) override
    {
        if (controller_.hasActivePanel()) {
            controller_.setHasActivePanel(false);
        }
        QWidget::closeEvent(event);
    }

private:
    PanelController& controller_;
};

PanelController::PanelController(KVQStatusItemView* statusItemView, PelloraManager& manager,
                                 NotificationCenter& center, std::function<QRect()> statusItemRect)
    : statusItemView_(statusItemView), manager_(manager), center_(center), statusItemRect_(std::move(statusItemRect)),
      window_(std::make_unique<Panel>(*this))
{
    QWidget* panel = window_.get();
    new RoundWindowFrameView(panel);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(8, 8, 8, 6);
    layout->setSpacing(4);

    searchField_ = new QLineEdit(panel);
    searchField_->setPlaceholderText(QStringLiteral("Search printers"));
    searchField_->setClearButtonEnabled(true);
    layout->addWidget(searchField_);

    // The result table, with the status line over it while not connected.
    auto* tableArea = new QWidget(panel);
    tableArea->setFixedHeight(kEmptyTableHeight);
    auto* tableLayout = new QVBoxLayout(tableArea);
    tableLayout->setContentsMargins(0, 0, 0, 0);
    printersTableView_ = new ExpandableTableView(tableArea);
    printersTableView_->setStyleSheet(QStringLiteral("background: transparent;"));
    tableLayout->addWidget(printersTableView_);
    messageTextField_ = new QLabel(tableArea);
    messageTextField_->setTextFormat(Qt::PlainText);
    messageTextField_->setAlignment(Qt::AlignCenter);
    messageTextField_->setWordWrap(true);
    messageTextField_->setStyleSheet(QStringLiteral("color: #505f73;"));
    messageTextField_->setGeometry(0, 0, kPanelWidth - 16, kEmptyTableHeight);
    layout->addWidget(tableArea);

    auto* separator = new KVQShadowSeparationView(panel);
    separator->setFixedHeight(6);
    layout->addWidget(separator);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(2);
    connectButton_ = new KVQHoverButton(QStringLiteral("Connect"), panel, KVQHoverButton::CellStyle::Connect);
    connectButton_->setLeading(views::kConnectLeading);
    connectButton_->setFixedWidth(112);
    selfServiceButton_ = new KVQHoverButton(QStringLiteral("Self-service"), panel);
    selfServiceButton_->setLeading(views::kSelfServiceLeading);
    clientBillingButton_ = new KVQHoverButton(QStringLiteral("Billing"), panel);
    clientBillingButton_->setLeading(views::kClientBillingLeading);
    preferencesButton_ = new KVQHoverButton(QString(), panel);
    preferencesButton_->setLeading(views::kPreferencesLeading);
    // No preference pane exists here.
    preferencesButton_->hide();
    for (KVQHoverButton* button : {connectButton_, selfServiceButton_, clientBillingButton_}) {
        button->setFixedHeight(33);
        button->setMinimumWidth(button->sizeHint().width());
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);

    QObject::connect(connectButton_, &QPushButton::clicked, panel, [this] { connectPressed(); });
    QObject::connect(selfServiceButton_, &QPushButton::clicked, panel, [this] { selfServicePressed(); });
    QObject::connect(clientBillingButton_, &QPushButton::clicked, panel, [this] { clientBillingPressed(); });

    updatePanelTimer_ = new QTimer(panel);
    updatePanelTimer_->setInterval(1000);
    QObject::connect(updatePanelTimer_, &QTimer::timeout, panel, [this] { updatePanel(); });
    fade_ = new QVariantAnimation(panel);
    fade_->setDuration(150);
    fade_->setStartValue(1.0);
    fade_->setEndValue(0.0);
    QObject::connect(fade_, &QVariantAnimation::valueChanged, panel,
                     [panel](const QVariant& value) { panel->setWindowOpacity(value.toDouble()); });
    orderOut_ = new QTimer(panel);
    orderOut_->setSingleShot(true);
    orderOut_->setInterval(200);
    QObject::connect(orderOut_, &QTimer::timeout, panel, [this] {
        closing_ = false;
        window_->hide();
    });

    panel->resize(kPanelWidth, kEmptyTableHeight + kFrameHeight);
    updatePanel();
}

PanelController::~PanelController() = default;

QWidget* PanelController::window() const
{
    return window_.get();
}

void PanelController::setHasActivePanel(bool active)
{
    hasActivePanel_ = active;
    if (observer_) {
        observer_(active);
    }
}

void PanelController::togglePanel()
{
    if (hasActivePanel_) {
        closePanel();
        hasActivePanel_ = false;
    } else {
        openPanel();
    }
}

void PanelController::openPanel()
{
    orderOut_->stop();
    fade_->stop();
    closing_ = false;
    hasActivePanel_ = true;
    if (statusItemView_) {
        statusItemView_->setIsHighlighted(true);
    }
    resizePanel();
    placeUnderStatusItem(window_.get(), true);
    window_->setWindowOpacity(1);
    window_->show();
    window_->raise();
    window_->activateWindow();
    updatePanel();
    updatePanelTimer_->start();
}

void PanelController::closePanel()
{
    hasActivePanel_ = false;
    if (statusItemView_) {
        statusItemView_->setIsHighlighted(false);
    }
    updatePanelTimer_->stop();
    if (!window_->isVisible() || closing_) {
        return;
    }
    closing_ = true;
    fade_->start();
    orderOut_->start();
}

void PanelController::updatePanel()
{
    const bool connected = manager_.isConnectedToServer();
    searchField_->setEnabled(connected);
    selfServiceButton_->setEnabled(connected);
    if (connected) {
        connectButton_->setText(QStringLiteral("Disconnect"));
        messageTextField_->hide();
        enableClientBilling(manager_.isClientBillingEnabled());
    } else {
        connectButton_->setText(QStringLiteral("Connect"));
        enableClientBilling(false);
        messageTextField_->setText(QString::fromStdString(manager_.statusMessage()));
        messageTextField_->show();
        messageTextField_->raise();
    }
}

void PanelController::enableClientBilling(bool enabled)
{
    clientBillingButton_->setEnabled(enabled);
    clientBillingButton_->setVisible(enabled);
}

void PanelController::clearUIAndRestart(bool wasConnected)
{
    searchField_->clear();
    resizePanel();
    if (wasConnected) {
        manager_.stop();
    }
    manager_.start();
}

void PanelController::didDisconnectFromNetwork()
{
    searchField_->clear();
    resizePanel();
}

void PanelController::connectPressed()
{
    if (manager_.isConnectedToServer()) {
        clearUIAndRestart(true);
    } else {
        manager_.start();
    }
    updatePanel();
}

void PanelController::selfServicePressed()
{
    manager_.selfService();
    closePanel();
}

void PanelController::clientBillingPressed()
{
    const std::optional<PlistValue> reply = manager_.getActiveClientBilling();
    std::optional<ValueDictionary> userInfo;
    if (reply && reply->dictionary()) {
        userInfo = *reply->dictionary();
    }
    // The object true says "from the button": the selector opens as a pop-over on it.
    center_.post(DisplayClientBillingNotification, PlistValue(true), userInfo ? userInfo : ValueDictionary{});
}

void PanelController::setStatusItemHidden(bool hidden)
{
    if (visibilityHandler_) {
        visibilityHandler_(!hidden);
    }
}

void PanelController::setSelfServiceHidden(bool hidden)
{
    selfServiceButton_->setHidden(hidden);
}

QRect PanelController::statusRectForWindow() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect screenRect = screen ? screen->geometry() : QRect(0, 0, 0, 0);
    std::optional<views::Rect> item;
    const QRect itemRect = statusItemRect_ ? statusItemRect_() : QRect();
    if (itemRect.isValid()) {
        item = views::FromQRect(QRectF(itemRect));
    }
    return views::ToQRect(views::StatusRectForWindow(item, views::FromQRect(QRectF(screenRect)), views::kStatusItemSide))
        .toRect();
}

void PanelController::placeUnderStatusItem(QWidget* window, bool flushLeft) const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    const views::Rect placed = views::PlaceUnderStatusItem(
        views::FromQRect(QRectF(statusRectForWindow())),
        {static_cast<double>(window->width()), static_cast<double>(window->height())}, flushLeft,
        views::FromQRect(QRectF(available)));
    window->move(static_cast<int>(placed.x), static_cast<int>(placed.y));
}

void PanelController::resizePanel()
{
    // Without results the table keeps its 142 points; the search adds rows later.
    window_->resize(kPanelWidth, kEmptyTableHeight + kFrameHeight);
}
