// The daemon's pushes reaching the program as notifications, the test-messages hook and
// the URL opener; pushes that break the rules end the listener connection.
#include "Common/Client/ClientHooks.h"
#include "Common/Client/PelloraDaemonProxy.h"

#include "tests/support/testutil/StderrCapture.h"
#include "Common/PacketText.h"
#include "tests/client/PacketFields.h"
#include "Common/LocalPackets.h"
#include "Common/PlistValue.h"
#include "tests/support/fakedaemon/FakeDaemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using clienttest::RunLoopUntil;
using testsupport::FakeDaemon;
using testutil::StderrCapture;

namespace {

// Checks the way from a daemon push to its effect in the program. The fake daemon writes packets
// to the proxy's listener connection, the proxy handles them while the test runs the loop, and the
// results reach a notification observer, the test-messages hook or the URL opener. Well-formed
// pushes are compared with the notifications they must produce, and malformed ones must end the
// listener without posting. The last tests cover the proxy's signal set-up and the notification
// center on its own.
template <class Record>
Record NewPush(std::uint32_t type)
{
    // Zeroed first, so text fields a test does not set read as empty strings.
    Record record {};
    // The last argument is false because these pushes carry no request id. The size is that of the
    // whole record, which the proxy compares with the size it expects for most fixed records.
    InitPacketHeader(&record.fHeader, type, sizeof record, false);
    return record;
}

class ProxyPushTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The empty name subscribes to every notification. This comes before connecting, so that
        // nothing posted from then on is missed.
        center.addObserver("", [this](const Notification& n) { seen.push_back(n); });
        ASSERT_EQ(proxy.connectToDaemon(), 0);
        // A push sent before the daemon knows the listener would reach nobody.
        ASSERT_TRUE(daemon.waitForListeners(1));
    }

    void TearDown() override
    {
        // The hook and the opener outlive a single test, while the lambdas installed below capture
        // that test's locals by reference. Left in place, they would refer to variables that no
        // longer exist.
        SetTestMessagesHook(nullptr);
        SetURLOpener(nullptr);
    }

    // Runs the loop until `count` notifications were posted.
    bool runUntilSeen(std::size_t count)
    {
        return RunLoopUntil(*loop, [&] { return seen.size() >= count; });
    }

    // Runs the loop until the daemon sees the listener connection end.
    bool runUntilListenerEnds()
    {
        // A connected proxy holds two connections, one for requests and one for listening. One
        // left open means that the listener ended and the request connection survived.
        return RunLoopUntil(*loop, [&] { return daemon.openCount() == 1; });
    }

    FakeDaemon daemon;
    std::unique_ptr<platform::RunLoop> loop = platform::CreateAsioRunLoop();
    NotificationCenter center;
    // Declared after the loop and the center because it is built from both, and members are
    // destroyed in reverse order, so it goes before them.
    PelloraDaemonProxy proxy {*loop, center};
    std::vector<Notification> seen;
};

// A pushed packet's bytes.
template <class Record>
std::vector<std::uint8_t> Bytes(const Record& record)
{
    // Copies the record's memory as it stands, so the number of bytes equals the size NewPush
    // wrote into the header.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    return {bytes, bytes + sizeof record};
}

// One notification a push must post.
struct Posted {
    std::string name;
    std::optional<PlistValue> object;         // none: posted without one
    std::optional<ValueDictionary> userInfo;  // none: posted without one
};

using Packets = std::vector<std::vector<std::uint8_t>>;

// Pushes sent in order and the notifications they must post, in the same order.
struct PushCase {
    const char* name;
    // A plain function pointer, so packets are built when the test runs and not when the suite is
    // registered. Only lambdas without captures convert to it.
    Packets (*packets)();
    std::vector<Posted> posted;
};

void PrintTo(const PushCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProxyPush : public ProxyPushTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(ProxyPush, PostsItsNotifications)
{
    const PushCase& c = GetParam();
    // All packets are queued before the loop runs. The 1 means that the push went to the one
    // listener.
    for (const std::vector<std::uint8_t>& packet : c.packets())
        ASSERT_EQ(daemon.push(packet.data(), packet.size()), 1);
    // Must stop the test on failure, because the loop below indexes seen up to the expected count.
    ASSERT_TRUE(runUntilSeen(c.posted.size()));
    for (std::size_t i = 0; i < c.posted.size(); ++i) {
        SCOPED_TRACE("notification " + std::to_string(i));
        const Posted& expected = c.posted[i];
        const Notification& n = seen[i];
        EXPECT_EQ(n.name, expected.name);
        if (expected.object) {
            // Stops before the dereference below if the notification was posted without an object.
            ASSERT_TRUE(n.object);
            EXPECT_EQ(*n.object, *expected.object);
        } else {
            EXPECT_FALSE(n.object);
        }
        if (expected.userInfo) {
            ASSERT_TRUE(n.userInfo);
            EXPECT_EQ(*n.userInfo, *expected.userInfo);
        } else {
            EXPECT_FALSE(n.userInfo);
        }
    }
}

// Each case fills packet records and lists the notifications expected from them, down to the exact
// dictionary keys. A case with two packets also fixes the order in which their notifications
// appear.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ProxyPush,
    ::testing::Values(
        PushCase {"ShoutBecomesDisplayPelloraNotification",
                  [] {
                      auto shout = NewPush<PacketShout>(kPacketTypeShout);
                      CopyPacketText(shout.fCaption, "Warning");
                      CopyPacketText(shout.fText, "Paper jam");
                      return Packets {Bytes(shout)};
                  },
                  {{"DisplayPelloraNotification", std::nullopt,
                    ValueDictionary {{"caption", "Warning"}, {"body", "Paper jam"}}}}},
        PushCase {"MessageBoxCarriesItsFields",
                  [] {
                      auto box = NewPush<PacketMessageBox>(kPacketTypeMessageBox);
                      CopyPacketText(box.fCaption, "Warning");
                      CopyPacketText(box.fText, "Paper jam");
                      CopyPacketText(box.fMessageID, "msg-17");
                      box.fBoxType = 3;
                      // The integer flag has to arrive as a boolean in the dictionary, while the
                      // box type above stays a number.
                      box.fAnswerRequired = 1;
                      return Packets {Bytes(box)};
                  },
                  {{"DisplayMessageBoxNotification", std::nullopt,
                    ValueDictionary {{"title", "Warning"},
                                     {"body", "Paper jam"},
                                     {"messageId", "msg-17"},
                                     {"type", 3},
                                     {"answerRequired", true}}}}},
        PushCase {"InstalledDriverBecomesItsNotification",
                  [] {
                      auto installed =
                          NewPush<PacketShoutDidInstallPrinterDriver>(kPacketTypeShoutDidInstallPrinterDriver);
                      CopyPacketText(installed.fQueueID, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
                      // The two bytes C3 A4 are one UTF-8 character and must come through
                      // unchanged.
                      CopyPacketText(installed.fPrinterName, "Etage 2 \xC3\xA4");
                      CopyPacketText(installed.fPPDPath, "/var/pellora/ppd/a.ppd");
                      CopyPacketText(installed.fDriverID, "D-1");
                      // Filled in although no key for it is expected. The dictionaries are
                      // compared as a whole, so passing the model on would fail the case.
                      CopyPacketText(installed.fModel, "ignored");
                      installed.fStatus = 4;
                      return Packets {Bytes(installed)};
                  },
                  {{"PelloraNotificationDidInstallPrinterDriver", std::nullopt,
                    ValueDictionary {{"printerId", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                                     {"printerName", "Etage 2 \xC3\xA4"},
                                     {"ppdFilePath", "/var/pellora/ppd/a.ppd"},
                                     {"driverId", "D-1"},
                                     {"status", 4}}}}},
        PushCase {"RemovedQueueIsANotificationTextOfAnySize",
                  [] {
                      auto removed =
                          NewPush<PacketShoutDidUninstallPrinterDriver>(kPacketTypeShoutDidUninstallPrinterDriver);
                      CopyPacketText(removed.fPrinterName, "Floor 2");
                      // A shorter packet whose name runs to its end without a NUL.
                      std::vector<std::uint8_t> shortOne(16 + 5);
                      PacketHeader header;
                      // The header claims 16 + 5 = 21 bytes, far fewer than the full record. The
                      // name's length therefore has to come from the packet size, giving the five
                      // characters of "Lab 1".
                      InitPacketHeader(&header, kPacketTypeShoutDidUninstallPrinterDriver, 16 + 5, false);
                      std::memcpy(shortOne.data(), &header, sizeof header);
                      std::memcpy(shortOne.data() + 16, "Lab 1", 5);
                      return Packets {Bytes(removed), shortOne};
                  },
                  {{"DisplayPelloraNotification", PlistValue("Queue Floor 2 has been removed."), std::nullopt},
                   {"DisplayPelloraNotification", PlistValue("Queue Lab 1 has been removed."), std::nullopt}}},
        PushCase {"PrintoutLoginPromptsCarryTheirDictionaries",
                  [] {
                      auto plain = NewPush<PacketTellAuthenticateForPrintout>(kPacketTypeTellAuthenticateForPrintout);
                      CopyPacketText(plain.fCaption, "Log in");
                      CopyPacketText(plain.fText, "Your job waits");
                      // The list is split at the semicolons, and the one at the end adds no empty
                      // entry: the result is CORP and LAB.
                      CopyPacketText(plain.fDomains, "CORP;LAB;");
                      // Both prompts are posted under the same name. Observers tell them apart by
                      // their keys: this one has service and realm, the plain one has domains.
                      auto kerberos = NewPush<PacketTellAuthenticateKerberosForPrintout>(
                          kPacketTypeTellAuthenticateKerberosForPrintout);
                      CopyPacketText(kerberos.fCaption, "Kerberos");
                      CopyPacketText(kerberos.fText, "Ticket needed");
                      CopyPacketText(kerberos.fRealm, "PELLORA.TEST");
                      CopyPacketText(kerberos.fService, "pellora/server");
                      return Packets {Bytes(plain), Bytes(kerberos)};
                  },
                  {{"PelloraNotificationWillAuthenticateForPrintout",
                    PlistValue(ValueDictionary {{"domains", ValueArray {"CORP", "LAB"}},
                                                {"caption", "Log in"},
                                                {"text", "Your job waits"}}),
                    std::nullopt},
                   {"PelloraNotificationWillAuthenticateForPrintout",
                    PlistValue(ValueDictionary {{"service", "pellora/server"},
                                                {"realm", "PELLORA.TEST"},
                                                {"caption", "Kerberos"},
                                                {"text", "Ticket needed"}}),
                    std::nullopt}}},
        PushCase {"BillingDialogBecomesItsNotification",
                  [] {
                      auto dialog = NewPush<PacketClientBillingDialog>(kPacketTypeClientBillingDialog);
                      CopyPacketText(dialog.fCaption, "Choose a code");
                      CopyPacketText(dialog.fCodeText, "Code");
                      CopyPacketText(dialog.fResultText, "none yet");
                      // The ticket id ends up in the user info together with the texts. The object
                      // is a fixed string that does not depend on the packet.
                      CopyPacketText(dialog.fTicketID, "CB-9");
                      return Packets {Bytes(dialog)};
                  },
                  {{"DisplayClientBillingNotification", PlistValue("Got CB request"),
                    ValueDictionary {{"clientBillingTicketId", "CB-9"},
                                     {"Caption", "Choose a code"},
                                     {"CodeText", "Code"},
                                     {"ResultText", "none yet"}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Push 25 carries a request id and any size; the hook runs and the listener goes on.
TEST_F(ProxyPushTest, TestMessagesRunTheHook)
{
    int hookRuns = 0;
    SetTestMessagesHook([&] { ++hookRuns; });
    PacketHeader test;
    InitPacketHeader(&test, kPacketTypeTestMessages, kPacketTestMessagesSize, true);
    daemon.push(test);
    // The hook posts no notification to wait for, so a shout follows it. Packets are handled in
    // order, so once the shout is seen the test message has been dealt with.
    auto shout = NewPush<PacketShout>(kPacketTypeShout);
    daemon.push(shout);
    ASSERT_TRUE(runUntilSeen(1));
    EXPECT_EQ(hookRuns, 1);
    // Both connections are still open, so the test message did not count as a bad push.
    EXPECT_EQ(daemon.openCount(), 2u);
}

TEST_F(ProxyPushTest, WebPagesOpenWithASchemeInFront)
{
    std::vector<std::string> opened;
    SetURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return 0;
    });
    for (const char* url : {"intranet/page", "https://print.example.org/x", "http://a/b"}) {
        auto page = NewPush<PacketOpenWebPage>(kPacketOpenWebPage);
        CopyPacketText(page.fURL, url);
        daemon.push(page);
    }
    // Waits on the opener's own list, because that is where this push has its effect.
    ASSERT_TRUE(RunLoopUntil(*loop, [&] { return opened.size() >= 3; }));
    EXPECT_THAT(opened, ::testing::ElementsAre("http://intranet/page", "https://print.example.org/x", "http://a/b"));
}

// The default opener hands the URL to xdg-open as its one argument; nothing that could
// pass for an option gets there.
TEST(URLOpener, DefaultRefusesOptionLikeURLs)
{
    EXPECT_EQ(OpenURLWithXdgOpen("--manual"), EINVAL);
    EXPECT_EQ(OpenURLWithXdgOpen(""), EINVAL);
}

// Type, size and id go into the header as they are, and expected is the exact text on standard
// error.
struct BadPush {
    const char* name;
    std::uint32_t type;
    std::uint32_t size;
    std::uint32_t id;
    std::string expected;
};

void PrintTo(const BadPush& c, std::ostream* os)
{
    *os << c.name;
}

class ProxyBadPush : public ProxyPushTest, public ::testing::WithParamInterface<BadPush> {};

TEST_P(ProxyBadPush, EndsTheListenerWithoutANotification)
{
    const BadPush& c = GetParam();
    // The full claimed size is sent with a zeroed body, so the refusal is about the header and not
    // about missing bytes. The size must be at least 16 to hold that header.
    std::vector<std::uint8_t> bytes(c.size, 0);
    const PacketHeader header {kPacketMagic, c.type, c.id, c.size};
    std::memcpy(bytes.data(), &header, sizeof header);
    StderrCapture capture;
    daemon.push(bytes.data(), bytes.size());
    // Waits for the connection to end, since a refused push gives no notification to wait for.
    EXPECT_TRUE(runUntilListenerEnds());
    EXPECT_EQ(capture.finish(), c.expected);
    EXPECT_TRUE(seen.empty());
}

// The number in brackets is whichever value was refused. A shout of 8000 bytes reports 8000, while
// one with the accepted size of 8208 and id 5 reports the 5. The texts are compared literally,
// including the kind of packet they name.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProxyBadPush,
    ::testing::Values(
        BadPush {"ShoutWrongSize", 3, 8000, 0, "GotPacket: Server sent us a Shout with the wrong size (8000).\n"},
        BadPush {"ShoutWithId", 3, 8208, 5, "GotPacket: Server sent us a Shout with the wrong size (5).\n"},
        BadPush {"MessageBoxWrongSize", 5, 12316, 0,
                 "GotPacket: Server sent us a Message box with the wrong size (12316).\n"},
        BadPush {"InstalledWrongSize", 16, 6000, 0,
                 "GotPacket: Server sent us a PacketTypeShoutDidInstallPrinterDriver with the wrong size (6000).\n"},
        BadPush {"PlainPromptWithId", 22, 3088, 9,
                 "GotPacket: Server sent us a kPacketTypeTellAuthenticateForPrintout with the wrong size (9).\n"},
        BadPush {"KerberosPromptWrongSize", 23, 4000, 0,
                 "GotPacket: Server sent us a PacketTellAuthenticateKerberosForPrintout with the wrong size (4000).\n"},
        BadPush {"WebPageWrongSize", 26, 1044, 0,
                 "GotPacket: Server sent us a kPacketOpenWebPage with the wrong size (1044).\n"},
        BadPush {"BillingWithId", 32, 4112, 1, "GotPacket: Server sent us a Shout with the wrong size (1).\n"},
        // Not a push at all: refused as unexpected (logged, nothing on standard error).
        BadPush {"Reply", 1, 20, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyPushTest, DaemonClosingTheListenerStopsTheRunLoop)
{
    // The loop is run directly afterwards because its stopping is the result under test.
    // RunLoopUntil would return after its timeout even if nobody stopped the loop.
    daemon.closeListeners();
    loop->run();  // returns only because the proxy stops it
    EXPECT_TRUE(loop->stopped());
    EXPECT_TRUE(seen.empty());
}

TEST(ProxyClassSetUp, IgnoresSigpipeAndLetsSigintStopTheLoop)
{
    auto loop = platform::CreateAsioRunLoop();
    ASSERT_EQ(PelloraDaemonProxy::initialize(*loop), 0);
    // A second call must succeed as well, so set-up may be repeated in one process.
    EXPECT_EQ(PelloraDaemonProxy::initialize(*loop), 0);
    struct sigaction action {};
    // With a null new action, sigaction only reports the current handler and changes nothing.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_IGN);

    StderrCapture capture;
    // Raised before the loop runs, so the signal has to be kept until the loop can handle it. With
    // the default action it would end the test process here.
    raise(SIGINT);
    loop->run();  // stopped by the routed SIGINT
    EXPECT_EQ(capture.finish(), "\n");
}

TEST(NotificationCenterTest, ObserversByNameInOrderAndRemovable)
{
    NotificationCenter center;
    std::vector<std::string> calls;
    const auto first = center.addObserver("A", [&](const Notification&) { calls.push_back("first"); });
    // Reads the object without checking it, so "A" must always be posted with a text in this test.
    center.addObserver("A", [&](const Notification& n) { calls.push_back("second:" + *n.object->text()); });
    center.addObserver("", [&](const Notification& n) { calls.push_back("all:" + n.name); });
    center.addObserver("B", [&](const Notification&) { calls.push_back("b"); });

    center.post("A", PlistValue("x"));
    // Named observers and the one for all names are called in the order they were added. The
    // observer of "B" is not called.
    EXPECT_THAT(calls, ::testing::ElementsAre("first", "second:x", "all:A"));
    calls.clear();
    center.removeObserver(first);
    center.post("A", PlistValue("y"));
    EXPECT_THAT(calls, ::testing::ElementsAre("second:y", "all:A"));
}

// Observers may post and unregister from inside a notification.
TEST(NotificationCenterTest, ObserversMayPostAndRemoveWhileCalled)
{
    NotificationCenter center;
    int inner = 0;
    // Declared ahead of the lambda, which needs the id that addObserver returns only after the
    // lambda has been handed over.
    NotificationCenter::ObserverId self = 0;
    self = center.addObserver("outer", [&](const Notification&) {
        // The observer removes itself while it is running and then still uses its captures. The
        // center must therefore keep the callable alive until the call returns.
        center.removeObserver(self);
        center.post("inner");
    });
    center.addObserver("inner", [&](const Notification&) { ++inner; });
    center.post("outer");
    // The first post removed the outer observer, so this one reaches nobody and the inner count
    // stays at 1.
    center.post("outer");
    EXPECT_EQ(inner, 1);
}

} // namespace
