#include "PelloraHelper/App/AppDelegate.h"

#include "PelloraHelper/App/AppPanels.h"
#include "PelloraHelper/App/DelayedCalls.h"
#include "PelloraHelper/App/NotificationPopover.h"
#include "PelloraHelper/App/PanelController.h"
#include "PelloraHelper/App/StatusbarImages.h"
#include "PelloraHelper/PelloraHelper/PelloraManager.h"
#include "PelloraHelper/PelloraHelper/ViewRules.h"
#include "PelloraHelper/Views/KVQStatusItemView.h"
#include "PelloraHelper/Views/QtGeometry.h"

#include "Common/Client/ClientHooks.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/Configuration.h"
#include "Common/Log.h"
#include "Common/PlistValue.h"
#include "Common/SignalRouting.h"
#include "Platform/Clock.h"
#include "Platform/RunLoop.h"
#include "Platform/SystemNotify.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVariantAnimation>

#include <chrono>
#include <cstring>

namespace {

using namespace std::chrono_literals;

constexpr const char* kDistributedPath = "/vnd/pellora/Distributed";
constexpr const char* kDistributedInterface = "vnd.pellora.Distributed";

void SignalCallback(const siginfo_t* info, void* context)
{
    static_cast<AppDelegate*>(context)->caughtSignal(info ? info->si_signo : 0);
}

} // namespace

AppDelegate::AppDelegate(platform::RunLoop& loop, NotificationCenter& center, platform::Clock& clock,
                         AppPanels& panels, Options options)
    : loop_(loop), center_(center), clock_(clock), panels_(panels), options_(std::move(options)),
      delayed_(std::make_unique<DelayedCalls>(loop, clock))
{
}

AppDelegate::~AppDelegate()
{
    lifetime_.reset();
    for (const auto id : observers_) {
        center_.removeObserver(id);
    }
    QDBusConnection::sessionBus().disconnect(QString(), kDistributedPath, kDistributedInterface,
                                             QStringLiteral("Notification"), this,
                                             SLOT(distributedNotification(QDBusMessage)));
    flare_.reset();
    flip_.reset();
    if (popoverWindow_) {
        delete popoverWindow_.data();
    }
    delayed_.reset();
    panelController_.reset();
    trayIcon_.reset();
    statusItemView_.reset();
    manager_.reset();
}

void AppDelegate::applicationDidFinishLaunching()
{
    // "loginAtStartup" is registered for what reads it; nothing here does.
    (void)app::LoginAtStartupDefault(PelloraServerIp());
    if (options_.installSignalHandler) {
        std::weak_ptr<int> alive = lifetime_;
        loop_.post([this, alive] {
            if (!alive.expired()) {
                installSignalHandler();
            }
        });
    }
    manager_ = std::make_unique<PelloraManager>(loop_, center_, clock_);
    setupStatusBarAndPanel();
    setupClientBillingPanel();
    setupNotifications();
    delayed_->after(std::chrono::milliseconds(static_cast<int>(app::kStartDelaySeconds * 1000)), [this] { start(); });
}

void AppDelegate::start()
{
    manager_->start();
}

void AppDelegate::applicationShouldTerminate()
{
    manager_->logout();
}

void AppDelegate::applicationWillTerminate()
{
    manager_->logout();
}

void AppDelegate::installSignalHandler()
{
    IgnoreSIGPIPE();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (InstallSignalToSocket(&set, loop_, SignalCallback, this) != 0) {
        Log(kLogWarning, "Cant add signalhandler for SIGTERM. ");
    }
}

void AppDelegate::caughtSignal(int signalNumber)
{
    if (signalNumber == SIGINT) {
        // Ends the current run of the loop only; the program runs it again.
        loop_.stop();
        return;
    }
    Log(kLogWarning, "Caught SIGTERM, logging out and closing down.");
    manager_->logout();
    if (exitHandler_) {
        exitHandler_(0);
    }
}

// --- Status item and panel ---------------------------------------------------------------

void AppDelegate::setupStatusBarAndPanel()
{
    statusItemView_ = std::make_unique<KVQStatusItemView>(StatusbarImage(QStringLiteral("StatusbarIcon")),
                                                          StatusbarImage(QStringLiteral("StatusbarIconAlternate")));
    panelController_ = std::make_unique<PanelController>(statusItemView_.get(), *manager_, center_, loop_,
                                                         [this] { return statusItemRect(); });
    panelController_->setHasActivePanelObserver([this](bool active) {
        if (!active) {
            panelController_->closePanel();
        }
    });
    panelController_->setStatusItemVisibilityHandler([this](bool visible) { setStatusItemVisible(visible); });
    statusItemView_->setAction([this] { panelController_->togglePanel(); });
    // The tray's icon follows the highlight (the panel closing by itself too).
    statusItemView_->setHighlightObserver([this](bool) {
        if (trayIcon_) {
            trayIcon_->setIcon(statusItemView_->currentImage());
        }
    });

    if (options_.useTray && QSystemTrayIcon::isSystemTrayAvailable()) {
        trayIcon_ = std::make_unique<QSystemTrayIcon>(statusItemView_->currentImage());
        trayIcon_->setToolTip(QStringLiteral("Pellora"));
        QObject::connect(trayIcon_.get(), &QSystemTrayIcon::activated, this,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
                                 reason == QSystemTrayIcon::DoubleClick) {
                                 statusItemView_->performClick();
                             }
                         });
        trayIcon_->show();
    } else {
        // No tray: the item's view becomes a small window of its own at the top centre.
        statusItemView_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                        Qt::WindowDoesNotAcceptFocus);
        statusItemView_->setAttribute(Qt::WA_ShowWithoutActivating);
        statusItemView_->setWindowTitle(QStringLiteral("Pellora"));
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
        statusItemView_->setGeometry(views::ToQRect(views::FallbackStatusWindow(views::FromQRect(QRectF(available)))).toRect());
        statusItemView_->show();
    }
}

QWidget* AppDelegate::fallbackStatusWindow() const
{
    return trayIcon_ ? nullptr : statusItemView_.get();
}

QRect AppDelegate::statusItemRect() const
{
    if (trayIcon_) {
        const QRect geometry = trayIcon_->geometry();
        return geometry.isValid() ? geometry : QRect();
    }
    return statusItemView_ ? statusItemView_->globalRect() : QRect();
}

bool AppDelegate::statusItemVisible() const
{
    return trayIcon_ ? trayIcon_->isVisible() : statusItemView_->isVisible();
}

void AppDelegate::setStatusItemVisible(bool visible)
{
    if (trayIcon_) {
        trayIcon_->setVisible(visible);
    } else {
        statusItemView_->setVisible(visible);
    }
}

void AppDelegate::setupClientBillingPanel()
{
    // The selector is made by the panels on first need.
}

// --- Notifications ----------------------------------------------------------------------

void AppDelegate::observe(const char* name, void (AppDelegate::*handler)(const Notification&))
{
    std::weak_ptr<int> alive = lifetime_;
    observers_.push_back(center_.addObserver(name, [this, alive, handler](const Notification& notification) {
        // Posted on whatever thread; handled on the application's.
        if (loop_.isLoopThread()) {
            (this->*handler)(notification);
            return;
        }
        loop_.post([this, alive, handler, notification] {
            if (!alive.expired()) {
                (this->*handler)(notification);
            }
        });
    }));
}

void AppDelegate::setupNotifications()
{
    repeatFilter_.emplace(std::chrono::duration<double>(clock_.now().time_since_epoch()).count());
    observe(DisplayPelloraNotification, &AppDelegate::displayPelloraNotification);
    observe(PelloraNotificationWillAuthenticateForPrintout, &AppDelegate::willAuthenticateForPrintout);
    observe(DisplayClientBillingNotification, &AppDelegate::willDisplayClientBilling);
    observe(DisplayMessageBoxNotification, &AppDelegate::willDisplayMessageBox);
    std::weak_ptr<int> alive = lifetime_;
    observers_.push_back(center_.addObserver(PelloraNotificationDidDiconnectFromNetwork, [this, alive](const Notification&) {
        loop_.post([this, alive] {
            if (!alive.expired()) {
                panelController_->didDisconnectFromNetwork();
            }
        });
    }));

    if (!QDBusConnection::sessionBus().connect(QString(), kDistributedPath, kDistributedInterface,
                                               QStringLiteral("Notification"), this,
                                               SLOT(distributedNotification(QDBusMessage)))) {
        Log(kLogWarning, "Cannot observe distributed notifications: %s",
            QDBusConnection::sessionBus().lastError().message().toUtf8().constData());
    }
    int error = 0;
    std::shared_ptr<platform::SystemNotify::Observation> observation = platform::SystemNotify::observe(
        app::kDaemonRestart, loop_,
        [this] { allDistributedNotifications(app::kDaemonRestart, {}); }, &error);
    daemonRestartObservation_ = observation;
    if (!observation) {
        Log(kLogWarning, "Cannot observe %s: %s", app::kDaemonRestart, std::strerror(error));
    }
}

bool AppDelegate::offersUserNotifications() const
{
    const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(options_.notificationService).value();
}

void AppDelegate::displayPelloraNotification(const Notification& notification)
{
    const app::PopupText popup = app::PopupTextOf(notification);
    ConsoleLog("AppDelegate recieved notification %s.", popup.text ? popup.text->c_str() : "(null)");
    if (offersUserNotifications()) {
        const double now = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
        if (!repeatFilter_->shouldShow(popup.text, now)) {
            ConsoleLog("The last 3 notifications was the same, not showing notificaiton for : %s",
                       popup.text ? popup.text->c_str() : "(null)");
            return;
        }
        const std::string caption = popup.caption;
        const std::string text = popup.text.value_or(std::string());
        delayed_->after(std::chrono::milliseconds(static_cast<int>(app::kNotificationDelaySeconds * 1000)),
                        [this, caption, text] { deliverUserNotification(caption, text); });
        return;
    }
    showPopover(popup.text.value_or(std::string()));
}

void AppDelegate::deliverUserNotification(const std::string& caption, const std::string& text)
{
    // Asked each time, without blocking: the server may have changed.
    QDBusMessage capabilities = QDBusMessage::createMethodCall(options_.notificationService,
                                                               QStringLiteral("/org/freedesktop/Notifications"),
                                                               QStringLiteral("org.freedesktop.Notifications"),
                                                               QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(capabilities, 5000), this);
    const QString service = options_.notificationService;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, service, caption, text] {
        watcher->deleteLater();
        const QDBusPendingReply<QStringList> reply = *watcher;
        const bool markup = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
        // The daemon's text is data: escaped where the server would read markup.
        QDBusMessage notify = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/Notifications"),
                                                             QStringLiteral("org.freedesktop.Notifications"),
                                                             QStringLiteral("Notify"));
        notify << QStringLiteral("Pellora") << 0u << QString() << QString::fromStdString(caption)
               << QString::fromStdString(app::NotificationBody(text, markup)) << QStringList() << QVariantMap()
               << -1;
        QDBusConnection::sessionBus().asyncCall(notify);
    });
}

// --- The fallback pop-up ------------------------------------------------------------------

void AppDelegate::showPopover(const std::string& text)
{
    std::lock_guard lock(popoverLock_);
    if (popupQueue_.textArrived(text) == app::FallbackPopupQueue::Action::Queued) {
        return;
    }
    popoverWindow_ = new NotificationPopover();
    popoverWindow_->setText(QString::fromStdString(popupQueue_.text()));
    popoverWindow_->setWindowOpacity(0);
    popoverWindow_->adjustSize();
    panelController_->placeUnderStatusItem(popoverWindow_, false);
    // The arrow's tip 2 points from the item: below it, or above a bottom tray.
    const QRect status = panelController_->statusRectForWindow();
    const bool below = popoverWindow_->y() >= status.y() - 1;
    popoverWindow_->setArrowOnTop(below);
    popoverWindow_->adjustSize();
    panelController_->placeUnderStatusItem(popoverWindow_, false);
    popoverWindow_->move(popoverWindow_->x(), popoverWindow_->y() + (below ? NotificationPopover::kArrowDistance
                                                                            : -NotificationPopover::kArrowDistance));
    popoverWindow_->show();
    popoverWindow_->raise();
    auto* fadeIn = new QVariantAnimation(popoverWindow_);
    fadeIn->setDuration(200);
    fadeIn->setStartValue(0.0);
    fadeIn->setEndValue(1.0);
    QPointer<NotificationPopover> window = popoverWindow_;
    QObject::connect(fadeIn, &QVariantAnimation::valueChanged, popoverWindow_, [window](const QVariant& value) {
        if (window) {
            window->setWindowOpacity(value.toDouble());
        }
    });
    fadeIn->start(QAbstractAnimation::DeleteWhenStopped);
    notificationConsumedTimer_ = delayed_->after(std::chrono::milliseconds(static_cast<int>(app::kFallbackTextSeconds * 1000)),
                                                 [this] { closeOrShowNext(); });
}

void AppDelegate::closeOrShowNext()
{
    std::lock_guard lock(popoverLock_);
    if (!popoverWindow_) {
        return;
    }
    switch (popupQueue_.timerFired()) {
    case app::FallbackPopupQueue::Action::FlipToNext:
        popoverWindow_->setText(QString::fromStdString(popupQueue_.text()));
        flip_ = std::make_unique<SqueezeFlip>(popoverWindow_, app::kFlipSeconds);
        flip_->start();
        notificationConsumedTimer_ = delayed_->after(
            std::chrono::milliseconds(static_cast<int>(app::kFallbackTextSeconds * 1000)), [this] { closeOrShowNext(); });
        break;
    case app::FallbackPopupQueue::Action::StartFlare:
        flare_ = std::make_unique<FlareEffect>(popoverWindow_, false, this);
        flare_->start();
        break;
    default:
        break;
    }
}

NotificationPopover* AppDelegate::popoverWindow() const
{
    return popoverWindow_.data();
}

bool AppDelegate::flareRunning() const
{
    return flare_ && flare_->running();
}

void AppDelegate::animationDidFinish(QWidget*)
{
    std::lock_guard lock(popoverLock_);
    // The effect is released once its callback has returned.
    std::shared_ptr<FlareEffect> finished(std::move(flare_));
    QObject* context = this;
    QMetaObject::invokeMethod(context, [finished] {}, Qt::QueuedConnection);
    if (!popupQueue_.queue().empty()) {
        closeOrShowNext();
        return;
    }
    popupQueue_.flareFinished();
    closePopover();
}

void AppDelegate::closePopover()
{
    flip_.reset();
    if (popoverWindow_) {
        popoverWindow_->hide();
        popoverWindow_->deleteLater();
        popoverWindow_ = nullptr;
    }
}

// --- The daemon's requests ------------------------------------------------------------------

void AppDelegate::willDisplayMessageBox(const Notification& notification)
{
    ConsoleLog("willDisplayMessageBox");
    panels_.showMessageBox(notification.userInfo.value_or(ValueDictionary{}), *manager_);
}

void AppDelegate::willDisplayClientBilling(const Notification& notification)
{
    ConsoleLog("willDisplayClientBilling");
    const app::BillingSelectorDecision decision = app::BillingSelectorFor(notification, wasPopover_);
    wasPopover_ = decision.fromButton;
    panels_.showBillingSelector(notification.userInfo.value_or(ValueDictionary{}), decision.fromButton,
                                decision.replaceController, *panelController_, *manager_);
}

void AppDelegate::willAuthenticateForPrintout(const Notification& notification)
{
    ConsoleLog("Starting authentication");
    ValueDictionary push;
    if (notification.object && notification.object->dictionary()) {
        push = *notification.object->dictionary();
    }
    if (app::WantsKerberos(push) && manager_->attemptToAuthenticateKerberos("", push, "")) {
        return;
    }
    const QRect rect = panelController_ ? panelController_->statusRectForWindow() : QRect();
    panels_.showAuthenticatePanel(rect, push, *manager_);
}

// --- Distributed notifications ----------------------------------------------------------------

void AppDelegate::distributedNotification(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.isEmpty()) {
        return;
    }
    const std::string name = arguments.at(0).toString().toStdString();
    std::map<std::string, std::string> userInfo;
    if (arguments.size() > 1 && arguments.at(1).canConvert<QDBusArgument>()) {
        const QDBusArgument argument = arguments.at(1).value<QDBusArgument>();
        QMap<QString, QString> map;
        argument >> map;
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            userInfo[it.key().toStdString()] = it.value().toStdString();
        }
    }
    allDistributedNotifications(name, userInfo);
}

void AppDelegate::allDistributedNotifications(const std::string& name,
                                              const std::map<std::string, std::string>& userInfo)
{
    const app::DistributedActions actions = app::DistributedNotificationActions(name, userInfo);
    if (actions.paramsDidChange) {
        ConsoleLog("allDistributedNotifications %s.", name.c_str());
        if (actions.updateVisibility) {
            const int visible = PelloraHelperVisible();
            ConsoleLog("PelloraHelperVisible %d", visible);
            panelController_->setStatusItemHidden(visible == 0);
            panelController_->setSelfServiceHidden(PelloraSelfServiceVisible() == 0);
        }
    }
    if (actions.daemonRestarted) {
        Log(kLogWarning, "Dameon has restarted, we need to reconnect. ");
    }
    if (actions.restart) {
        panelController_->clearUIAndRestart(manager_->isConnectedToServer());
    }
}

#include "moc_AppDelegate.cpp"
