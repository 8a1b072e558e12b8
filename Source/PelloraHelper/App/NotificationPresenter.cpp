/*
 * Shows the daemon's texts through the desktop's notification server or, where none can be had or
 * it refuses a text, in a pop-up by the status item. displayPelloraNotification() drops repeats
 * and picks the path. The pop-up shows one text at a time: popupQueue_ decides whether a text
 * opens a window or waits, and a timer then flips to the next text or starts the closing flare.
 * These steps run under popoverLock_. Distributed notifications from the bus and the daemon's
 * restart notice both go to the handler given to observeDistributed().
 */
#include "PelloraHelper/App/NotificationPresenter.h"

#include "PelloraHelper/App/DelayedCalls.h"
#include "PelloraHelper/App/NotificationPopover.h"
#include "PelloraHelper/App/PanelController.h"

#include "Common/Client/ClientHooks.h"
#include "Common/Log.h"
#include "Platform/Clock.h"
#include "Platform/RunLoop.h"
#include "Platform/SystemNotify.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantAnimation>

#include <chrono>
#include <cstring>

namespace {

constexpr const char* kDistributedPath = "/vnd/pellora/Distributed";
constexpr const char* kDistributedInterface = "vnd.pellora.Distributed";

double SecondsSinceEpoch(const platform::Clock& clock)
{
    return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

// Fractions of a millisecond are cut off: 1.2345 s gives 1234.
std::chrono::milliseconds Milliseconds(double seconds)
{
    return std::chrono::milliseconds(static_cast<int>(seconds * 1000));
}

} // namespace

NotificationPresenter::NotificationPresenter(platform::RunLoop& loop, platform::Clock& clock, DelayedCalls& delayed,
                                             PanelController& panel, QString notificationService)
    : loop_(loop), clock_(clock), delayed_(delayed), panel_(panel),
      notificationService_(std::move(notificationService)), repeatFilter_(SecondsSinceEpoch(clock))
{
}

NotificationPresenter::~NotificationPresenter()
{
    // The arguments must match those of the connect in observeDistributed(), or the signal stays
    // connected.
    QDBusConnection::sessionBus().disconnect(QString(), kDistributedPath, kDistributedInterface,
                                             QStringLiteral("Notification"), this,
                                             SLOT(distributedNotification(QDBusMessage)));
    // Both effects were given the pop-up's window, so they go before it.
    flare_.reset();
    flip_.reset();
    if (popoverWindow_) {
        // The window is created without a parent, so no other widget deletes it.
        delete popoverWindow_.data();
    }
}

// --- Desktop notifications ---------------------------------------------------------------

bool NotificationPresenter::offersUserNotifications() const
{
    const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    // Without a session bus connection there is no one to ask, and the pop-up is used.
    if (!bus) {
        return false;
    }
    // A server that the bus starts on demand (MATE, dunst on window-manager sessions)
    // serves as well as a running one.
    return bus->isServiceRegistered(notificationService_).value() ||
           bus->activatableServiceNames().value().contains(notificationService_);
}

void NotificationPresenter::displayPelloraNotification(const Notification& notification)
{
    const app::PopupText popup = app::PopupTextOf(notification);
    // Debug level: while the daemon is down its notice comes every 5 s.
    Log(kLogDebug, "AppDelegate recieved notification %s.", popup.text ? popup.text->c_str() : "(null)");
    // Repeats are dropped on both paths: the pop-up would otherwise queue the outage's
    // notice every 5 s and never close.
    if (!repeatFilter_.shouldShow(popup.text, SecondsSinceEpoch(clock_))) {
        Log(kLogDebug, "The last 3 notifications was the same, not showing notificaiton for : %s",
            popup.text ? popup.text->c_str() : "(null)");
        return;
    }
    // Looked up for each text, so a server that appears or goes away later changes the path from
    // the next text on.
    if (offersUserNotifications()) {
        const std::string caption = popup.caption;
        const std::string text = popup.text.value_or(std::string());
        // The lambda takes copies, as `popup` is gone by the time the delayed work runs.
        delayed_.after(Milliseconds(app::kNotificationDelaySeconds),
                       [this, caption, text] { deliverUserNotification(caption, text); });
        return;
    }
    showPopover(popup.text.value_or(std::string()));
}

// Sends a text in two asynchronous steps: GetCapabilities, then Notify with the id of the text's
// last bubble, so that a repeat replaces it instead of adding another. The entry counts as
// `sending` from the first step until Notify is answered. That answer stores the id and sends the
// next waiting caption.
void NotificationPresenter::deliverUserNotification(const std::string& caption, const std::string& text)
{
    // Makes room for a new text by dropping the first idle entry found, whatever its age. An entry
    // that is sending must stay, since its answer looks it up by text and its waiting captions
    // would be lost. If all are sending, the map grows past kBubblesKept.
    if (bubbles_.find(text) == bubbles_.end() && bubbles_.size() >= kBubblesKept) {
        for (auto it = bubbles_.begin(); it != bubbles_.end(); ++it) {
            if (!it->second.sending) {
                bubbles_.erase(it);
                break;
            }
        }
    }
    Bubble& bubble = bubbles_[text];
    // A repeat needs the id of the bubble it replaces: it waits for the server's answer.
    if (bubble.sending) {
        // With captions A, B and C for one text in quick succession, A is sent while B and C wait;
        // B then goes out with the id that A's answer brought, and C with B's.
        bubble.waiting.push_back(caption);
        return;
    }
    bubble.sending = true;
    // Asked each time, without blocking: the server may have changed.
    QDBusMessage capabilities = QDBusMessage::createMethodCall(notificationService_,
                                                               QStringLiteral("/org/freedesktop/Notifications"),
                                                               QStringLiteral("org.freedesktop.Notifications"),
                                                               QStringLiteral("GetCapabilities"));
    // After 5 s without an answer the call ends in an error, which counts below as a server
    // without markup; the notification is still sent.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(capabilities, 5000), this);
    const QString service = notificationService_;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, service, caption, text] {
        watcher->deleteLater();
        const QDBusPendingReply<QStringList> reply = *watcher;
        const bool markup = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
        // The daemon's text is data: escaped where the server would read markup.
        QDBusMessage notify = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/Notifications"),
                                                             QStringLiteral("org.freedesktop.Notifications"),
                                                             QStringLiteral("Notify"));
        const QVariantMap hints {{QStringLiteral("desktop-entry"), QString::fromLatin1(app::kDesktopEntry)}};
        // Notify takes its arguments in this fixed order. The id names the bubble to replace,
        // where 0 asks for a new one, and the closing -1 leaves the display time to the server.
        notify << QStringLiteral("Pellora") << bubbles_[text].id << QString::fromLatin1(app::kApplicationIcon)
               << QString::fromStdString(caption) << QString::fromStdString(app::NotificationBody(text, markup))
               << QStringList() << hints << -1;
        // A server that could not be started (or went away) leaves the text to the pop-up.
        auto* sent = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(notify), this);
        QObject::connect(sent, &QDBusPendingCallWatcher::finished, this, [this, sent, text] {
            sent->deleteLater();
            Bubble& bubble = bubbles_[text];
            bubble.sending = false;
            const QDBusPendingReply<uint> shown = *sent;
            if (shown.isError()) {
                Log(kLogWarning, "The notification server did not take the notification: %s",
                    shown.error().message().toUtf8().constData());
                // The old id may belong to a server that is gone, so the next try asks for a new
                // bubble.
                bubble.id = 0;
                showPopover(text);
            } else {
                bubble.id = shown.value();
            }
            // `sending` is already false here, so the next caption is sent at once and not put
            // back in the queue.
            if (!bubble.waiting.empty()) {
                const std::string next = bubble.waiting.front();
                bubble.waiting.pop_front();
                deliverUserNotification(next, text);
            }
        });
    });
}

// --- The fallback pop-up ------------------------------------------------------------------

void NotificationPresenter::showPopover(const std::string& text)
{
    std::lock_guard lock(popoverLock_);
    if (popupQueue_.textArrived(text) == app::FallbackPopupQueue::Action::Queued) {
        return;
    }
    popoverWindow_ = new NotificationPopover();
    popoverWindow_->setText(QString::fromStdString(popupQueue_.text()));
    popoverWindow_->setWindowOpacity(0);
    popoverWindow_->adjustSize();
    // This first placing only shows on which side of the item the window lands. The arrow's edge
    // depends on that and changes the margins, so the window is sized and placed again below.
    panel_.placeUnderStatusItem(popoverWindow_, false);
    // The arrow's tip 2 points from the item: below it, or above a bottom tray.
    const QRect status = panel_.statusRectForWindow();
    // With the item at y 0 and the window at 24, the window is below and the arrow on top. With
    // the item at 1056 and the window at 1000, it is above and the arrow at the bottom.
    const bool below = popoverWindow_->y() >= status.y() - 1;
    popoverWindow_->setArrowOnTop(below);
    popoverWindow_->adjustSize();
    panel_.placeUnderStatusItem(popoverWindow_, false);
    popoverWindow_->move(popoverWindow_->x(), popoverWindow_->y() + (below ? NotificationPopover::kArrowDistance
                                                                            : -NotificationPopover::kArrowDistance));
    // Needs the window's final x, as the arrow is measured from its left edge: an item centred at
    // 1900 over a window at 1620 gives 280.
    popoverWindow_->setArrowX(status.center().x() - popoverWindow_->x());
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
    notificationConsumedTimer_ =
        delayed_.after(Milliseconds(app::kFallbackTextSeconds), [this] { closeOrShowNext(); });
}

void NotificationPresenter::closeOrShowNext()
{
    std::lock_guard lock(popoverLock_);
    closeOrShowNextLocked();
}

// The caller holds popoverLock_; animationDidFinish() already has it when it moves on to a queued
// text. Without a window nothing happens and no new timer is armed.
void NotificationPresenter::closeOrShowNextLocked()
{
    if (!popoverWindow_) {
        return;
    }
    switch (popupQueue_.timerFired()) {
    case app::FallbackPopupQueue::Action::FlipToNext:
        popoverWindow_->setText(QString::fromStdString(popupQueue_.text()));
        flip_ = std::make_unique<SqueezeFlip>(popoverWindow_, app::kFlipSeconds);
        flip_->start();
        // Each text gets its own full display time, counted from the flip.
        notificationConsumedTimer_ =
            delayed_.after(Milliseconds(app::kFallbackTextSeconds), [this] { closeOrShowNext(); });
        break;
    case app::FallbackPopupQueue::Action::StartFlare:
        // The flare ends later, from the event loop (animationDidFinish).
        flare_ = std::make_unique<FlareEffect>(popoverWindow_, false, this);
        flare_->start();
        break;
    default:
        break;
    }
}

NotificationPopover* NotificationPresenter::popoverWindow() const
{
    return popoverWindow_.data();
}

bool NotificationPresenter::flareRunning() const
{
    return flare_ && flare_->running();
}

// Ends the flare. With an empty queue the pop-up closes; otherwise the window stays and the queue
// is asked for its next step, as if the timer had fired.
void NotificationPresenter::animationDidFinish(QWidget*)
{
    std::lock_guard lock(popoverLock_);
    // The effect is released once its callback has returned.
    std::shared_ptr<FlareEffect> finished(std::move(flare_));
    QObject* context = this;
    // The queued lambda carries the last reference into the event loop, since the effect is still
    // running its callback here. flare_ is already empty, so a new flare can be set meanwhile.
    QMetaObject::invokeMethod(context, [finished] {}, Qt::QueuedConnection);
    if (!popupQueue_.queue().empty()) {
        closeOrShowNextLocked();
        return;
    }
    popupQueue_.flareFinished();
    closePopoverLocked();
}

void NotificationPresenter::closePopoverLocked()
{
    // The flip works on the window and goes first. The window itself is deleted later from the
    // event loop, as this can run inside an effect's callback, but popoverWindow_ is cleared at
    // once.
    flip_.reset();
    if (popoverWindow_) {
        popoverWindow_->hide();
        popoverWindow_->deleteLater();
        popoverWindow_ = nullptr;
    }
}

// --- Distributed notifications ----------------------------------------------------------------

void NotificationPresenter::observeDistributed(DistributedHandler handler)
{
    // The handler must not be empty: the restart observation below calls it without a check.
    distributed_ = std::move(handler);
    // The empty service name accepts the signal from any sender on the session bus.
    if (!QDBusConnection::sessionBus().connect(QString(), kDistributedPath, kDistributedInterface,
                                               QStringLiteral("Notification"), this,
                                               SLOT(distributedNotification(QDBusMessage)))) {
        Log(kLogWarning, "Cannot observe distributed notifications: %s",
            QDBusConnection::sessionBus().lastError().message().toUtf8().constData());
    }
    int error = 0;
    // The restart notice comes through SystemNotify, not D-Bus, and is passed on with an empty
    // userInfo. If either source cannot be observed, that is logged and the other still works.
    std::shared_ptr<platform::SystemNotify::Observation> observation = platform::SystemNotify::observe(
        app::kDaemonRestart, loop_, [this] { distributed_(app::kDaemonRestart, {}); }, &error);
    daemonRestartObservation_ = observation;
    if (!observation) {
        Log(kLogWarning, "Cannot observe %s: %s", app::kDaemonRestart, std::strerror(error));
    }
}

// Expects the name and, optionally, a map of strings to strings. A signal without arguments is
// dropped.
void NotificationPresenter::distributedNotification(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.isEmpty()) {
        return;
    }
    const std::string name = arguments.at(0).toString().toStdString();
    std::map<std::string, std::string> userInfo;
    // Qt hands over a D-Bus map still packed in a QDBusArgument. A plain second argument, such as
    // a string, fails this test and leaves userInfo empty.
    if (arguments.size() > 1 && arguments.at(1).canConvert<QDBusArgument>()) {
        const QDBusArgument argument = arguments.at(1).value<QDBusArgument>();
        QMap<QString, QString> map;
        argument >> map;
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            userInfo[it.key().toStdString()] = it.value().toStdString();
        }
    }
    if (distributed_) {
        distributed_(name, userInfo);
    }
}

#include "moc_NotificationPresenter.cpp"
