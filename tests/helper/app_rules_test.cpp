/*
 * Checks the helper's decision rules as plain calls with values in and values out, without windows
 * or a running event loop. Several rules are tested through tables of cases, where each row gives
 * an input and the full expected result. The repeat filter and the pop-up queue keep state between
 * calls, so for them the order of the calls is part of the test. Time is passed in as a number,
 * which lets gaps of many seconds be tested at once.
 */
#include "PelloraHelper/PelloraHelper/AppRules.h"
#include "Common/PlistValue.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(PopupText, BodyAndCaptionFromUserInfoOrTheObject)
{
    struct Case {
        const char* what;
        Notification notification;
        std::optional<std::string> text;
        std::string caption;
    };
    // When userInfo is present it decides alone: an empty dictionary gives no text even though the
    // object holds one. The object's text is used only when userInfo is absent. A missing or empty
    // caption falls back to the default one.
    const Case cases[] = {
        {"object text", {"n", PlistValue("Printer installed"), std::nullopt}, "Printer installed", "Pellora"},
        {"userInfo body and caption", {"n", PlistValue("ignored"), ValueDictionary{{"body", "b"}, {"caption", "Admin"}}},
         "b", "Admin"},
        {"empty caption", {"n", std::nullopt, ValueDictionary{{"body", "b"}, {"caption", ""}}}, "b", "Pellora"},
        {"userInfo without body", {"n", PlistValue("object"), ValueDictionary{}}, std::nullopt, "Pellora"},
        {"nothing", {"n", std::nullopt, std::nullopt}, std::nullopt, "Pellora"},
    };
    for (const Case& c : cases) {
        const PopupText popup = PopupTextOf(c.notification);
        EXPECT_EQ(popup.text, c.text) << c.what;
        EXPECT_EQ(popup.caption, c.caption) << c.what;
    }
}

TEST(NotificationRepeatFilter, FourSameTextsShownTheFifthDroppedASixthAfter20sShown)
{
    // The calls fall at 100, 101, 102, 103 and 104, and the last of them is dropped. The loop
    // leaves now at 105, so the later calls come at 125 and 130.
    NotificationRepeatFilter filter(100);
    double now = 100;
    std::vector<bool> shown;
    for (int i = 0; i < 5; ++i) {
        shown.push_back(filter.shouldShow("Could not connect", now));
        now += 1;
    }
    EXPECT_EQ(shown, (std::vector<bool>{true, true, true, true, false}));
    EXPECT_TRUE(filter.shouldShow("Could not connect", now + 20)) << "after a 15 s gap";
    EXPECT_EQ(filter.sameNotificationCounter(), 5) << "the gap does not reset the counter";
    // Only 5 seconds after the text shown at 125, and with the counter still high, the same text
    // is dropped again at once instead of getting four new showings.
    EXPECT_FALSE(filter.shouldShow("Could not connect", now + 25));
}

TEST(NotificationRepeatFilter, AlternatingTextsAndMissingTextsAreAllShown)
{
    NotificationRepeatFilter filter(0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(filter.shouldShow(i % 2 ? "a" : "b", i)) << i;
    }
    // Six missing texts in a row go beyond the four that an equal text would be allowed.
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(filter.shouldShow(std::nullopt, 10 + i)) << "a missing text never repeats";
    }
}

TEST(FallbackPopupQueue, TextsInOrderWithFlipsThenAFlareAndATextDuringTheFlareAfterIt)
{
    using A = FallbackPopupQueue::Action;
    // The caller reports texts, timer ticks and the end of the flare, and carries out the action
    // returned. A first text opens the window and later ones wait in order. A tick flips to the
    // next text, or starts the flare when none waits.
    FallbackPopupQueue popup;
    EXPECT_EQ(popup.textArrived("one"), A::ShowWindow);
    EXPECT_EQ(popup.textArrived("two"), A::Queued);
    EXPECT_EQ(popup.textArrived("three"), A::Queued);
    EXPECT_EQ(popup.text(), "one");
    EXPECT_EQ(popup.timerFired(), A::FlipToNext);
    EXPECT_EQ(popup.text(), "two");
    EXPECT_EQ(popup.timerFired(), A::FlipToNext);
    EXPECT_EQ(popup.text(), "three");
    EXPECT_EQ(popup.timerFired(), A::StartFlare);
    EXPECT_EQ(popup.state(), FallbackPopupQueue::State::Flaring);
    EXPECT_EQ(popup.textArrived("late"), A::Queued) << "the window still exists during the flare";
    // A text that came in during the flare keeps the window in use, so it is shown by a flip. The
    // window closes only when the flare ends with nothing waiting, and the next text then opens it
    // anew.
    EXPECT_EQ(popup.flareFinished(), A::FlipToNext);
    EXPECT_EQ(popup.text(), "late");
    EXPECT_EQ(popup.timerFired(), A::StartFlare);
    EXPECT_EQ(popup.flareFinished(), A::CloseWindow);
    EXPECT_EQ(popup.state(), FallbackPopupQueue::State::Hidden);
    EXPECT_EQ(popup.textArrived("again"), A::ShowWindow);
}

TEST(DistributedNotifications, WhatEachNameAndKeyAsksFor)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> userInfo;
        bool visibility, restart, daemon;
    };
    // A flag counts only when its value is exactly "Y": "N" and "yes" ask for nothing. The
    // notification name must match too, as the last row shows with an otherwise valid key. A
    // daemon restart needs no keys.
    const Case cases[] = {
        {"PelloraParamsDidChange", {{"hasDirtyUIParameters", "Y"}}, true, false, false},
        {"PelloraParamsDidChange", {{"hasDirtyAddress", "Y"}}, false, true, false},
        {"PelloraParamsDidChange", {{"hasDirtyPassword", "Y"}, {"hasDirtyUIParameters", "N"}}, false, true, false},
        {"PelloraParamsDidChange", {{"hasDirtyUserParameters", "Y"}}, false, true, false},
        {"PelloraParamsDidChange", {{"hasDirtyAddress", "yes"}}, false, false, false},
        {"PelloraDaemonRestart", {}, false, true, true},
        {"SomethingElse", {{"hasDirtyAddress", "Y"}}, false, false, false},
    };
    for (const Case& c : cases) {
        const DistributedActions actions = DistributedNotificationActions(c.name, c.userInfo);
        EXPECT_EQ(actions.updateVisibility, c.visibility) << c.name;
        EXPECT_EQ(actions.restart, c.restart) << c.name;
        EXPECT_EQ(actions.daemonRestarted, c.daemon) << c.name;
    }
}

TEST(NotificationBody, DaemonTextIsEscapedOnlyForMarkupServers)
{
    const std::string text = "%@ <b>x</b> & 'q' \"r\"";
    EXPECT_EQ(NotificationBody(text, false), text);
    // The ampersands of the new entities must not be escaped again, or "<" would end up as
    // "&amp;lt;". The "%@" passes through as ordinary text.
    EXPECT_EQ(NotificationBody(text, true), "%@ &lt;b&gt;x&lt;/b&gt; &amp; &apos;q&apos; &quot;r&quot;");
}

TEST(BillingSelector, ADaemonRequestAfterTheButtonGetsAFreshSelector)
{
    // The two requests share a name and differ in the object: the button sends true, the daemon
    // sends none. Replacement needs both a daemon request and a true second argument.
    const Notification button {"DisplayClientBillingNotification", PlistValue(true), ValueDictionary{}};
    const Notification daemon {"DisplayClientBillingNotification", std::nullopt, ValueDictionary{}};
    EXPECT_TRUE(BillingSelectorFor(button, false).fromButton);
    EXPECT_FALSE(BillingSelectorFor(button, true).replaceController);
    EXPECT_TRUE(BillingSelectorFor(daemon, true).replaceController);
    EXPECT_FALSE(BillingSelectorFor(daemon, false).replaceController);
    EXPECT_FALSE(BillingSelectorFor(daemon, false).fromButton);
}

TEST(Startup, LoginAtStartupDefaultsToTrueOnlyForTheServerNamedPellora)
{
    // The comparison is case-sensitive, so the capitalised spelling fails, as do an address and a
    // missing server.
    EXPECT_TRUE(LoginAtStartupDefault("pellora"));
    EXPECT_FALSE(LoginAtStartupDefault("Pellora"));
    EXPECT_FALSE(LoginAtStartupDefault("10.0.0.1"));
    EXPECT_FALSE(LoginAtStartupDefault(std::nullopt));
    // A realm entry asks for Kerberos, while a list of domains alone does not.
    EXPECT_TRUE(WantsKerberos({{"realm", "PELLORA.TEST"}}));
    EXPECT_FALSE(WantsKerberos({{"domains", "CORP;LAB;"}}));
}

} // namespace
} // namespace app
