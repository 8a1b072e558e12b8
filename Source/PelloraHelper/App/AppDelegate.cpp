/*
 * Ties the helper's parts together: it creates the manager, the status item with its panel and the
 * notification presenter, then starts the manager after a short delay. Notifications, signals and
 * session ends are brought to the run loop's thread, where they become calls on the panels or the
 * manager. The status item is shown either by the tray icon or by a small fallback window, and
 * trayInUse_ says which. Work posted to the loop carries a weak reference to lifetime_, so it does
 * nothing once the delegate is gone.
 */
#include "PelloraHelper/App/AppDelegate.h"

#include "PelloraHelper/App/AppPanels.h"
#include "PelloraHelper/App/DelayedCalls.h"
#include "PelloraHelper/App/DesktopSessionWatcher.h"
#include "PelloraHelper/App/NotificationPresenter.h"
#include "PelloraHelper/App/PanelController.h"
#include "PelloraHelper/App/StatusbarImages.h"
#include "PelloraHelper/PelloraHelper/AppRules.h"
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

#include <QCursor>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>

namespace {

// The context is the delegate given to InstallSignalToSocket. This runs on the loop's thread, not
// inside the signal handler, so it may log and use the manager.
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

// Tears down in an order that keeps each part's collaborators alive until it is gone.
AppDelegate::~AppDelegate()
{
    // First, so that callbacks still queued on the loop find the reference expired and skip this
    // object.
    lifetime_.reset();
    for (const auto id : observers_) {
        center_.removeObserver(id);
    }
    // The presenter was given the delayed calls and the panel controller, and the controller was
    // given the view and the manager, so users go before what they use.
    notificationPresenter_.reset();
    delayed_.reset();
    panelController_.reset();
    trayIcon_.reset();
    statusItemView_.reset();
    manager_.reset();
}

// The order of the steps matters: the panel controller takes a reference to the manager, and the
// notification presenter takes one to the panel controller.
void AppDelegate::applicationDidFinishLaunching()
{
    // "loginAtStartup" is registered for what reads it; nothing here does.
    (void)app::LoginAtStartupDefault(PelloraServerIp());
    if (options_.installSignalHandler) {
        std::weak_ptr<int> alive = lifetime_;
        // Posted, so the installation happens when the loop gets to it; if the delegate has been
        // destroyed by then, it is skipped.
        loop_.post([this, alive] {
            if (!alive.expired()) {
                installSignalHandler();
            }
        });
    }
    manager_ = std::make_unique<PelloraManager>(loop_, center_, clock_);
    setupStatusBarAndPanel();
    // A lost or regained connection shows at once, not at the next periodic look.
    manager_->setStatusObserver([this] {
        updateConnectedLook();
        if (panelController_ && panelController_->hasActivePanel()) {
            panelController_->updatePanel();
        }
    });
    setupClientBillingPanel();
    setupNotifications();
    if (options_.watchDesktopSession) {
        watchDesktopSession();
    }
    // Multiplying before the cast keeps fractions of a second: a delay of 0.5 would give 500 ms.
    delayed_->after(std::chrono::milliseconds(static_cast<int>(app::kStartDelaySeconds * 1000)), [this] { start(); });
}

void AppDelegate::start()
{
    manager_->start();
}

// Needs the manager, so applicationDidFinishLaunching must have run. This and
// applicationWillTerminate each log out without looking at sessionEnded_, so one shutdown can call
// logout() more than once.
void AppDelegate::applicationShouldTerminate()
{
    manager_->logout();
}

void AppDelegate::applicationWillTerminate()
{
    manager_->logout();
}

// Runs at most once per process: InstallSignalToSocket aborts on a second installation. It also
// keeps the bare pointer to this delegate, which must therefore live for as long as signals can be
// delivered.
void AppDelegate::installSignalHandler()
{
    IgnoreSIGPIPE();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    // A failure is only logged and the application goes on without the routed signals.
    if (InstallSignalToSocket(&set, loop_, SignalCallback, this) != 0) {
        Log(kLogWarning, "Cant add signalhandler for SIGTERM. ");
    }
}

void AppDelegate::caughtSignal(int signalNumber)
{
    // Unlike the other two signals, this one neither logs out nor calls the exit handler.
    if (signalNumber == SIGINT) {
        // Ends the current run of the loop only; the program runs it again.
        loop_.stop();
        return;
    }
    if (signalNumber == SIGHUP) {
        // The terminal or the session that started us went away.
        desktopSessionDidEnd("SIGHUP");
        return;
    }
    // Whatever is left ends here, including the 0 that SignalCallback passes when it has no signal
    // information.
    desktopSessionDidEnd("SIGTERM");
}

void AppDelegate::watchDesktopSession()
{
    sessionWatcher_ = std::make_unique<DesktopSessionWatcher>([this](const char* why) { desktopSessionDidEnd(why); });
}

void AppDelegate::desktopSessionDidEnd(const char* why)
{
    // Several ends arrive together (the session manager's save, then its quit, then
    // SIGTERM): the server hears one log-out.
    if (sessionEnded_) {
        return;
    }
    // Set before the log-out and the exit handler, so a further end reported while they run
    // returns at once.
    sessionEnded_ = true;
    // Compared as a string, since comparing the two pointers would not compare the text.
    if (std::string(why) == "SIGTERM") {
        Log(kLogWarning, "Caught SIGTERM, logging out and closing down.");
    } else {
        Log(kLogWarning, "Desktop session ended (%s), logging out and closing down.", why);
    }
    // The session may end before launching has made the manager; then only the exit handler is
    // called.
    if (manager_) {
        manager_->logout();
    }
    if (exitHandler_) {
        exitHandler_(0);
    }
}

void AppDelegate::secondStartDidActivate()
{
    // A second start only ever opens the panel. Toggling would close one the user already has
    // open.
    if (panelController_ && !panelController_->hasActivePanel()) {
        panelController_->openPanel();
    }
}

// --- Status item and panel ---------------------------------------------------------------

void AppDelegate::setupStatusBarAndPanel()
{
    // The view comes first because the controller receives its pointer. The item starts with the
    // disconnected image, as the manager has not been started yet.
    statusItemView_ = std::make_unique<KVQStatusItemView>(StatusbarImage(QStringLiteral("StatusbarIconDisconnected")),
                                                          StatusbarImage(QStringLiteral("StatusbarIconAlternate")));
    // The rectangle is passed as a function, so the controller asks for the place when it needs it
    // and gets the current one after a move between tray and fallback window.
    panelController_ = std::make_unique<PanelController>(statusItemView_.get(), *manager_, center_, loop_,
                                                         [this] { return statusItemRect(); });
    // When the panel is reported inactive, the controller is told to close it.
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

    // The fallback: the item's view as a small window of its own at the top centre,
    // shown only while no tray is there.
    statusItemView_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                    Qt::WindowDoesNotAcceptFocus);
    statusItemView_->setAttribute(Qt::WA_ShowWithoutActivating);
    statusItemView_->setWindowTitle(QStringLiteral("Pellora"));
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without any screen a plain 800 by 600 area stands in, so the fallback geometry can still be
    // computed.
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    const QRect fallback = views::ToQRect(views::FallbackStatusWindow(views::FromQRect(QRectF(available)))).toRect();
    statusItemView_->setGeometry(fallback);
    // Where the panel and the pop-up open: a window manager that frames the window leaves
    // Qt's idea of its place at the screen's corner.
    statusItemView_->setGlobalRectOverride(fallback);

    // After the view is set up, because the tray icon takes its first image from it.
    if (options_.useTray) {
        setupTrayIcon();
    }
    // With the tray option off there is no icon, so this stays false and the fallback window is
    // used.
    trayInUse_ = trayIcon_ && QSystemTrayIcon::isSystemTrayAvailable();
    if (!trayInUse_) {
        statusItemView_->show();
    }
    updateConnectedLook();
    // Looks at the connection once a second, besides the manager's status observer. As a child of
    // this object the timer is deleted with it.
    auto* look = new QTimer(this);
    look->setInterval(1000);
    QObject::connect(look, &QTimer::timeout, this, [this] { updateConnectedLook(); });
    look->start();
}

void AppDelegate::setupTrayIcon()
{
    // Made even without a tray: Qt docks it as soon as one appears (autostart often runs
    // before the panel's tray), and again after the tray's host restarts.
    trayIcon_ = std::make_unique<QSystemTrayIcon>(statusItemView_->currentImage());
    QObject::connect(trayIcon_.get(), &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // All three activations act as a click on the item; other reasons, such
                         // as a middle click, are ignored.
                         if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
                             reason == QSystemTrayIcon::DoubleClick) {
                             // A StatusNotifierItem host tells no geometry: the pointer
                             // is on the icon now.
                             activationPointer_ = QCursor::pos();
                             statusItemView_->performClick();
                         }
                     });
    trayIcon_->show();
    // X11: the tray's selection owner changed. The platform plug-in's object is a QObject
    // that Qt only declares here.
    auto* native = static_cast<QObject*>(static_cast<void*>(QGuiApplication::platformNativeInterface()));
    // The signal is looked up by name at run time, so a platform plug-in without it is passed over
    // instead of causing a failed connection.
    if (native && native->metaObject()->indexOfSignal("systemTrayWindowChanged(QScreen*)") >= 0) {
        // The string form of connect is needed because the signal is known only by its text, with
        // no declaration to take a pointer from.
        QObject::connect(native, SIGNAL(systemTrayWindowChanged(QScreen*)), this, SLOT(trayAvailabilityChanged()));
    }
    // StatusNotifierItem desktops: the watcher comes and goes with the panel.
    auto* watcher = new QDBusServiceWatcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                            QDBusConnection::sessionBus(),
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { trayAvailabilityChanged(); });
}

// Moves the status item between the tray and the fallback window. The X11 signal and the D-Bus
// watcher both lead here and may report the same change, so a call that finds nothing new returns
// early.
void AppDelegate::trayAvailabilityChanged()
{
    const bool available = trayIcon_ && QSystemTrayIcon::isSystemTrayAvailable();
    if (available == trayInUse_) {
        return;
    }
    trayInUse_ = available;
    Log(kLogInfo, available ? "A tray is there: the status item goes into it." : "The tray went: the fallback window shows the status item.");
    if (available) {
        statusItemView_->hide();
        // An item hidden by setStatusItemVisible stays hidden through the move; the wish is kept
        // in statusItemWanted_.
        if (statusItemWanted_) {
            // Docks the icon in the new tray.
            trayIcon_->hide();
            trayIcon_->show();
        }
    } else if (statusItemWanted_) {
        statusItemView_->show();
    }
}

// Called every second and on each status change, so it returns before touching any image unless
// the state differs from the one shown. Before the manager exists the state counts as not
// connected.
void AppDelegate::updateConnectedLook()
{
    const bool connected = manager_ && manager_->isConnectedToServer();
    if (connectedLook_ == connected) {
        return;
    }
    connectedLook_ = connected;
    // The view is updated first: the tray icon below takes whatever image the view then has as its
    // current one.
    statusItemView_->setImage(
        StatusbarImage(connected ? QStringLiteral("StatusbarIcon") : QStringLiteral("StatusbarIconDisconnected")));
    if (trayIcon_) {
        trayIcon_->setIcon(statusItemView_->currentImage());
        trayIcon_->setToolTip(connected ? QStringLiteral("Pellora") : QStringLiteral("Pellora - not connected"));
    }
    statusItemView_->setToolTip(connected ? QStringLiteral("Pellora") : QStringLiteral("Pellora - not connected"));
}

// Null while the tray shows the item, since the view is then not on screen as a window.
QWidget* AppDelegate::fallbackStatusWindow() const
{
    return trayInUse_ ? nullptr : statusItemView_.get();
}

// Finds the item's place from the best source at hand: the tray's own geometry, then the pointer
// position at the last activation, then an empty rectangle. Outside the tray the view's rectangle
// is used.
QRect AppDelegate::statusItemRect() const
{
    if (trayInUse_) {
        // No null check is needed: trayInUse_ is only true when the icon exists.
        const QRect geometry = trayIcon_->geometry();
        if (geometry.isValid() && !geometry.isEmpty()) {
            return geometry;
        }
        if (activationPointer_) {
            const QScreen* screen = QGuiApplication::screenAt(*activationPointer_);
            // screenAt gives null for a point on no screen, for example after a monitor was
            // unplugged, so the primary screen is used.
            if (!screen) {
                screen = QGuiApplication::primaryScreen();
            }
            const QRect available = screen ? screen->availableGeometry() : QRect();
            return views::ToQRect(views::StatusItemAtPointer(views::ToPoint(*activationPointer_),
                                                             views::FromQRect(QRectF(available))))
                .toRect();
        }
        // The tray gives no geometry and the icon has not been activated yet.
        return QRect();
    }
    return statusItemView_ ? statusItemView_->globalRect() : QRect();
}

bool AppDelegate::statusItemVisible() const
{
    return trayInUse_ ? trayIcon_->isVisible() : statusItemView_->isVisible();
}

// Records the wish and applies it to whichever form is in use. With a tray in use, true shows the
// icon and keeps the window hidden; false hides both.
void AppDelegate::setStatusItemVisible(bool visible)
{
    statusItemWanted_ = visible;
    if (trayIcon_) {
        trayIcon_->setVisible(visible);
    }
    statusItemView_->setVisible(visible && !trayInUse_);
}

void AppDelegate::setupClientBillingPanel()
{
    // The selector is made by the panels on first need.
}

// --- Notifications ----------------------------------------------------------------------

void AppDelegate::observe(const char* name, std::function<void(const Notification&)> handler)
{
    std::weak_ptr<int> alive = lifetime_;
    // Wraps the handler so that it runs on the loop's thread: directly when already there,
    // otherwise posted.
    auto deliver = [this, alive, handler = std::move(handler)](const Notification& notification) {
        // Posted on whatever thread; handled on the application's.
        if (loop_.isLoopThread()) {
            handler(notification);
            return;
        }
        // The handler and the notification are captured by value because the caller's may be gone
        // when this runs. The lifetime check is made on the loop's thread, just before the call.
        loop_.post([alive, handler, notification] {
            if (!alive.expired()) {
                handler(notification);
            }
        });
    };
    // The ids are kept so that the destructor can remove the observers.
    observers_.push_back(center_.addObserver(name, std::move(deliver)));
}

void AppDelegate::setupNotifications()
{
    // Made before any observer is added, because the first handler below uses it without a check.
    notificationPresenter_ = std::make_unique<NotificationPresenter>(loop_, clock_, *delayed_, *panelController_,
                                                                     options_.notificationService);
    observe(DisplayPelloraNotification, [this](const Notification& notification) {
        notificationPresenter_->displayPelloraNotification(notification);
    });
    observe(PelloraNotificationWillAuthenticateForPrintout,
            [this](const Notification& notification) { willAuthenticateForPrintout(notification); });
    observe(DisplayClientBillingNotification,
            [this](const Notification& notification) { willDisplayClientBilling(notification); });
    observe(DisplayMessageBoxNotification,
            [this](const Notification& notification) { willDisplayMessageBox(notification); });
    std::weak_ptr<int> alive = lifetime_;
    // Not registered through observe: this one is posted even from the loop's own thread, so the
    // panel reacts only after the code that sent the notification has returned to the loop.
    observers_.push_back(center_.addObserver(PelloraNotificationDidDiconnectFromNetwork, [this, alive](const Notification&) {
        loop_.post([this, alive] {
            if (!alive.expired()) {
                panelController_->didDisconnectFromNetwork();
            }
        });
    }));

    notificationPresenter_->observeDistributed(
        [this](const std::string& name, const std::map<std::string, std::string>& userInfo) {
            allDistributedNotifications(name, userInfo);
        });
}

// --- The daemon's requests ------------------------------------------------------------------

void AppDelegate::willDisplayMessageBox(const Notification& notification)
{
    ConsoleLog("willDisplayMessageBox");
    // A notification without user info is passed on as an empty dictionary.
    panels_.showMessageBox(notification.userInfo.value_or(ValueDictionary{}), *manager_);
}

void AppDelegate::willDisplayClientBilling(const Notification& notification)
{
    ConsoleLog("willDisplayClientBilling");
    // The previous selector's origin goes into the decision, and the new origin is stored for the
    // next one, so wasPopover_ must be updated on each request.
    const app::BillingSelectorDecision decision = app::BillingSelectorFor(notification, wasPopover_);
    wasPopover_ = decision.fromButton;
    panels_.showBillingSelector(notification.userInfo.value_or(ValueDictionary{}), decision.fromButton,
                                decision.replaceController, *panelController_, *manager_);
}

void AppDelegate::willAuthenticateForPrintout(const Notification& notification)
{
    ConsoleLog("Starting authentication");
    ValueDictionary push;
    // The push stays empty when the notification has no object or the object is no dictionary; the
    // authentication then goes on with an empty push.
    if (notification.object && notification.object->dictionary()) {
        push = *notification.object->dictionary();
    }
    // Kerberos is tried only when the push asks for it. If the attempt returns false, the user
    // gets the panel instead.
    if (app::WantsKerberos(push) && manager_->attemptToAuthenticateKerberos("", push, "")) {
        return;
    }
    const QRect rect = panelController_ ? panelController_->statusRectForWindow() : QRect();
    panels_.showAuthenticatePanel(rect, push, *manager_);
}

// --- Distributed notifications ----------------------------------------------------------------

void AppDelegate::allDistributedNotifications(const std::string& name,
                                              const std::map<std::string, std::string>& userInfo)
{
    // The rules turn the name and user info into flags, and the steps below act on them in order:
    // visibility first, then the restart.
    const app::DistributedActions actions = app::DistributedNotificationActions(name, userInfo);
    if (actions.paramsDidChange) {
        ConsoleLog("allDistributedNotifications %s.", name.c_str());
        // Visibility is read again only as part of a parameter change. A value of 0 hides the item
        // or the self-service part, and any other value shows it.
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
    // The manager may have reconnected before the notice arrived. Returning here keeps the fresh
    // connection and the panel from being reset, while the visibility changes above still count.
    if (actions.daemonRestarted && manager_->restartNoticeAlreadyMet()) {
        Log(kLogInfo, "Already connected to the restarted daemon.");
        return;
    }
    if (actions.restart) {
        // The connection state is read at this moment, after the checks above, and tells the
        // controller whether the manager is still connected.
        panelController_->clearUIAndRestart(manager_->isConnectedToServer());
    }
}

#include "moc_AppDelegate.cpp"
