// The client registry, its pushes and look-ups, in this process: a real run loop on its
// own thread serves client records made from socket pairs, and the test calls the push
// functions and look-ups from another thread, as the server listener does.
#include "pellorad/pellorad/Clients/ClientPushes.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Clients/ClientScope.h"
#include "pellorad/pellorad/Runtime/MainRunLoop.h"
#include "pellorad/pellorad/Requests/PacketServer.h"
#include "Common/LocalPackets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "Common/PacketText.h"
#include "Common/SystemInfo.h"
#include "Platform/RunLoop.h"
#include "tests/support/daemon/RawClient.h"
#include "tests/support/testutil/LoopThread.h"
#include "tests/support/testutil/SocketPair.h"

namespace {

using testsupport::PacketBytes;
using testsupport::RawClient;
using namespace std::chrono_literals;

struct TestClient {
    ClientState* record = nullptr;
    std::unique_ptr<RawClient> peer;
};

class ClientRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        main_ = std::make_unique<testutil::LoopThread>();
        loop_ = &main_->loop();
        SetMainRunLoop(loop_);
        StartPacketDispatch();
        int err = -1;
        ASSERT_TRUE(loop_->invokeAndWait([&] { err = ClientManagementInitialise(*loop_); }));
        ASSERT_EQ(err, 0);
    }

    void TearDown() override
    {
        stopLoop();
        // The loop thread is gone: nothing else touches the registry now.
        ClientManagementTerminate();
        SetMainRunLoop(nullptr);
        main_.reset();
    }

    void stopLoop()
    {
        main_->stop();
    }

    TestClient addClient()
    {
        testutil::SocketPair pair;
        const int ours = pair.ours.release();
        TestClient client;
        int err = -1;
        EXPECT_TRUE(loop_->invokeAndWait([&] { err = ClientCreate(ours, &client.record); }));
        EXPECT_EQ(err, 0);
        client.peer = std::make_unique<RawClient>(pair.peer.release());
        return client;
    }

    // A listener connection of `session`, registered through a real listen request.
    TestClient addListener(uint32_t session)
    {
        TestClient client = addClient();
        EXPECT_EQ(client.peer->listen(session), 0);
        return client;
    }

    void onLoop(const std::function<void()>& fn) { ASSERT_TRUE(loop_->invokeAndWait(fn)); }

    std::unique_ptr<testutil::LoopThread> main_;
    platform::RunLoop* loop_ = nullptr;
};

uint32_t TypeOf(const PacketBytes& packet)
{
    PacketHeader header;
    std::memcpy(&header, packet.data(), sizeof header);
    return header.fType;
}

PacketHeader HeaderOf(const PacketBytes& packet)
{
    PacketHeader header;
    std::memcpy(&header, packet.data(), sizeof header);
    return header;
}

struct PushCase {
    const char* name;
    std::function<void(uint32_t session)> push;
    uint32_t type;
    uint32_t size;
    bool allForSessionZero;
};

TEST_F(ClientRegistryTest, PushesFollowTheirSessionRules)
{
    const std::vector<PushCase> cases = {
        {"balloon", [](uint32_t s) { ServerDisplayBalloon("Caption", "Text", s); }, kPacketTypeShout,
         kPacketShoutSize, true},
        {"message box", [](uint32_t s) { ServerDisplayMessageBox("Caption", "Text", 3, "msg-1", true, s); },
         kPacketTypeMessageBox, kPacketMessageBoxSize, true},
        {"web page", [](uint32_t s) { ServerDisplayWebPage("https://print.example/", s); }, kPacketOpenWebPage,
         kPacketOpenWebPageSize, true},
        {"plain log-in", [](uint32_t s) { ServerAuthenticateForPrintout("Caption", "Text", "CORP;LAB;", s); },
         kPacketTypeTellAuthenticateForPrintout, kPacketTellAuthenticateForPrintoutSize, false},
        {"kerberos log-in",
         [](uint32_t s) { ServerGetKerberosUserAndPassword("Caption", "Text", "pellora", "PELLORA.TEST", s); },
         kPacketTypeTellAuthenticateKerberosForPrintout, kPacketTellAuthenticateKerberosForPrintoutSize, true},
        {"billing dialog", [](uint32_t s) { DisplayClientBillingDialog("Caption", "Code", "Result", "bt-1", s); },
         kPacketTypeClientBillingDialog, kPacketClientBillingDialogSize, false},
    };

    TestClient session1 = addListener(1);
    TestClient session2 = addListener(2);
    TestClient command = addClient();  // not listening: never pushed to
    onLoop([&] { command.record->fSessionID = 1; });

    for (const PushCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Called from this thread, so the push runs on the loop and returns when queued.
        c.push(1);
        auto packet = session1.peer->readPacket(2s);
        ASSERT_TRUE(packet);
        EXPECT_EQ(TypeOf(*packet), c.type);
        EXPECT_EQ(packet->size(), c.size);
        EXPECT_EQ(HeaderOf(*packet).fID, 0u);
        EXPECT_TRUE(session2.peer->staysQuiet(50ms));
        EXPECT_TRUE(command.peer->staysQuiet(0ms));

        c.push(0);
        if (c.allForSessionZero) {
            ASSERT_TRUE(session1.peer->readPacket(2s));
            ASSERT_TRUE(session2.peer->readPacket(2s));
        } else {
            EXPECT_TRUE(session1.peer->staysQuiet(50ms));
            EXPECT_TRUE(session2.peer->staysQuiet(0ms));
        }
        EXPECT_TRUE(command.peer->staysQuiet(0ms));
    }
}

TEST_F(ClientRegistryTest, PushTextsLandInTheirFieldsCutOnCharacterBoundaries)
{
    TestClient listener = addListener(5);
    // 4,094 bytes and a two-byte character: one byte too many for the 4,095 a field keeps.
    const std::string caption = std::string(4094, 'a') + "\xC3\xA9";
    ServerGetKerberosUserAndPassword("Caption", "Text", "HTTP/print", "PELLORA.TEST", 5);
    ServerDisplayBalloon(caption, "Body", 5);

    auto kerberos = listener.peer->readPacket(2s);
    ASSERT_TRUE(kerberos);
    PacketTellAuthenticateKerberosForPrintout prompt;
    std::memcpy(&prompt, kerberos->data(), sizeof prompt);
    EXPECT_EQ(PacketTextValue(prompt.fCaption), "Caption");
    EXPECT_EQ(PacketTextValue(prompt.fText), "Text");
    EXPECT_STREQ(reinterpret_cast<const char*>(kerberos->data() + 2064), "PELLORA.TEST");
    EXPECT_STREQ(reinterpret_cast<const char*>(kerberos->data() + 3088), "HTTP/print");

    auto balloon = listener.peer->readPacket(2s);
    ASSERT_TRUE(balloon);
    auto shout = std::make_unique<PacketShout>();
    std::memcpy(shout.get(), balloon->data(), sizeof *shout);
    EXPECT_EQ(PacketTextValue(shout->fCaption), std::string(4094, 'a'));
    EXPECT_EQ(PacketTextValue(shout->fText), "Body");
}

TEST_F(ClientRegistryTest, TestMessagesReachTheSessionButNeverTheRequester)
{
    TestClient requester = addClient();
    TestClient first = addListener(1);
    TestClient second = addListener(2);
    TestClient alsoFirst = addListener(1);

    // A command connection that never connected has session 0: every listener.
    EXPECT_EQ(requester.peer->call(testsupport::HeaderPacket(kPacketTypeTestMessages, 16, 77)), 0);
    for (TestClient* listener : {&first, &second, &alsoFirst}) {
        auto packet = listener->peer->readPacket(2s);
        ASSERT_TRUE(packet);
        EXPECT_EQ(TypeOf(*packet), kPacketTypeTestMessages);
        EXPECT_EQ(packet->size(), 16u);
        EXPECT_NE(HeaderOf(*packet).fID, 0u);
    }
    EXPECT_TRUE(requester.peer->staysQuiet(50ms));

    // Sent on a listener connection of session 1: the other session-1 listener only.
    EXPECT_EQ(first.peer->call(testsupport::HeaderPacket(kPacketTypeTestMessages, 20, 78)), 0);
    ASSERT_TRUE(alsoFirst.peer->readPacket(2s));
    EXPECT_TRUE(first.peer->staysQuiet(50ms));
    EXPECT_TRUE(second.peer->staysQuiet(0ms));
}

TEST_F(ClientRegistryTest, LookUpsAnswerFromAnotherThread)
{
    EXPECT_FALSE(verifySessionId(0));

    TestClient alice = addClient();
    TestClient aliceListener = addListener(7);
    TestClient bob = addClient();
    onLoop([&] {
        alice.record->fSessionID = 7;
        alice.record->fToken = "token-of-alice";
        alice.record->fUsername = L"alice";
        alice.record->fDomain = L"CORP";
        bob.record->fSessionID = 9;
        bob.record->fToken = "";  // an empty token is no token
        bob.record->fUsername = L"b\u00f6b";
        bob.record->fDomain = L"LAB";
    });

    EXPECT_TRUE(verifySessionId(7));
    EXPECT_TRUE(verifySessionId(9));
    EXPECT_TRUE(verifySessionId(0));
    EXPECT_FALSE(verifySessionId(8));

    EXPECT_EQ(ServerTokenForSessionId(7), std::optional<std::string>("token-of-alice"));
    EXPECT_EQ(ServerTokenForSessionId(9), std::nullopt);
    EXPECT_EQ(ServerTokenForSessionId(8), std::nullopt);

    EXPECT_EQ(DomainForUsername(L"alice"), std::optional<std::wstring>(L"CORP"));
    EXPECT_EQ(DomainForUsername(L"b\u00f6b"), std::optional<std::wstring>(L"LAB"));
    EXPECT_EQ(DomainForUsername(L"carol"), std::nullopt);

    ClientState* current = nullptr;
    onLoop([&] { current = GetCurrentState(7, ClientLookupScope{0, std::nullopt}); });
    EXPECT_EQ(current, alice.record);  // the listener of session 7 is not the command connection
}

// Without audit sessions every client reports kNoSessionId: two users then share the
// session number, and only the uid tells them apart. Their peers are set as the
// kernel would report two users (the socket pairs of this process are root's).
TEST_F(ClientRegistryTest, UsersWithoutAuditSessionsNeverGetEachOthersTokenOrPushes)
{
    constexpr uint32_t kShared = kNoSessionId;
    constexpr uid_t kNobody = 65534;
    constexpr uid_t kOther = 65533;
    TestClient nobody = addClient();
    TestClient nobodyListener = addClient();
    TestClient other = addClient();
    TestClient otherListener = addClient();
    onLoop([&] {
        for (TestClient* c : {&nobody, &nobodyListener})
            c->record->fPeer.uid = kNobody;
        for (TestClient* c : {&other, &otherListener})
            c->record->fPeer.uid = kOther;
        nobody.record->fSessionID = kShared;
        nobody.record->fToken = "token-of-nobody";
        nobody.record->fUsername = L"nobody";
        nobody.record->fDomain = L"NOBODY-DOMAIN";
        other.record->fSessionID = kShared;
        other.record->fToken = "token-of-other";
        other.record->fUsername = L"nobody";  // claims someone else's name
        other.record->fDomain = L"FORGED";
    });
    EXPECT_EQ(nobodyListener.peer->listen(kShared), 0);
    EXPECT_EQ(otherListener.peer->listen(kShared), 0);

    // Each user's requests see only their own token.
    EXPECT_EQ(ServerTokenForSessionId(kShared, kNobody), std::optional<std::string>("token-of-nobody"));
    EXPECT_EQ(ServerTokenForSessionId(kShared, kOther), std::optional<std::string>("token-of-other"));
    EXPECT_TRUE(verifySessionId(kShared, kNobody));
    EXPECT_FALSE(verifySessionId(kShared, 1000));
    // Asked by session alone (the server's pushes), the shared session has no owner.
    EXPECT_EQ(ServerTokenForSessionId(kShared), std::nullopt);
    // A client names its user, but speaks only for the account it runs as.
    EXPECT_EQ(DomainForUsername(L"nobody"), std::optional<std::wstring>(L"NOBODY-DOMAIN"));

    // A push for the shared session reaches neither user.
    ServerDisplayBalloon("Caption", "for whom?", kShared);
    ServerDisplayMessageBox("Caption", "for whom?", 1, "m", false, kShared);
    EXPECT_TRUE(nobodyListener.peer->staysQuiet(100ms));
    EXPECT_TRUE(otherListener.peer->staysQuiet(0ms));

    // One user's test messages reach that user's listener only.
    EXPECT_EQ(other.peer->call(testsupport::HeaderPacket(kPacketTypeTestMessages, 16, 90)), 0);
    const auto packet = otherListener.peer->readPacket(2s);
    ASSERT_TRUE(packet);
    EXPECT_EQ(TypeOf(*packet), kPacketTypeTestMessages);
    EXPECT_TRUE(nobodyListener.peer->staysQuiet(100ms));

    // Once the other user has gone, the session is one user's again.
    onLoop([&] {
        ClientDestroy(other.record);
        ClientDestroy(otherListener.record);
    });
    EXPECT_EQ(ServerTokenForSessionId(kShared), std::optional<std::string>("token-of-nobody"));
    ServerDisplayBalloon("Caption", "for nobody", kShared);
    const auto balloon = nobodyListener.peer->readPacket(2s);
    ASSERT_TRUE(balloon);
    EXPECT_EQ(TypeOf(*balloon), kPacketTypeShout);
}

// A client's own look-ups: its user's connections only, and without an audit session
// its own process's only, whichever connection holds a token.
TEST_F(ClientRegistryTest, LookUpsForARequestKeepToItsUserAndWithoutSessionToItsProcess)
{
    struct Peer {
        uid_t uid;
        pid_t pid;
        uint32_t session;
        const char* token;
    };
    const Peer peers[] = {
        {1000, 10, kNoSessionId, "first-process"},
        {1000, 11, kNoSessionId, "second-process"},
        {1001, 12, kNoSessionId, "other-user"},
        {1000, 10, 7, "in-session-7"},
        {0, 13, 7, "root-in-session-7"},
    };
    std::vector<TestClient> clients;
    for (const Peer& peer : peers) {
        clients.push_back(addClient());
        onLoop([&] {
            ClientState* record = clients.back().record;
            record->fPeer.uid = peer.uid;
            record->fPeer.pid = peer.pid;
            record->fSessionID = peer.session;
            record->fToken = peer.token;
        });
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(peers[i].token);
        ClientState* found = nullptr;
        onLoop([&] {
            const ClientState* asker = clients[i].record;
            found = GetCurrentState(peers[i].session, RequestLookupScope(asker, peers[i].session, false));
        });
        EXPECT_EQ(found, clients[i].record);
        std::optional<std::string> token;
        onLoop([&] {
            const ClientLookupScope scope = RequestLookupScope(clients[i].record, peers[i].session, true);
            token = ServerTokenForSessionId(peers[i].session, scope);
        });
        // Root's request in a session with a user's token gets that user's.
        EXPECT_EQ(token, std::optional<std::string>(i == 4 ? "in-session-7" : peers[i].token));
    }
    // Asked for the session alone, the session's user owns it, root's token aside.
    EXPECT_EQ(ServerTokenForSessionId(7), std::optional<std::string>("in-session-7"));
    EXPECT_EQ(ServerTokenForSessionId(kNoSessionId), std::nullopt);
}

TEST_F(ClientRegistryTest, OnceTheLoopHasStoppedCallsReturnWithoutAnswer)
{
    TestClient listener = addListener(3);
    onLoop([&] { listener.record->fToken = "secret"; });
    stopLoop();

    EXPECT_FALSE(verifySessionId(3));
    EXPECT_EQ(ServerTokenForSessionId(3), std::nullopt);
    ServerDisplayBalloon("late", "late", 3);
    EXPECT_TRUE(listener.peer->staysQuiet(50ms));
}

TEST_F(ClientRegistryTest, InstallationPushCarriesNoDaemonAddress)
{
    TestClient listener = addListener(4);
    auto push = std::make_unique<PacketShoutDidInstallPrinterDriver>();
    InitPacketHeader(&push->fHeader, kPacketTypeShoutDidInstallPrinterDriver, sizeof *push, false);
    CopyPacketText(push->fQueueID, "Q-1");
    push->fPPDLength = 1234;
    push->fPPDData = 0x1122334455667788u;
    push->fStatus = 0;
    std::optional<std::size_t> reached;
    onLoop([&] { reached = PushToListeningClients(&push->fHeader, 4, PushSessionRule::EqualOrAllWhenZero); });
    EXPECT_EQ(reached, std::optional<std::size_t>(1));
    EXPECT_EQ(push->fPPDData, 0x1122334455667788u);  // the caller's packet is left alone

    auto packet = listener.peer->readPacket(2s);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), kPacketShoutDidInstallPrinterDriverSize);
    EXPECT_EQ(std::vector<uint8_t>(packet->begin() + 6168, packet->begin() + 6176), std::vector<uint8_t>(8, 0));
    EXPECT_STREQ(reinterpret_cast<const char*>(packet->data() + 16), "Q-1");
    int32_t length;
    std::memcpy(&length, packet->data() + 6160, sizeof length);
    EXPECT_EQ(length, 1234);
}

// A listener that stops reading fills its socket; what does not fit waits in the daemon
// and follows, in order, once the listener reads again.
TEST_F(ClientRegistryTest, PushesThatFindTheSocketFullFollowWhenItDrains)
{
    TestClient listener = addListener(6);
    int pushed = 0;
    std::size_t pending = 0;
    auto push = [&] {
        ServerDisplayBalloon("Caption", "push " + std::to_string(++pushed), 6);
        onLoop([&] { pending = listener.record->fPendingSends.size(); });
    };
    while (pending == 0) {
        ASSERT_LT(pushed, 1000) << "the socket never filled";
        push();
    }
    for (int i = 0; i < 5; ++i)
        push();
    EXPECT_GT(pending, 0u);
    EXPECT_LT(pending, kClientMaxPendingSends);

    for (int i = 1; i <= pushed; ++i) {
        auto packet = listener.peer->readPacket(2s);
        ASSERT_TRUE(packet) << "push " << i;
        auto shout = std::make_unique<PacketShout>();
        std::memcpy(shout.get(), packet->data(), sizeof *shout);
        EXPECT_EQ(PacketTextValue(shout->fText), "push " + std::to_string(i));
    }
    EXPECT_TRUE(listener.peer->staysQuiet(0ms));
    onLoop([&] {
        EXPECT_TRUE(ClientIsLive(listener.record));
        EXPECT_TRUE(listener.record->fPendingSends.empty());
        EXPECT_FALSE(listener.record->fWriteWatched);
    });
}

TEST_F(ClientRegistryTest, ClientDestroyedWhileItsRequestIsHandledIsFreedAfterwards)
{
    TestClient client = addClient();
    onLoop([&] {
        ClientBeginHandling(client.record);
        ClientDestroy(client.record);
        // Gone from the registry and its connection, but still a valid record.
        EXPECT_FALSE(ClientIsLive(client.record));
        EXPECT_EQ(client.record->fMagic, kClientStateMagic);
        PacketHeader nop {};
        InitPacketHeader(&nop, kPacketTypeNOP, sizeof nop, false);
        EXPECT_FALSE(ClientSendReply(client.record, &nop, 0));
        ClientDestroy(client.record);  // a second removal does nothing
        ClientEndHandling(client.record);
        EXPECT_EQ(ClientCount(), 0u);
    });
    EXPECT_TRUE(client.peer->waitClosed(2s));
}

TEST(ClientByteBufferTest, AlignedPacketsKeepTheirBytes)
{
    ClientByteBuffer buffer;
    std::vector<uint8_t> bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    buffer.append(bytes.data(), bytes.size());
    buffer.consume(20);
    buffer.align();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % alignof(std::max_align_t), 0u);
    ASSERT_EQ(buffer.size(), 80u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + 80), std::vector<uint8_t>(bytes.begin() + 20, bytes.end()));
    buffer.consume(80);
    EXPECT_EQ(buffer.size(), 0u);
}

} // namespace
