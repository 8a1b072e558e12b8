// What the user sees of the daemon's notifications: a desktop notification one second
// later (repeats dropped, or replacing the bubble of the same text) where the desktop has a notification server, else the
// fallback pop-up under the status item, one text after another. It also receives the
// distributed notifications (the preference pane's D-Bus signal and the daemon's
// restart) and hands each to the delegate.
#pragma once

#include "PelloraHelper/PelloraHelper/AppRules.h"
#include "PelloraHelper/Views/WindowEffects.h"

#include <QDBusMessage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class DelayedCalls;
class NotificationPopover;
class PanelController;
struct Notification;

namespace platform {
class Clock;
class RunLoop;
}

class NotificationPresenter : public QObject, public NSCGSSecretsWindowDelegate {
    Q_OBJECT

public:
    using DistributedHandler =
        std::function<void(const std::string& name, const std::map<std::string, std::string>& userInfo)>;

    // `notificationService` is the bus name of the desktop's notification server.
    NotificationPresenter(platform::RunLoop& loop, platform::Clock& clock, DelayedCalls& delayed,
                          PanelController& panel, QString notificationService);
    ~NotificationPresenter() override;

    // Follows the distributed notifications from now on; each goes to `handler`.
    void observeDistributed(DistributedHandler handler);

    void displayPelloraNotification(const Notification& notification);
    void animationDidFinish(QWidget* window) override;

    // The desktop has a notification server now.
    bool offersUserNotifications() const;
    NotificationPopover* popoverWindow() const;
    const app::FallbackPopupQueue& popupQueue() const { return popupQueue_; }
    bool flareRunning() const;

public Q_SLOTS:
    void distributedNotification(const QDBusMessage& message);

private:
    void deliverUserNotification(const std::string& caption, const std::string& text);
    void showPopover(const std::string& text);
    void closeOrShowNext();
    void closeOrShowNextLocked();
    void closePopoverLocked();

    platform::RunLoop& loop_;
    platform::Clock& clock_;
    DelayedCalls& delayed_;
    PanelController& panel_;
    const QString notificationService_;
    app::NotificationRepeatFilter repeatFilter_;

    // One bubble per text: a repeat replaces the bubble the server showed for it.
    struct Bubble {
        std::uint32_t id = 0;                // the server's id, 0 before the first is shown
        bool sending = false;                // a Notify is on its way
        std::deque<std::string> waiting;     // captions of repeats that wait for the id
    };
    static constexpr std::size_t kBubblesKept = 32;
    std::map<std::string, Bubble> bubbles_;

    std::mutex popoverLock_;  // the fallback pop-up's window, queue and timer
    QPointer<NotificationPopover> popoverWindow_;
    app::FallbackPopupQueue popupQueue_;
    std::uint64_t notificationConsumedTimer_ = 0;
    std::unique_ptr<SqueezeFlip> flip_;
    std::unique_ptr<FlareEffect> flare_;

    DistributedHandler distributed_;
    std::shared_ptr<void> daemonRestartObservation_;
};
