// Client messages from the server: push 26 makes the real pellorad fetch a session's
// messages and push each to that session's menu-bar application, where the client
// library turns them into notifications (or opens the web page).
#include "tests/daemon/SessionFixture.h"

#include "Common/Log.h"
#include "Common/PlistValue.h"
#include "Platform/SystemNotify.h"
#include "pellorad/pellorad/Clients/ClientPushes.h"
#include "pellorad/pellorad/ServerPushes/ClientMessageDispatch.h"
#include "pellorad/pellorad/DaemonMain.h"
#include "tests/support/testutil/LoopThread.h"
#include "tests/support/testutil/StderrCapture.h"
#include "tests/support/tqpserver/BillingHandlers.h"
#include "tests/support/tqpserver/MessageHandlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <syslog.h>
#include <vector>

namespace sessiontest {
namespace {

using namespace tqpserver;

// Only the fields that each type shares are set here. Those that single types need, such as
// narrowText or boxType, keep their defaults until the caller fills them in.
trans::ClientMessage Message(int16_t type, const std::wstring& caption, const std::wstring& text)
{
    trans::ClientMessage message;
    message.type = type;
    // Texts travel as message texts; these carry the server's own text.
    message.captionMessage = UntranslatedString(UntranslatedString::kOwnTextMsgId, caption, 0);
    message.textMessage = UntranslatedString(UntranslatedString::kOwnTextMsgId, text, 0);
    return message;
}

// The values of a notification: its user information, or the dictionary it carries.
ValueDictionary ValuesOf(const Notification& n)
{
    if (n.userInfo)
        return *n.userInfo;
    // The object is consulted only when there is no user information. With neither, the result is
    // an empty dictionary, so look-ups through Text() give "<missing>".
    if (n.object && n.object->dictionary())
        return *n.object->dictionary();
    return {};
}

std::string Text(const ValueDictionary& values, const std::string& key)
{
    return DictionaryText(values, key).value_or("<missing>");
}

BillingCaptionAnswer BillingCaption(const std::wstring& caption)
{
    // Only the caption varies between callers. The other three texts are fixed, and the first test
    // expects to find them unchanged in the dialog's notification.
    BillingCaptionAnswer answer;
    answer.caption.caption = UntranslatedString(UntranslatedString::kOwnTextMsgId, caption, 0);
    answer.caption.codeText = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Code", 0);
    answer.caption.resultText = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Last: 12", 0);
    answer.caption.narrowText = "cb-ticket-9";
    return answer;
}

using ClientMessages = SessionTest;

// Nine messages go out in one batch. Types 0, 1, 2, 4 and 5 become notifications, type 3 opens a
// page, and types 6, 7 and 9 show nothing. The notifications keep the queue's order, so seen[3] is
// type 4: type 3 leaves no entry there.
TEST_F(ClientMessages, EachTypeReachesTheSessionsApplicationAsItsPush)
{
    startAll();
    std::vector<trans::ClientMessage> messages;
    trans::ClientMessage kerberos = Message(0, L"Log in", L"Your job waits");
    // For this type the two narrow texts are the realm and the service, in that order; the checks
    // below would catch a swap.
    kerberos.narrowText = "PELLORA.TEST";
    kerberos.narrowText2 = "HTTP/print.example";
    messages.push_back(kerberos);
    trans::ClientMessage box = Message(1, L"Question", L"Print 40 pages?");
    box.narrowText = "msg-42";
    box.boxType = 3;
    box.answerRequired = true;
    messages.push_back(box);
    messages.push_back(Message(2, L"Printed", L"Report is ready"));
    messages.push_back(Message(3, L"", L"https://print.example/self"));
    // This message has no text of its own. What the dialog shows comes from the billing caption
    // answer set further down.
    messages.push_back(Message(4, L"", L""));
    trans::ClientMessage plain = Message(5, L"Sign in", L"For your job");
    // The closing semicolon must not produce an empty third domain: "CORP;LAB;" is expected to
    // arrive as exactly two entries.
    plain.narrowText = "CORP;LAB;";
    messages.push_back(plain);
    for (int16_t type : {6, 7, 9})
        messages.push_back(Message(type, L"c", L"t"));
    // The messages and the caption answer must be in place before the push, because the push is
    // what makes the daemon ask for them. They are queued under the token that startAll() gave
    // alice's session.
    queueClientMessages(*server, kToken, messages);
    server->setAnswer(kCmdBillingCaption, BillingCaption(L"Billing code"));

    ASSERT_EQ(pushMessageRequest(*server, MenuBarApplication::session()), 0);
    // Pages are recorded apart from notifications, so both lists have to be awaited: five
    // notifications and the one page.
    ASSERT_TRUE(e2e::WaitUntil([&] { return app->notifications().size() >= 5 && !app->urls().empty(); }, 20s));
    // Type 9 was queued last, so its log line shows that the daemon has come to the end of the
    // batch before the exact counts are compared.
    ASSERT_TRUE(daemon->waitForLog("PELLORA_CLIENT_MESSAGEREQUEST: 9"));

    // This is a copy taken under the application's lock, so its entries stay put even if the loop
    // thread records more.
    const std::vector<Notification> seen = app->notifications();
    ASSERT_EQ(seen.size(), 5u);
    // Kerberos log-in (23).
    EXPECT_EQ(seen[0].name, PelloraNotificationWillAuthenticateForPrintout);
    ValueDictionary values = ValuesOf(seen[0]);
    EXPECT_EQ(Text(values, "caption"), "Log in");
    EXPECT_EQ(Text(values, "text"), "Your job waits");
    EXPECT_EQ(Text(values, "realm"), "PELLORA.TEST");
    EXPECT_EQ(Text(values, "service"), "HTTP/print.example");
    // Message box (5).
    EXPECT_EQ(seen[1].name, DisplayMessageBoxNotification);
    values = ValuesOf(seen[1]);
    EXPECT_EQ(Text(values, "title"), "Question");
    EXPECT_EQ(Text(values, "body"), "Print 40 pages?");
    EXPECT_EQ(Text(values, "messageId"), "msg-42");
    // Presence and kind are asserted first, since at() throws for a missing key and the next line
    // dereferences the integer.
    ASSERT_TRUE(values.count("type") && values.at("type").integer());
    EXPECT_EQ(*values.at("type").integer(), 3);
    ASSERT_TRUE(values.count("answerRequired") && values.at("answerRequired").boolean());
    EXPECT_TRUE(*values.at("answerRequired").boolean());
    // Notification (3).
    EXPECT_EQ(seen[2].name, DisplayPelloraNotification);
    values = ValuesOf(seen[2]);
    EXPECT_EQ(Text(values, "caption"), "Printed");
    EXPECT_EQ(Text(values, "body"), "Report is ready");
    // Web page (26).
    EXPECT_EQ(app->urls(), std::vector<std::string>{"https://print.example/self"});
    // Billing dialog (32).
    EXPECT_EQ(seen[3].name, DisplayClientBillingNotification);
    values = ValuesOf(seen[3]);
    EXPECT_EQ(Text(values, "Caption"), "Billing code");
    EXPECT_EQ(Text(values, "CodeText"), "Code");
    EXPECT_EQ(Text(values, "ResultText"), "Last: 12");
    EXPECT_EQ(Text(values, "clientBillingTicketId"), "cb-ticket-9");
    // Plain log-in (22).
    EXPECT_EQ(seen[4].name, PelloraNotificationWillAuthenticateForPrintout);
    values = ValuesOf(seen[4]);
    EXPECT_EQ(Text(values, "caption"), "Sign in");
    ASSERT_TRUE(values.count("domains") && values.at("domains").array());
    // This refers into `values`, which therefore must not be assigned again while `domains` is in
    // use.
    const ValueArray& domains = *values.at("domains").array();
    ASSERT_EQ(domains.size(), 2u);
    EXPECT_EQ(*domains[0].text(), "CORP");
    EXPECT_EQ(*domains[1].text(), "LAB");

    // The plain log-in line spells "authentication" in lower case, so it does not contain the line
    // listed before it, and each can be expected exactly once.
    for (const char* line : {"CMT_PIN_REQUEST", "CMT_MESSAGE_BOX_SHORTID", "Client billing requested",
                             "Authentication requested for print", "Plain authentication requested for print"})
        EXPECT_EQ(daemon->countInLog(line), 1u) << line;
    EXPECT_EQ(daemon->countInLog("Could not verify session"), 0u);
}

// The steps share one session and build on each other: the first shows the only notification, and
// the count must still be 1 after each later step that checks it.
TEST_F(ClientMessages, BillingDialogNeedsBothAnswersButNotAnActiveFlag)
{
    startAll();
    BillingActiveAnswer inactive;
    // The server reports billing as inactive, yet the dialog is still expected. The distinct
    // caption proves that it was built from this test's answer.
    inactive.active = 0;
    server->setAnswer(kCmdBillingActive, inactive);
    server->setAnswer(kCmdBillingCaption, BillingCaption(L"Inactive but shown"));
    queueClientMessages(*server, kToken, {Message(4, L"", L"")});
    ASSERT_EQ(pushMessageRequest(*server, MenuBarApplication::session()), 0);
    ASSERT_TRUE(e2e::WaitUntil([&] { return !app->notifications().empty(); }, 20s));
    EXPECT_EQ(Text(ValuesOf(app->notifications()[0]), "Caption"), "Inactive but shown");

    // The caption question fails: nothing is shown.
    server->setAnswer(kCmdBillingCaption, droppingAnswer<BillingCaptionAnswer>());
    queueClientMessages(*server, kToken, {Message(4, L"", L"")});
    ASSERT_EQ(pushMessageRequest(*server, MenuBarApplication::session()), 0);
    // The index counts from 0, so 1 is the second caption question; the first step already caused
    // number 0. Waiting for it proves that the daemon did ask before the missing dialog is
    // checked.
    ASSERT_TRUE(server->waitForArrival(kCmdBillingCaption, 1, 20s));
    settlePushes();
    EXPECT_EQ(app->notifications().size(), 1u);

    // A session that no client holds a token for makes no fetch.
    const std::size_t fetches = ArrivalsOf<ClientMessagesArrival>(*server, kCmdClientMessages).size();
    // The push itself is still accepted with 0; only the unchanged number of fetches shows that
    // the session was unknown.
    ASSERT_EQ(pushMessageRequest(*server, MenuBarApplication::session() + 1), 0);
    settlePushes();
    EXPECT_EQ(ArrivalsOf<ClientMessagesArrival>(*server, kCmdClientMessages).size(), fetches);

    // Only the configured server may say that messages wait.
    queueClientMessages(*server, kToken, {Message(2, L"From", L"elsewhere")});
    {
        e2e::SourceAddressRelay relay("127.0.0.2", e2e::kListenerPort);
        server->setWorkstation("127.0.0.1", relay.port());
        pushMessageRequest(*server, MenuBarApplication::session());
        EXPECT_TRUE(daemon->waitForLog("Dropping push 26 from 127.0.0.2: not the configured server."));
        // The server is pointed back at the daemon's own port before the relay goes out of scope.
        server->setWorkstation("127.0.0.1", e2e::kListenerPort);
    }
    settlePushes();
    // `fetches` still dates from before the unknown-session push, so this covers both refused
    // pushes.
    EXPECT_EQ(ArrivalsOf<ClientMessagesArrival>(*server, kCmdClientMessages).size(), fetches);
    EXPECT_EQ(app->notifications().size(), 1u);
}

// In this process no client is connected at all: the message's session cannot be
// verified, so every application is told to reconnect; the message is still handled.
TEST(ClientMessageSession, AnUnknownSessionIsLoggedAndApplicationsAreToldToReconnect)
{
    InitializeLog("client_messages_test", LOG_DEBUG);
    testutil::LoopThread thread;
    platform::RunLoop* loop = &thread.loop();
    // Atomic because the loop thread counts while the test thread reads.
    std::atomic<int> restarts{0};
    std::unique_ptr<platform::SystemNotify::Observation> observation;
    loop->post([&] {
        observation = platform::SystemNotify::observe(kDaemonRestartNotification, *loop, [&] { ++restarts; });
    });

    testutil::StderrCapture capture;
    trans::ClientMessage message = Message(9, L"c", L"t");
    // Wait until the observation stands before posting.
    ASSERT_TRUE(e2e::WaitUntil([&] {
        bool ready = false;
        // The pointer is read on the loop thread, which also assigns it, so the two accesses
        // cannot race.
        loop->invokeAndWait([&] { ready = observation != nullptr; });
        return ready;
    }, 10s));
    DidRecieveClientMessage(message, nullptr, "token", 4242);
    const std::string log = capture.finish();
    EXPECT_NE(log.find("Could not verify session, 4242"), std::string::npos) << log;
    EXPECT_NE(log.find("PELLORA_CLIENT_MESSAGEREQUEST: 9"), std::string::npos) << log;
    EXPECT_TRUE(e2e::WaitUntil([&] { return restarts.load() >= 1; }, 10s));

    // The observation is released on its own loop thread, and before stop(), since a stopped loop
    // would no longer run this call.
    loop->invokeAndWait([&] { observation.reset(); });
    thread.stop();
}

} // namespace
} // namespace sessiontest
