// What the tray application decides when the daemon or the desktop tells it something,
// without Qt: the text and caption of a pop-up, the suppression of repeated texts, the
// fallback pop-up's queue, the reaction to the preference pane's and the daemon's
// distributed notifications, and how texts reach a notification server.
#pragma once

#include "Common/Client/NotificationCenter.h"
#include "Common/PlistValue.h"

#include <deque>
#include <map>
#include <optional>
#include <string>

namespace app {

inline constexpr const char* kDefaultCaption = "Pellora";
inline constexpr double kNotificationDelaySeconds = 1.0;
inline constexpr double kFallbackTextSeconds = 8.0;
inline constexpr double kFlipSeconds = 0.5;
inline constexpr double kStartDelaySeconds = 0.5;
inline constexpr double kRepeatWindowSeconds = 15.0;
inline constexpr const char* kParamsDidChange = "PelloraParamsDidChange";
inline constexpr const char* kDaemonRestart = "PelloraDaemonRestart";
// How the desktop knows the application: its desktop entry's name and icon.
inline constexpr const char* kDesktopEntry = "vnd.pellora.PelloraHelper";
inline constexpr const char* kApplicationIcon = "printer";

// The registered default of "loginAtStartup": true only for the server name "pellora".
bool LoginAtStartupDefault(const std::optional<std::string>& serverName);

// A pop-up's text (userInfo "body" when there is a userInfo, else the object's text) and
// caption (userInfo "caption" when not empty, else "Pellora"). No text: none.
struct PopupText {
    std::optional<std::string> text;
    std::string caption;
};
PopupText PopupTextOf(const Notification& notification);

// Drops a text that came more than three times in a row, each time less than 15 s after
// the one before. Main thread only.
class NotificationRepeatFilter {
public:
    explicit NotificationRepeatFilter(double now) : sameNotificationTime_(now) {}
    // True: deliver it (and it becomes the last text). False: drop it; the caller writes
    // the console line.
    bool shouldShow(const std::optional<std::string>& text, double now);
    const std::optional<std::string>& lastNotificaton() const { return lastNotificaton_; }
    int sameNotificationCounter() const { return sameNotificationCounter_; }

private:
    std::optional<std::string> lastNotificaton_;
    int sameNotificationCounter_ = 0;
    double sameNotificationTime_ = 0;
};

// The fallback pop-up where no notification server runs: one window that shows each
// text for 8 s, in arrival order; the next text comes with a flip, the last one leaves
// with a flare, and a text that comes during the flare is shown after it.
class FallbackPopupQueue {
public:
    enum class State { Hidden, Showing, Flaring };
    enum class Action {
        ShowWindow,  // create the window with text(), fade it in, start the 8 s timer
        Queued,      // nothing to do now
        FlipToNext,  // put text() into the window, flip it, start another 8 s timer
        StartFlare,  // run the closing flare (window kept)
        CloseWindow, // order the window out and release it
    };
    // A new text.
    Action textArrived(const std::string& text);
    // The 8 s timer fired (closeOrShowNext).
    Action timerFired();
    // The flare ended (animationDidFinish).
    Action flareFinished();
    State state() const { return state_; }
    const std::string& text() const { return text_; }
    const std::deque<std::string>& queue() const { return queue_; }

private:
    State state_ = State::Hidden;
    std::string text_;
    std::deque<std::string> queue_;
};

// What a distributed notification asks for.
struct DistributedActions {
    bool paramsDidChange = false;          // write "allDistributedNotifications %@."
    bool updateVisibility = false;         // read the two visibility preferences and apply them
    bool restart = false;                  // clearUIAndRestart with isConnectedToServer
    bool daemonRestarted = false;          // log "Dameon has restarted, we need to reconnect. "
};
DistributedActions DistributedNotificationActions(const std::string& name,
                                                  const std::map<std::string, std::string>& userInfo);

// A text for the body of a freedesktop notification: as it is, or with &, <, >, " and '
// escaped when the server takes markup ("body-markup" among its capabilities).
std::string NotificationBody(const std::string& text, bool serverTakesMarkup);

// The billing selector: from the panel's button (the notification's object is true), or
// the daemon's push 32. A daemon request after a button-opened selector gets a fresh one.
struct BillingSelectorDecision {
    bool fromButton = false;
    bool replaceController = false;
};
BillingSelectorDecision BillingSelectorFor(const Notification& notification, bool lastWasFromButton);

// A push 22 or 23 dictionary: Kerberos is tried first when it names no "domains".
bool WantsKerberos(const ValueDictionary& push);

} // namespace app
