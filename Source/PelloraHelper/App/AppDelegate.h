// The tray application's delegate: it builds the status item (a tray icon, or a small
// always-on-top window where no tray exists) and the panel, connects to the daemon half
// a second after start, and turns the daemon's notifications into what the user sees:
// desktop notifications or the fallback pop-up (NotificationPresenter), message boxes,
// the log-in panel and the billing selector. It also acts on the preference pane's and
// the daemon's distributed notifications, and logs out when the desktop session ends
// (SIGTERM, SIGHUP, the session manager's quit, a lost display) before the program ends.
// The tray icon always exists: the fallback window shows only while no tray is there.
#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AppPanels;
class DelayedCalls;
class KVQStatusItemView;
class NotificationCenter;
class NotificationPresenter;
class PanelController;
class PelloraManager;
class QSystemTrayIcon;
class QtRunLoop;
struct Notification;

namespace platform {
class Clock;
class RunLoop;
}

class AppDelegate : public QObject {
    Q_OBJECT

public:
    struct Options {
        // Use the tray when the desktop has one; false: always the fallback window.
        bool useTray = true;
        // Install the SIGTERM, SIGHUP and SIGINT handling (once per process).
        bool installSignalHandler = true;
        // End with the desktop session: the session manager's quit and a lost display.
        bool watchDesktopSession = true;
        // The bus name of the desktop's notification server.
        QString notificationService = QStringLiteral("org.freedesktop.Notifications");
    };

    AppDelegate(platform::RunLoop& loop, NotificationCenter& center, platform::Clock& clock, AppPanels& panels,
                Options options);
    ~AppDelegate() override;

    // Start-up, in the order the application needs it.
    void applicationDidFinishLaunching();
    // Quitting: log out (twice, as quitting asks and then ends).
    void applicationShouldTerminate();
    void applicationWillTerminate();
    // Called with the exit status when the program is to end (SIGTERM).
    void setExitHandler(std::function<void(int)> handler) { exitHandler_ = std::move(handler); }
    // The desktop session ends (`why` for the log): log out once, then the exit handler.
    void desktopSessionDidEnd(const char* why);
    // Another start of the application asked this one to show itself.
    void secondStartDidActivate();

    // The handlers of the notifications (public for the tests, which post through the
    // centre or call them as the desktop would).
    void willDisplayMessageBox(const Notification& notification);
    void willDisplayClientBilling(const Notification& notification);
    void willAuthenticateForPrintout(const Notification& notification);
    void allDistributedNotifications(const std::string& name, const std::map<std::string, std::string>& userInfo);
    void caughtSignal(int signalNumber);

    PelloraManager& manager() const { return *manager_; }
    PanelController* panelController() const { return panelController_.get(); }
    NotificationPresenter* notificationPresenter() const { return notificationPresenter_.get(); }
    KVQStatusItemView* statusItemView() const { return statusItemView_.get(); }
    QSystemTrayIcon* trayIcon() const { return trayIcon_.get(); }
    // The fallback status window (the status item view shown as a window) while no tray
    // is there, or none.
    QWidget* fallbackStatusWindow() const;

public slots:
    // Uses the tray when one is there now, the fallback window otherwise.
    void trayAvailabilityChanged();

public:
    bool statusItemVisible() const;
    // The status item's rectangle on the screen.
    QRect statusItemRect() const;

private:
    void setupStatusBarAndPanel();
    void setupClientBillingPanel();
    void setupNotifications();
    void installSignalHandler();
    void start();
    void setStatusItemVisible(bool visible);
    void setupTrayIcon();
    void watchDesktopSession();
    void updateConnectedLook();
    void observe(const char* name, std::function<void(const Notification&)> handler);

    platform::RunLoop& loop_;
    NotificationCenter& center_;
    platform::Clock& clock_;
    AppPanels& panels_;
    Options options_;
    std::function<void(int)> exitHandler_;
    std::unique_ptr<DelayedCalls> delayed_;
    std::unique_ptr<PelloraManager> manager_;

    std::unique_ptr<KVQStatusItemView> statusItemView_;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    std::unique_ptr<PanelController> panelController_;
    std::unique_ptr<NotificationPresenter> notificationPresenter_;

    bool wasPopover_ = false;
    bool statusItemWanted_ = true;
    bool trayInUse_ = false;
    bool sessionEnded_ = false;
    std::optional<bool> connectedLook_;
    // Where the pointer was when a tray without geometry (StatusNotifierItem) activated us.
    std::optional<QPoint> activationPointer_;
    std::unique_ptr<QObject> sessionWatcher_;
    std::vector<std::uint64_t> observers_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};
