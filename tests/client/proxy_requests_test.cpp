// Every request of the proxy as the daemon receives it: type, size, request id and
// each field at its wire offset; then the state rules and the returned values.
#include "Common/Client/DataReplyParser.h"
#include "Common/Client/PelloraDaemonProxy.h"

#include "Common/PlistValue.h"
#include "Common/SystemInfo.h"
#include "tests/client/PacketFields.h"
#include "Common/LocalPackets.h"
#include "tests/support/fakedaemon/FakeDaemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

using clienttest::TextAt;
using clienttest::ValueAt;
using clienttest::WideAt;
using testsupport::FakeDaemon;
using testsupport::RecordedPacket;

namespace {

// Drives a PelloraDaemonProxy against a FakeDaemon and compares what the proxy sends, returns and
// reports as its state. After connect() the proxy holds two connections, and lastRequest() and
// requestCount() look only at connection 0, so listener traffic does not disturb them. Rows of
// RequestCase feed one parameterised test, which makes the call, fetches the recorded packet and
// runs the row's own field checks. The later fixture tests prepare the daemon's answers before the
// call that triggers them, then check results and state. Two tests work without the fixture: one
// needs the daemon to be absent, the other uses only static functions of the proxy.
class ProxyTest : public ::testing::Test {
protected:
    // ASSERT macros need a function returning void, so this helper cannot hand back the result. A
    // failed ASSERT leaves only connect(), not the test that called it.
    void connect()
    {
        ASSERT_EQ(proxy.connectToDaemon(), 0);
        ASSERT_EQ(proxy.state(), PelloraDaemonProxy::kConnectedToDaemon);
    }

    // The last request on the command connection (opened first, so connection 0).
    RecordedPacket lastRequest() const
    {
        // Works on one snapshot of the recorded packets, so both iterators belong to the same
        // container; the match is returned by value and outlives it.
        const auto all = daemon.packets();
        // Walks from the newest packet back, because connection 0 may already carry older requests
        // and packets of other connections can lie in between.
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->connection == 0)
                return *it;
        }
        // An ASSERT cannot be used in a function that returns a value; GoogleTest reports an
        // escaped exception as a failure of the test.
        throw std::runtime_error("no request");
    }

    // Counts what reached the command connection, so that a test can show that a call sent nothing
    // by comparing the number before and after.
    std::size_t requestCount() const
    {
        std::size_t count = 0;
        for (const RecordedPacket& packet : daemon.packets())
            count += packet.connection == 0 ? 1 : 0;
        return count;
    }

    // The order of the members matters: they are destroyed in reverse, so the proxy goes first,
    // while the loop and the center it was given, and the daemon it talks to, still exist.
    FakeDaemon daemon;
    std::unique_ptr<platform::RunLoop> loop = platform::CreateAsioRunLoop();
    NotificationCenter center;
    PelloraDaemonProxy proxy {*loop, center};
};

// One row of the table. The initialisers below are positional, so the order of the fields is part
// of the format.
struct RequestCase {
    const char* name;
    std::function<void(PelloraDaemonProxy&)> call;
    std::uint32_t type;
    // The whole packet in bytes, including the 16 bytes before the first field.
    std::uint32_t size;
    // Gets the complete packet, header included, so offsets in the checks count from the start of
    // the packet and not from its body.
    std::function<void(const std::vector<std::uint8_t>&)> check;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// RequestCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.name;
}

// ProxyTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ProxyRequestBytes : public ProxyTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ProxyRequestBytes, FieldsAtTheirOffsets)
{
    connect();
    const RequestCase& c = GetParam();
    // Nothing waits between the call and lastRequest(), so the test relies on the daemon having
    // recorded the packet by the time the call returns.
    c.call(proxy);
    const RecordedPacket request = lastRequest();
    EXPECT_EQ(request.header().fMagic, kPacketMagic);
    // The table holds types as plain numbers, not kPacketType constants, so a changed constant
    // shows up here as a failure.
    EXPECT_EQ(request.type(), c.type);
    EXPECT_EQ(request.size(), c.size);
    // Checked besides size(), so that both the reported size and the number of bytes received must
    // match the row.
    EXPECT_EQ(request.bytes.size(), c.size);
    EXPECT_NE(request.id(), 0u) << "every request carries a fresh id";
    c.check(request.bytes);
}

// Being at namespace scope it can be used by lambdas without a capture, both as input and as the
// expected bytes. It contains a zero byte, so its length of 6 cannot be found from the content.
const std::vector<std::uint8_t> kApReq {0x6E, 0x82, 0x01, 0x00, 0xA0, 0x03};

// Offsets in the rows follow from the field lengths: the first field starts at 16, a text field
// takes one byte per character and a wide field four. A wide field of 128 at 16 therefore ends at
// 16 + 128 * 4 = 528. Row names become part of the test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyRequestBytes,
    ::testing::Values(
        RequestCase {"WriteConfiguration",
                     [](auto& p) { p.writeConfiguration("print.example.org", 5000, 5001); }, 8, 160,
                     [](const auto& b) {
                         EXPECT_EQ(TextAt(b, 16, 128), "print.example.org");
                         // The text field ends at 16 + 128 = 144; two 64-bit values follow, which
                         // gives 144 + 8 + 8 = 160, the size of the row.
                         EXPECT_EQ(ValueAt<std::uint64_t>(b, 144), 5000u);
                         EXPECT_EQ(ValueAt<std::uint64_t>(b, 152), 5001u);
                     }},
        RequestCase {"Connect",
                     [](auto& p) { p.connectToPellora("j\xC3\xBCrgen", "CORP", "de", 3); }, 9, 1688,
                     [](const auto& b) {
                         // The order on the wire is not that of the arguments: the second argument
                         // comes first.
                         EXPECT_EQ(WideAt(b, 16, 128), L"CORP");
                         // The proxy converts UTF-8 to wide characters: the two bytes C3 BC become
                         // the single character U+00FC. The field holds 256 characters, so the
                         // next one starts at 528 + 1024 = 1552.
                         EXPECT_EQ(WideAt(b, 528, 256), L"j\u00FCrgen");
                         EXPECT_EQ(TextAt(b, 1552, 128), "de");
                         // Not an argument of the call: the proxy adds the session id itself.
                         EXPECT_EQ(ValueAt<std::uint32_t>(b, 1680), SessionId());
                         EXPECT_EQ(ValueAt<std::uint32_t>(b, 1684), 3u);
                     }},
        RequestCase {"Authenticate",
                     [](auto& p) { p.authenticate("alice", "CORP", "s3cret"); }, 18, 1556,
                     [](const auto& b) {
                         EXPECT_EQ(WideAt(b, 16, 128), L"CORP");
                         EXPECT_EQ(WideAt(b, 528, 128), L"alice");
                         // The third wide field ends at 1040 + 512 = 1552; the last four bytes of
                         // the 1556 are not checked here.
                         EXPECT_EQ(WideAt(b, 1040, 128), L"s3cret");
                     }},
        RequestCase {"Response",
                     [](auto& p) { p.response("bob", "LAB", "pw"); }, 18, 1556,
                     [](const auto& b) {
                         // response() uses the same packet type, size and layout as
                         // authenticate(), again with the second argument in front.
                         EXPECT_EQ(WideAt(b, 16, 128), L"LAB");
                         EXPECT_EQ(WideAt(b, 528, 128), L"bob");
                         EXPECT_EQ(WideAt(b, 1040, 128), L"pw");
                     }},
        RequestCase {"AuthenticateKerberos",
                     [](auto& p) { p.authenticateKerberos(std::span<const std::uint8_t>(kApReq), 0); }, 19, 4124,
                     [](const auto& b) {
                         // Compared as raw bytes, since the data may contain zeros. The buffer has
                         // 4096 bytes, so the length always sits at 16 + 4096 = 4112, however
                         // short the data is.
                         EXPECT_TRUE(std::equal(kApReq.begin(), kApReq.end(), b.begin() + 16));
                         EXPECT_EQ(ValueAt<std::uint32_t>(b, 4112), kApReq.size());
                         EXPECT_EQ(ValueAt<std::uint32_t>(b, 4116), 0u);
                     }},
        RequestCase {"AuthenticateKerberosWithoutData",
                     [](auto& p) { p.authenticateKerberos(std::nullopt, 2); }, 19, 4124,
                     [](const auto& b) {
                         // Without data the length is 0, while the second argument still travels
                         // at its usual offset.
                         EXPECT_EQ(ValueAt<std::uint32_t>(b, 4112), 0u);
                         EXPECT_EQ(ValueAt<std::uint32_t>(b, 4116), 2u);
                     }},
        RequestCase {"Logout", [](auto& p) { p.logoutFromPellora(); }, 28, 16, [](const auto&) {}},
        RequestCase {"MessageResponse",
                     [](auto& p) { EXPECT_TRUE(p.sendMessageResponse("msg-17", 2, true)); }, 6, 4120,
                     [](const auto& b) {
                         EXPECT_EQ(TextAt(b, 16, 4096), "msg-17");
                         EXPECT_EQ(ValueAt<std::int32_t>(b, 4112), 2);
                         // The flag takes one byte at 4116, yet the packet is 4120 bytes long, a
                         // multiple of four.
                         EXPECT_EQ(ValueAt<std::uint8_t>(b, 4116), 1);
                     }},
        RequestCase {"PrintRequest",
                     [](auto& p) {
                         EXPECT_TRUE(p.printRequest("Pellora-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
                                                    "R\xC3\xA9sum\xC3\xA9.pdf", "alice", "q-1", "d-9"));
                     },
                     20, 8592,
                     [](const auto& b) {
                         EXPECT_EQ(TextAt(b, 16, 128), "Pellora-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
                         // The 12 bytes of UTF-8 arrive as 10 wide characters. The field takes
                         // 1024 * 4 = 4096 bytes, so the next one starts at 144 + 4096 = 4240.
                         EXPECT_EQ(WideAt(b, 144, 1024), L"R\u00E9sum\u00E9.pdf");
                         EXPECT_EQ(TextAt(b, 4240, 128), "q-1");
                         EXPECT_EQ(TextAt(b, 4368, 128), "d-9");
                         // The third argument is the last field of the packet and, unlike the two
                         // ids before it, is wide.
                         EXPECT_EQ(WideAt(b, 4496, 1024), L"alice");
                     }},
        RequestCase {"PrintSpoolDone",
                     [](auto& p) {
                         p.printSpoolDone("Pellora-X", 123456, 7, 2, 1, 2, 1, "alice", "q-1", "d-9", "Doc");
                     },
                     21, 8616,
                     [](const auto& b) {
                         // The texts are in a different order from the call: the first argument is
                         // found only at 8336, while the numbers from 8592 on keep the order of
                         // the arguments.
                         EXPECT_EQ(TextAt(b, 16, 128), "q-1");
                         EXPECT_EQ(WideAt(b, 144, 1024), L"alice");
                         EXPECT_EQ(WideAt(b, 4240, 1024), L"Doc");
                         EXPECT_EQ(TextAt(b, 8336, 128), "Pellora-X");
                         EXPECT_EQ(TextAt(b, 8464, 128), "d-9");
                         EXPECT_EQ(ValueAt<std::uint32_t>(b, 8592), 123456u);
                         EXPECT_EQ(ValueAt<std::uint16_t>(b, 8596), 7);
                         // The 16-bit value before it ends at 8598; the 64-bit value starts at the
                         // next multiple of eight, 8600.
                         EXPECT_EQ(ValueAt<std::uint64_t>(b, 8600), 2u);
                         EXPECT_EQ(ValueAt<std::uint16_t>(b, 8608), 1);
                         EXPECT_EQ(ValueAt<std::uint16_t>(b, 8610), 2);
                         EXPECT_EQ(ValueAt<std::uint8_t>(b, 8612), 1);
                     }},
        RequestCase {"NOP", [](auto& p) { p.sendNOP(); }, 2, 16, [](const auto&) {}},
        RequestCase {"Search", [](auto& p) { EXPECT_TRUE(p.search("Floor 2")); }, 13, 528,
                     [](const auto& b) { EXPECT_EQ(WideAt(b, 16, 128), L"Floor 2"); }},
        RequestCase {"IsClientBillingEnabled", [](auto& p) { p.isClientBillingEnabled(); }, 35, 16,
                     [](const auto&) {}},
        RequestCase {"GetActiveClientBilling", [](auto& p) { EXPECT_TRUE(p.getActiveClientBilling()); }, 34, 16,
                     [](const auto&) {}},
        RequestCase {"SetBillingCode",
                     [](auto& p) { EXPECT_TRUE(p.attemptToSetBillingCode("C-42", "T-7", "2h", true)); }, 33, 3092,
                     [](const auto& b) {
                         EXPECT_EQ(TextAt(b, 16, 1024), "C-42");
                         EXPECT_EQ(TextAt(b, 1040, 1024), "T-7");
                         EXPECT_EQ(TextAt(b, 2064, 1024), "2h");
                         // Three fields of 1024 end at 16 + 3 * 1024 = 3088, where the flag takes
                         // one byte of the remaining four.
                         EXPECT_EQ(ValueAt<std::uint8_t>(b, 3088), 1);
                     }},
        RequestCase {"SearchBillingCode", [](auto& p) { EXPECT_TRUE(p.searchBillingCode("Proj")); }, 36, 1040,
                     [](const auto& b) { EXPECT_EQ(TextAt(b, 16, 1024), "Proj"); }},
        RequestCase {"UploadDriver",
                     [](auto& p) { p.uploadDriver("/tmp/drv.deb", "/tmp/m.ppd", "admin", std::string("1.2")); }, 10,
                     4112,
                     [](const auto& b) {
                         EXPECT_EQ(TextAt(b, 16, 1024), "/tmp/drv.deb");
                         EXPECT_EQ(TextAt(b, 1040, 1024), "/tmp/m.ppd");
                         EXPECT_EQ(TextAt(b, 2064, 1024), "admin");
                         EXPECT_EQ(TextAt(b, 3088, 1024), "1.2");
                     }},
        RequestCase {"UploadDriverList",
                     [](auto& p) {
                         // The overload taking a list of drivers sends its own packet type, 11
                         // instead of 10, with all drivers packed into one text field.
                         p.uploadDriver("/tmp/drv.deb",
                                        std::vector<ValueDictionary> {
                                            {{"manufacturer", "HP"}, {"model", "LaserJet"}, {"version", "1.0"}},
                                            {{"manufacturer", "Kyocera"}, {"model", "TASKalfa"}, {"version", "2.0"}},
                                        },
                                        "admin");
                     },
                     11, 67088,
                     [](const auto& b) {
                         EXPECT_EQ(TextAt(b, 16, 1024), "/tmp/drv.deb");
                         // 0x1E separates the values of one driver and 0x1F the drivers. The
                         // literal is split before the version because a hex escape takes every
                         // hex digit that follows, so the 1 of "1.0" would be read as part of it.
                         EXPECT_EQ(TextAt(b, 1040, 64000), "HP\x1ELaserJet\x1E" "1.0\x1FKyocera\x1ETASKalfa\x1E" "2.0");
                         EXPECT_EQ(TextAt(b, 65040, 2048), "admin");
                     }},
        RequestCase {"UploadConfiguration",
                     [](auto& p) {
                         p.uploadConfiguration("Office", "Floor2", "LaserJet", "admin", "CORP", "/tmp/c.plist",
                                               "k\xC3\xB6nig");
                     },
                     12, 10256,
                     [](const auto& b) {
                         // The first two arguments change places on the wire: the second is at 16,
                         // the first at 1040.
                         EXPECT_EQ(TextAt(b, 16, 1024), "Floor2");
                         EXPECT_EQ(TextAt(b, 1040, 1024), "Office");
                         EXPECT_EQ(TextAt(b, 2064, 1024), "LaserJet");
                         EXPECT_EQ(TextAt(b, 3088, 1024), "admin");
                         EXPECT_EQ(TextAt(b, 4112, 1024), "CORP");
                         EXPECT_EQ(TextAt(b, 5136, 1024), "/tmp/c.plist");
                         // The only wide field of this packet: 6160 + 1024 * 4 = 10256, the full
                         // size.
                         EXPECT_EQ(WideAt(b, 6160, 1024), L"k\u00F6nig");
                     }},
        RequestCase {"DownloadDriver", [](auto& p) { EXPECT_EQ(p.downloadDriver("q-1", "Floor 2", "LaserJet"), 0); },
                     15, 4112,
                     [](const auto& b) {
                         EXPECT_EQ(TextAt(b, 16, 1024), "Floor 2");
                         EXPECT_EQ(TextAt(b, 1040, 1024), "q-1");
                         EXPECT_EQ(TextAt(b, 2064, 1024), "LaserJet");
                         // The call has three texts but the packet four fields; the last one must
                         // arrive empty.
                         EXPECT_EQ(TextAt(b, 3088, 1024), "");
                     }},
        RequestCase {"OpenSelfService", [](auto& p) { p.openSelfService(); }, 24, 16, [](const auto&) {}},
        RequestCase {"TestMessages", [](auto& p) { p.sendTestMessageRequest(); }, 25, 16, [](const auto&) {}},
        RequestCase {"DebugInstall", [](auto& p) { EXPECT_TRUE(p.debugInstall("/tmp/drv.deb")); }, 30, 32784,
                     [](const auto& b) { EXPECT_EQ(TextAt(b, 16, 32768), "/tmp/drv.deb"); }},
        RequestCase {"DebugPrint", [](auto& p) { EXPECT_TRUE(p.debugPrint("/tmp/job.ps", "127.0.0.1", "9100", 1)); },
                     31, 98324,
                     [](const auto& b) {
                         EXPECT_EQ(TextAt(b, 16, 32768), "/tmp/job.ps");
                         EXPECT_EQ(TextAt(b, 32784, 32768), "127.0.0.1");
                         // The port travels as text in a field as large as the path's, so the
                         // number behind it starts at 16 + 3 * 32768 = 98320.
                         EXPECT_EQ(TextAt(b, 65552, 32768), "9100");
                         EXPECT_EQ(ValueAt<std::uint32_t>(b, 98320), 1u);
                     }},
        RequestCase {"Goodbye", [](auto& p) { p.goodbye(); }, 7, 48,
                     [](const auto& b) { EXPECT_EQ(TextAt(b, 16, 32), ""); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The listener connection announces the terminal session before anything else.
TEST_F(ProxyTest, ConnectOpensCommandAndListenerConnections)
{
    connect();
    EXPECT_EQ(daemon.acceptedCount(), 2u);
    const auto listens = daemon.packetsOfType(kPacketTypeListen);
    ASSERT_EQ(listens.size(), 1u);
    // The command connection is opened first and is number 0, which makes the listener number 1.
    EXPECT_EQ(listens[0].connection, 1);
    EXPECT_EQ(listens[0].size(), 20u);
    EXPECT_EQ(ValueAt<std::uint32_t>(listens[0].bytes, 16), SessionId());
    EXPECT_EQ(proxy.connectToDaemon(), 0);  // already connected: nothing new
    EXPECT_EQ(daemon.acceptedCount(), 2u);
}

TEST_F(ProxyTest, FailedConnectPostsTheIssueAndStaysDisconnected)
{
    // Must be set before connectToDaemon(), which sends the Listen request itself and returns the
    // result of the reply unchanged.
    daemon.answerResult(kPacketTypeListen, 5);
    std::vector<Notification> seen;
    center.addObserver(DisplayPelloraNotification, [&](const Notification& n) { seen.push_back(n); });
    EXPECT_EQ(proxy.connectToDaemon(), 5);
    EXPECT_EQ(proxy.state(), PelloraDaemonProxy::kNotConnected);
    ASSERT_EQ(seen.size(), 1u);
    // Checked with ASSERT because the next line dereferences both the object and its text.
    ASSERT_TRUE(seen[0].object && seen[0].object->text());
    EXPECT_EQ(*seen[0].object->text(), "Could not Connect to the Pellora Daemon");
    // The command connection was already open when Listen was refused, so it has to be closed as
    // well.
    EXPECT_TRUE(daemon.waitForAllClosed());
}

// Creates no FakeDaemon, so connecting fails with -1 and each call after it shows what the proxy
// does in state kNotConnected.
TEST(ProxyNoDaemon, ConnectGivesMinusOneAndTheStateZeroRulesHold)
{
    auto loop = platform::CreateAsioRunLoop();
    NotificationCenter center;
    PelloraDaemonProxy proxy(*loop, center);
    EXPECT_EQ(proxy.connectToDaemon(), -1);
    EXPECT_EQ(proxy.state(), PelloraDaemonProxy::kNotConnected);

    // A backend that cannot reach the daemon is told to go on.
    int rpcError = 0;
    EXPECT_TRUE(proxy.printRequest("Pellora-X", "Doc", "alice", "q", "d", &rpcError));
    // The true result alone would look like an accepted job; the error value tells the caller that
    // the daemon was never asked.
    EXPECT_EQ(rpcError, ENOTCONN);
    EXPECT_TRUE(proxy.isClientBillingEnabled());
    EXPECT_TRUE(proxy.sendMessageResponse("m", 1, true));
    // From here on, calls that need an answer of the daemon report failure: -1, false or an empty
    // result.
    EXPECT_EQ(proxy.downloadDriver("q", "p", "m"), -1);
    EXPECT_FALSE(proxy.debugInstall("/tmp/x"));
    EXPECT_FALSE(proxy.debugPrint("/tmp/x", "127.0.0.1", "9100", 0));
    EXPECT_FALSE(proxy.search("x"));
    EXPECT_FALSE(proxy.getActiveClientBilling());
    EXPECT_FALSE(proxy.attemptToSetBillingCode("c", "t", "v", false));
    EXPECT_FALSE(proxy.searchBillingCode("x"));
    // These three return nothing to check; the test requires only that they do not throw without a
    // connection.
    proxy.writeConfiguration("s", 1, 2);
    proxy.logoutFromPellora();
    proxy.sendNOP();

    // Requests sent in any state meet the missing connection.
    EXPECT_THROW(proxy.connectToPellora("u", "d", "", 1), std::runtime_error);
    // Unlike the calls above, these do not look at the state first, so the missing connection
    // surfaces as an exception the caller must handle.
    EXPECT_THROW(proxy.authenticate("u", "d", "p"), std::runtime_error);
    EXPECT_THROW(proxy.authenticateKerberos(std::nullopt, 2), std::runtime_error);
    EXPECT_THROW(proxy.goodbye(), std::runtime_error);
}

TEST_F(ProxyTest, StatesFollowConnectAndLogout)
{
    connect();
    // The negative result is returned to the caller, yet the state still moves to
    // kConnectedToServer: here the state follows the completed exchange, not the value in the
    // reply.
    daemon.answerResult(kPacketTypeConnect, -2);
    EXPECT_EQ(proxy.connectToPellora("alice", "CORP", "", 1), -2);
    EXPECT_EQ(proxy.state(), PelloraDaemonProxy::kConnectedToServer);
    proxy.logoutFromPellora();
    // Logging out goes back one step only; the daemon connection stays usable.
    EXPECT_EQ(proxy.state(), PelloraDaemonProxy::kConnectedToDaemon);
    proxy.setDisconnected();
    EXPECT_EQ(proxy.state(), PelloraDaemonProxy::kNotConnected);
}

TEST_F(ProxyTest, RepliesDecideTheResults)
{
    connect();
    daemon.answerResult(kPacketTypePrintRequest, 1);
    // Starts at -1 so that the 0 expected below shows that the proxy wrote it: the daemon was
    // reached and it was the reply that refused.
    int rpcError = -1;
    EXPECT_FALSE(proxy.printRequest("Pellora-X", "Doc", "alice", "q", "d", &rpcError));
    EXPECT_EQ(rpcError, 0);
    daemon.answerResult(kPacketTypeIsClientBillingEnabled, 0);
    EXPECT_FALSE(proxy.isClientBillingEnabled());
    // A later answer for the same packet type replaces the earlier one, so one connection can
    // serve both cases.
    daemon.answerResult(kPacketTypeIsClientBillingEnabled, 1);
    EXPECT_TRUE(proxy.isClientBillingEnabled());
    daemon.answerResult(kPacketTypeDebugPrint, 4);
    EXPECT_FALSE(proxy.debugPrint("/tmp/x", "127.0.0.1", "9100", 0));
    // downloadDriver() and authenticate() hand the number through, whereas the calls above turn it
    // into true or false.
    daemon.answerResult(kPacketTypeDownloadDriver, 3);
    EXPECT_EQ(proxy.downloadDriver("q", "p", "m"), 3);
    daemon.answerResult(kPacketTypeAuthenticate, 9);
    EXPECT_EQ(proxy.authenticate("u", "d", "p"), 9);
}

TEST_F(ProxyTest, SearchSendsAtMost127Characters)
{
    connect();
    const std::string query(200, 'q');
    ASSERT_TRUE(proxy.search(query));
    const RecordedPacket request = lastRequest();
    // The field has room for 128 wide characters and the last is kept for the terminator, so 200
    // characters are cut to 127 and the search is still sent.
    EXPECT_EQ(WideAt(request.bytes, 16, 128), std::wstring(127, L'q'));
}

TEST_F(ProxyTest, DataRepliesParseAsPropertyLists)
{
    connect();
    daemon.answerData(kPacketTypeGetActiveClientBilling,
                      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<plist version=\"1.0\">\n<dict>\n"
                      "<key>Caption</key>\n<string>Pick a code</string>\n<key>CodeText</key>\n<string>Code</string>\n"
                      "<key>ResultText</key>\n<string></string>\n</dict>\n</plist>");
    const auto data = proxy.getActiveClientBilling();
    ASSERT_TRUE(data);
    // The size is fixed and has nothing to do with the length of the short XML reply, so
    // DataReplyValue() has to cope with the bytes behind the text.
    EXPECT_EQ(data->size(), 327675u);
    const auto value = DataReplyValue(*data);
    ASSERT_TRUE(value && value->dictionary());
    EXPECT_EQ(DictionaryText(*value->dictionary(), "Caption"), "Pick a code");

    // No answer was prepared for this type; the data that comes back must still parse, as an array
    // without entries.
    const auto found = proxy.search("");
    ASSERT_TRUE(found);
    const auto array = DataReplyValue(*found);
    ASSERT_TRUE(array && array->array());
    EXPECT_TRUE(array->array()->empty());

    daemon.answerData(kPacketTypeSearchBillingCode, "<plist/>");
    // In contrast to getActiveClientBilling(), the text comes back at exactly its own length,
    // without the fill.
    EXPECT_EQ(proxy.searchBillingCode("x"), "<plist/>");
}

// A plain reply where a data reply was expected: the data holds no bytes of the
// long reply before it.
TEST_F(ProxyTest, ShortReplyToADataRequestLeavesNoStaleBytes)
{
    connect();
    // Long enough to leave a visible trace in any buffer that is used again for the next reply.
    daemon.answerData(kPacketTypeSearch, std::string(300000, 'x'));
    ASSERT_TRUE(proxy.search("a"));
    daemon.answerResult(kPacketTypeSearch, 0);
    const auto data = proxy.search("b");
    ASSERT_TRUE(data);
    // npos means that no character differs from zero. A single x left over from the first reply
    // would give its position instead.
    EXPECT_EQ(data->find_first_not_of('\0'), std::string::npos);
}

TEST_F(ProxyTest, SearchOnABrokenConnectionDisconnects)
{
    connect();
    // Answers with no bytes and closes the connection, so the proxy loses its peer in the middle
    // of an exchange.
    daemon.answer(kPacketTypeNOP, [](const RecordedPacket&) { return FakeDaemon::Answer {{}, true}; });
    proxy.sendNOP();  // the daemon hangs up: the command connection is shut down
    // sendNOP() returns nothing, so the broken connection first shows in the search, which fails
    // without throwing and sets the state to kNotConnected.
    EXPECT_FALSE(proxy.search("x"));
    EXPECT_EQ(proxy.state(), PelloraDaemonProxy::kNotConnected);
    EXPECT_EQ(proxy.downloadDriver("q", "p", "m"), -1);  // not connected any more
}

TEST_F(ProxyTest, KerberosDataOverTheFieldIsRefusedNotCut)
{
    connect();
    const std::size_t before = requestCount();
    // One byte more than the 4096 of the field. Shortened data would be useless to the receiver,
    // so the call must fail before anything is sent.
    const std::vector<std::uint8_t> tooLong(4097, 0x61);
    EXPECT_EQ(proxy.authenticateKerberos(std::span<const std::uint8_t>(tooLong), 0), EINVAL);
    EXPECT_EQ(requestCount(), before);

    // The limit itself is allowed: all 4096 bytes are data, with no place kept for a terminator as
    // in the search text.
    const std::vector<std::uint8_t> full(4096, 0x62);
    EXPECT_EQ(proxy.authenticateKerberos(std::span<const std::uint8_t>(full), 0), 0);
    const RecordedPacket request = lastRequest();
    EXPECT_EQ(ValueAt<std::uint32_t>(request.bytes, 4112), 4096u);
    // The last byte of the field, at 4111, directly before the length at 4112.
    EXPECT_EQ(request.bytes[16 + 4095], 0x62);
}

TEST_F(ProxyTest, GoodbyeClosesTheCommandConnection)
{
    connect();
    proxy.goodbye();
    // The call needs an open command connection, so the exception shows that goodbye() closed it.
    EXPECT_THROW(proxy.authenticate("u", "d", "p"), std::runtime_error);
}

TEST_F(ProxyTest, DestructionSaysGoodbyeOnBothConnections)
{
    connect();
    {
        // Lives in its own block so that its destructor runs before the checks, while the proxy of
        // the fixture stays connected and says no goodbye yet.
        PelloraDaemonProxy second(*loop, center);
        ASSERT_EQ(second.connectToDaemon(), 0);
    }
    // Waits for both packets, because they may reach the daemon after the destructor has returned.
    EXPECT_TRUE(daemon.waitForType(kPacketTypeGoodbye, 2));
    std::vector<int> connections;
    for (const RecordedPacket& goodbye : daemon.packetsOfType(kPacketTypeGoodbye))
        connections.push_back(goodbye.connection);
    // The fixture's proxy holds connections 0 and 1, so the second one has 2 and 3. Which goodbye
    // arrives first is not fixed.
    EXPECT_THAT(connections, ::testing::UnorderedElementsAre(2, 3));
}

TEST(ProxyQueueInstallation, ArgumentsCreateTheQueueWithoutAShell)
{
    const ValueDictionary info {{"printerId", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                                {"printerName", "Floor 2 Color"},
                                {"ppdFilePath", "/var/pellora/ppd/x.ppd"},
                                {"driverId", "D-1"},
                                {"status", 0}};
    // Each option and each value is an element of its own, so "Floor 2 Color" stays one argument
    // despite its spaces and needs no quoting. The queue name after -p cannot contain spaces and
    // gets the escaped form, while -D keeps the readable one.
    const auto args = PelloraDaemonProxy::printerQueueInstallationArgumentArray(info);
    // No configuration in the sandbox: the defaults of the configuration store.
    EXPECT_THAT(args, ::testing::ElementsAre("/usr/sbin/lpadmin", "-p", "Floor_2_Color", "-D", "Floor 2 Color", "-L",
                                             "Managed By Pellora", "-E", "-o", "cupsSNMPSupplies=false", "-o",
                                             "printer-op-policy=authenticated", "-v",
                                             "pelloracbe://127.0.0.1/5000/6F9619FF-8B86-D011-B42D-00C04FC964FF/D-1",
                                             "-P", "/var/pellora/ppd/x.ppd"));
    // Each space becomes its own underscore; two in a row are not merged into one.
    EXPECT_EQ(PelloraDaemonProxy::escapePrinterName("a b  c"), "a_b__c");
    EXPECT_EQ(PelloraDaemonProxy::selfServiceURL(), "http://127.0.0.1/pellora/selfservice");
}

} // namespace
