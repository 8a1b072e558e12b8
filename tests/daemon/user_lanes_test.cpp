// Local users of one terminal session (every process without an audit session shares
// one number) with the real pellorad and the test server: a user never gets another
// user's server session, speaks only for itself, and gets its own pushes while root's
// tools listen in the same session.
#include "tests/daemon/ServerArrivals.h"
#include "Common/LocalizationBundle.h"
#include "Common/PacketText.h"
#include "tests/support/printroad/PrintRoadFixture.h"
#include "tests/support/tqpserver/BillingHandlers.h"
#include "tests/support/tqpserver/LoginHandlers.h"
#include "tests/support/tqpserver/MessageHandlers.h"
#include "tests/support/tqpserver/SessionHandlers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <string>
#include <vector>

namespace {

using namespace e2e;
using namespace tqpserver;
using testsupport::BytesOf;
using testsupport::MakeRequest;

testsupport::Identity IdentityOf(const char* name)
{
    const passwd* entry = getpwnam(name);
    EXPECT_NE(entry, nullptr) << name;
    return entry ? testsupport::Identity{entry->pw_uid, entry->pw_gid, {}} : testsupport::Identity{};
}

testsupport::PacketBytes Connect(const std::wstring& user, uint32_t session, uint32_t id,
                                 const std::string& language = "")
{
    auto request = MakeRequest<PacketConnect>(kPacketTypeConnect, id);
    CopyPacketWideText(request.fUsername, user);
    CopyPacketText(request.fLanguage, language);
    request.fSessionID = session;
    return BytesOf(request);
}

class UserLanes : public PrintRoadTest {
protected:
    void SetUp() override
    {
        PrintRoadTest::SetUp();
        startServer();
        ASSERT_NO_FATAL_FAILURE(startDaemon());
    }

    // The next session the server opens gets `token`.
    void nextToken(const std::wstring& token)
    {
        StartSessionAnswer answer;
        answer.token = token;
        server->setAnswer(kCmdStartClientSession, answer);
    }

    const uint32_t session = SessionId();
};

// Every value the server read that carries a session token.
std::vector<std::string> TokensSeen(TestServer& server)
{
    std::vector<std::string> tokens;
    const auto arrivals = facadetest::SettledArrivals(server);
    for (const auto& refresh : facadetest::ValuesOf<RefreshArrival>(arrivals, kCmdRefreshClientSession))
        tokens.emplace_back(refresh.token.begin(), refresh.token.end());
    for (const auto& logout : facadetest::ValuesOf<UnauthenticationArrival>(arrivals, kCmdUnauthentication))
        tokens.push_back(logout.token);
    for (const auto& result : facadetest::ValuesOf<ClientMessageResultArrival>(arrivals, kCmdClientMessageResult))
        tokens.push_back(result.token);
    return tokens;
}

TEST_F(UserLanes, AUserNeverGetsAnotherUsersSessionNorSpeaksForAnotherUser)
{
    testsupport::ConnectionAs www(IdentityOf("www-data"));
    nextToken(L"token-of-www-data");
    ASSERT_EQ(www.client().call(Connect(L"www-data", session, 1)), std::optional<int32_t>(0));
    ASSERT_TRUE(server->waitForArrival(kCmdStartClientSession, 0));

    // Same session number, another user: a session of its own, and its log-out ends
    // only that one.
    testsupport::ConnectionAs nobody(testsupport::NobodyIdentity());
    nextToken(L"token-of-nobody");
    ASSERT_EQ(nobody.client().call(Connect(L"nobody", session, 1)), std::optional<int32_t>(0));
    ASSERT_TRUE(server->waitForArrival(kCmdStartClientSession, 1));
    EXPECT_EQ(nobody.client().call(testsupport::HeaderPacket(kPacketTypeLogout, kPacketLogoutSize, 2)),
              std::optional<int32_t>(0));
    const auto logout = server->waitFor<ClientMessageResultArrival>(kCmdClientMessageResult, 0, 20s);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->token, "token-of-nobody");

    // A user naming root, or another user, opens no session; root names anyone.
    struct Case {
        const char* name;
        testsupport::RawClient& client;
        std::wstring user;
        int32_t reply;
    };
    testsupport::RawClient root = testsupport::RawClient::Connect();
    nextToken(L"token-of-root");
    Case cases[] = {
        {"nobody as root", nobody.client(), L"root", 1},
        {"nobody as www-data", nobody.client(), L"www-data", 1},
        {"nobody as nobody", nobody.client(), L"nobody", 0},
        {"root as lp", root, L"lp", 0},
    };
    uint32_t id = 10;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.client.call(Connect(c.user, session, ++id)), std::optional<int32_t>(c.reply));
    }
    EXPECT_EQ(daemon->countInLog("refused: its connect names a user other than its own"), 2u);
    std::vector<std::wstring> users;
    for (const auto& start : facadetest::ValuesOf<ClientSessionInfo>(facadetest::SettledArrivals(*server),
                                                                            kCmdStartClientSession))
        users.push_back(start.userName);
    // nobody's second connect refreshed its own session.
    EXPECT_EQ(users, (std::vector<std::wstring>{L"www-data", L"nobody", L"lp"}));

    // www-data's session was never touched by anyone else, and is still its own.
    for (const std::string& token : TokensSeen(*server))
        EXPECT_NE(token, "token-of-www-data");
    EXPECT_EQ(www.client().call(testsupport::HeaderPacket(kPacketTypeLogout, kPacketLogoutSize, 3)),
              std::optional<int32_t>(0));
    const auto own = server->waitFor<ClientMessageResultArrival>(kCmdClientMessageResult, 1, 20s);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->token, "token-of-www-data");
}

trans::ClientMessage Message(int16_t type, const std::wstring& text)
{
    trans::ClientMessage message;
    message.type = type;
    message.captionMessage = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Caption", 0);
    message.textMessage = UntranslatedString(UntranslatedString::kOwnTextMsgId, text, 0);
    message.narrowText = "CORP;";
    return message;
}

TEST_F(UserLanes, PushesOfTheSessionReachItsUserWhileRootListensThere)
{
    // The user's menu-bar application: a command connection with the session's token
    // and a listener.
    testsupport::ConnectionAs command(testsupport::NobodyIdentity());
    testsupport::ConnectionAs listener(testsupport::NobodyIdentity());
    nextToken(L"token-of-nobody");
    ASSERT_EQ(command.client().call(Connect(L"nobody", session, 1)), std::optional<int32_t>(0));
    ASSERT_EQ(listener.client().listen(session), std::optional<int32_t>(0));
    // Root's tools in the same session: a listener, and a connection with a token.
    testsupport::RawClient rootListener = testsupport::RawClient::Connect();
    ASSERT_EQ(rootListener.listen(session), std::optional<int32_t>(0));
    testsupport::RawClient rootCommand = testsupport::RawClient::Connect();
    nextToken(L"token-of-root");
    ASSERT_EQ(rootCommand.call(Connect(L"root", session, 1)), std::optional<int32_t>(0));

    std::vector<trans::ClientMessage> messages;
    for (int16_t type : {0, 1, 2, 3, 4, 5})
        messages.push_back(Message(type, L"https://print.example/" + std::to_wstring(type)));
    queueClientMessages(*server, "token-of-nobody", messages);
    BillingCaptionAnswer billing;
    billing.caption.caption = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Billing", 0);
    billing.caption.codeText = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Code", 0);
    billing.caption.resultText = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Last: 1", 0);
    server->setAnswer(kCmdBillingCaption, billing);
    ASSERT_EQ(pushMessageRequest(*server, session), 0);

    std::vector<uint32_t> types;
    for (int i = 0; i < 6; ++i) {
        const auto packet = listener.client().readPacket(20s);
        ASSERT_TRUE(packet) << "after " << i << " pushes";
        PacketHeader header;
        std::memcpy(&header, packet->data(), sizeof header);
        types.push_back(header.fType);
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{kPacketTypeTellAuthenticateKerberosForPrintout, kPacketTypeMessageBox,
                                            kPacketTypeShout, kPacketOpenWebPage, kPacketTypeClientBillingDialog,
                                            kPacketTypeTellAuthenticateForPrintout}));
    // Each push went out to its targets at once: root's listener got none of them.
    EXPECT_EQ(rootListener.queuedBytes(), 0u);
    EXPECT_EQ(daemon->countInLog("Not pushing to session"), 0u);
}

// Users without audit sessions share one session number: the server's messages for it
// are fetched under each user's own token and reach only that user, in the language
// that user's connect asked for (a later connect of another user changes neither).
TEST_F(UserLanes, UsersSharingTheSessionGetTheirOwnMessagesInTheirOwnLanguage)
{
    // Message id 4 in two languages.
    const std::filesystem::path bundle = i18n::kBundlePath;
    for (const auto& [language, text] : {std::pair{"de", "Meldung"}, std::pair{"fr", "Message"}}) {
        std::filesystem::create_directories(bundle / (std::string(language) + ".lproj"));
        std::ofstream(bundle / (std::string(language) + ".lproj") / "pellorad.strings")
            << "\"238\" = \"" << text << "\";";
    }
    struct User {
        const char* name;
        const char* language;
        const char* caption;
        std::unique_ptr<testsupport::ConnectionAs> command;
        std::unique_ptr<testsupport::ConnectionAs> listener;
    } users[] = {
        {"www-data", "de", "Meldung", nullptr, nullptr},
        {"nobody", "fr", "Message", nullptr, nullptr},
    };
    for (User& user : users) {
        SCOPED_TRACE(user.name);
        const std::string name = user.name;
        const std::wstring wideName(name.begin(), name.end());
        user.command = std::make_unique<testsupport::ConnectionAs>(IdentityOf(user.name));
        user.listener = std::make_unique<testsupport::ConnectionAs>(IdentityOf(user.name));
        nextToken(L"token-of-" + wideName);
        ASSERT_EQ(user.command->client().call(Connect(wideName, session, 1, user.language)), std::optional<int32_t>(0));
        ASSERT_EQ(user.listener->client().listen(session), std::optional<int32_t>(0));
        trans::ClientMessage balloon;
        balloon.type = 2;
        balloon.captionMessage = UntranslatedString(4, L"", 0);
        balloon.textMessage = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"for " + wideName, 0);
        queueClientMessages(*server, "token-of-" + name, {balloon});
    }
    ASSERT_EQ(pushMessageRequest(*server, session), 0);

    for (User& user : users) {
        SCOPED_TRACE(user.name);
        const auto packet = user.listener->client().readPacket(20s);
        ASSERT_TRUE(packet);
        ASSERT_EQ(packet->size(), sizeof(PacketShout));
        PacketShout shout;
        std::memcpy(&shout, packet->data(), sizeof shout);
        EXPECT_EQ(PacketTextValue(shout.fCaption), user.caption);
        EXPECT_EQ(PacketTextValue(shout.fText), std::string("for ") + user.name);
    }
    // A push goes to all its targets at once: nobody got another user's message.
    for (User& user : users)
        EXPECT_EQ(user.listener->client().queuedBytes(), 0u) << user.name;
    std::filesystem::remove_all(bundle);
}

} // namespace
