/*
 * Turns notifications, texts and push dictionaries into plain values that tell the caller what to
 * do; no window or timer is touched here. Most of it is stateless, but the repeat filter remembers
 * the last text with its run length and time, and the fallback queue is a small state machine. The
 * queue's caller has to carry out each returned Action and report back through timerFired and
 * flareFinished, or the queue stands still.
 */
#include "PelloraHelper/PelloraHelper/AppRules.h"

#include "Common/PlistValue.h"

namespace app {

bool LoginAtStartupDefault(const std::optional<std::string>& serverName)
{
    return serverName && *serverName == "pellora";
}

PopupText PopupTextOf(const Notification& notification)
{
    PopupText popup;
    popup.caption = kDefaultCaption;
    // A userInfo without "body" yields no text even when the object has one; the object is looked
    // at only when there is no userInfo at all.
    if (notification.userInfo) {
        popup.text = DictionaryText(*notification.userInfo, "body");
        const auto caption = DictionaryText(*notification.userInfo, "caption");
        if (caption && !caption->empty()) {
            popup.caption = *caption;
        }
    } else if (notification.object && notification.object->text()) {
        popup.text = *notification.object->text();
    }
    return popup;
}

// The same text at 100, 105, 110, 115 and 120 s is shown four times; the fifth raises the counter
// to 4 only 5 s after the fourth and is dropped.
bool NotificationRepeatFilter::shouldShow(const std::optional<std::string>& text, double now)
{
    // A missing text never equals the last one.
    if (lastNotificaton_ && text && *lastNotificaton_ == *text) {
        ++sameNotificationCounter_;
        const double elapsed = now - sameNotificationTime_;
        // Dropped texts move the time as well, so a steady stream stays suppressed until a gap of
        // 15 s or another text.
        sameNotificationTime_ = now;
        if (sameNotificationCounter_ > 3 && static_cast<float>(elapsed) < static_cast<float>(kRepeatWindowSeconds)) {
            return false;
        }
    } else {
        sameNotificationCounter_ = 0;
        sameNotificationTime_ = 0;
    }
    lastNotificaton_ = text;
    return true;
}

FallbackPopupQueue::Action FallbackPopupQueue::textArrived(const std::string& text)
{
    // A text that comes during the flare is only queued; flareFinished picks it up.
    if (state_ != State::Hidden) {
        queue_.push_back(text);
        return Action::Queued;
    }
    state_ = State::Showing;
    text_ = text;
    return Action::ShowWindow;
}

FallbackPopupQueue::Action FallbackPopupQueue::timerFired()
{
    if (!queue_.empty()) {
        text_ = queue_.front();
        // flareFinished also comes through here, which takes the state from Flaring back to
        // Showing with the window kept.
        queue_.pop_front();
        state_ = State::Showing;
        return Action::FlipToNext;
    }
    state_ = State::Flaring;
    return Action::StartFlare;
}

FallbackPopupQueue::Action FallbackPopupQueue::flareFinished()
{
    if (!queue_.empty()) {
        return timerFired();
    }
    state_ = State::Hidden;
    text_.clear();
    return Action::CloseWindow;
}

DistributedActions DistributedNotificationActions(const std::string& name,
                                                  const std::map<std::string, std::string>& userInfo)
{
    DistributedActions actions;
    auto isYes = [&](const char* key) {
        const auto found = userInfo.find(key);
        // Just the exact value "Y" counts; a missing key means no.
        return found != userInfo.end() && found->second == "Y";
    };
    if (name == kParamsDidChange) {
        actions.paramsDidChange = true;
        actions.updateVisibility = isYes("hasDirtyUIParameters");
        actions.restart = isYes("hasDirtyAddress") || isYes("hasDirtyPassword") || isYes("hasDirtyUserParameters");
    }
    if (name == kDaemonRestart) {
        actions.daemonRestarted = true;
        actions.restart = true;
    }
    return actions;
}

std::string NotificationBody(const std::string& text, bool serverTakesMarkup)
{
    if (!serverTakesMarkup) {
        return text;
    }
    std::string escaped;
    escaped.reserve(text.size());
    // Working character by character keeps the inserted ampersands from being escaped again: "<"
    // gives "&lt;", not "&amp;lt;".
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

BillingSelectorDecision BillingSelectorFor(const Notification& notification, bool lastWasFromButton)
{
    BillingSelectorDecision decision;
    decision.fromButton = notification.object && notification.object->boolean() && *notification.object->boolean();
    // Two daemon requests in a row keep the same controller.
    decision.replaceController = lastWasFromButton && !decision.fromButton;
    return decision;
}

bool WantsKerberos(const ValueDictionary& push)
{
    return push.find("domains") == push.end();
}

} // namespace app
