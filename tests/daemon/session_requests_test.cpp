// A menu-bar application's session requests through the real pellorad to the test
// server: log-in by password and Kerberos, log-out, self-service, answers to message
// boxes, and client billing; and what each answers when the server is down.
#include "tests/daemon/SessionFixture.h"
#include "Common/PlistValue.h"

#include "Common/Client/DataReplyParser.h"
#include "tests/support/tqpserver/BillingHandlers.h"
#include "tests/support/tqpserver/LoginHandlers.h"
#include "tests/support/tqpserver/MessageHandlers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sessiontest {
namespace {

using namespace tqpserver;

// The caller notes the number of arrivals before its request and passes it as `from`, which leaves
// out the traffic of the start-up. If nothing has arrived since, the list is empty.
std::vector<int> CommandsSince(const TestServer& server, std::size_t from)
{
    std::vector<int> commands;
    // One copy is taken, so the size and the elements in the loop belong to the same moment even
    // while the server goes on receiving.
    const std::vector<Arrival> arrivals = server.arrivals();
    for (std::size_t i = from; i < arrivals.size(); ++i)
        commands.push_back(arrivals[i].command);
    return commands;
}

// The dictionary of a data reply, or none.
std::optional<ValueDictionary> ReplyDictionary(const std::optional<std::string>& reply)
{
    // A missing reply, one that does not parse and one whose root is not a dictionary all end as
    // none, so a single ASSERT in the test covers the three.
    if (!reply)
        return std::nullopt;
    std::optional<PlistValue> value = DataReplyValue(*reply);
    if (!value || !value->dictionary())
        return std::nullopt;
    return *value->dictionary();
}

// A missing key becomes a visible marker, so a comparison with "" passes only when the key is
// there and its text is empty.
std::string Text(const ValueDictionary& dictionary, const std::string& key)
{
    return DictionaryText(dictionary, key).value_or("<missing>");
}

std::optional<int64_t> Integer(const ValueDictionary& dictionary, const std::string& key)
{
    auto it = dictionary.find(key);
    // A missing key and a value of another type both give none, which then fails the comparison
    // with the expected number.
    if (it == dictionary.end() || !it->second.integer())
        return std::nullopt;
    return *it->second.integer();
}

// Wraps a literal text in the form the server's answers carry, under the message id for own text
// and not that of a translatable message.
UntranslatedString Own(const std::wstring& text)
{
    return UntranslatedString(UntranslatedString::kOwnTextMsgId, text, 0);
}

using SessionRequests = SessionTest;

TEST_F(SessionRequests, PasswordAndKerberosLogInReachTheServerAndNoSecretIsLogged)
{
    startAll();
    const std::string password = "s3cret-Pa55word";
    std::size_t from = server->arrivals().size();
    app->proxy().authenticate("alice", "CORP", password);
    const auto login = server->waitFor<PasswordLoginArrival>(kCmdPasswordLogin, 0, 20s);
    // ASSERT and not EXPECT, because the lines below dereference the arrival.
    ASSERT_TRUE(login);
    EXPECT_EQ(login->token, kToken);
    EXPECT_EQ(login->userName, L"alice");
    EXPECT_EQ(login->domain, L"CORP");
    // The password is widened character by character, which is exact because it is plain ASCII.
    EXPECT_EQ(login->password, std::wstring(password.begin(), password.end()));
    // The full list pins the order as well: the public key is fetched first, then the log-in
    // follows, and nothing else is sent in between.
    EXPECT_EQ(CommandsSince(*server, from), (std::vector<int>{kCmdPublicKey, kCmdPasswordLogin}));

    // A service request of 3,000 bytes goes on unchanged, with its status.
    std::vector<uint8_t> apReq(3000);
    // The bytes run 7, 38, 69 and so on, wrapping past 255 (index 8 gives 255, index 9 gives 30).
    // As 31 is odd, the pattern repeats only after 256 bytes, so a shifted or cut block would
    // show.
    for (std::size_t i = 0; i < apReq.size(); ++i)
        apReq[i] = static_cast<uint8_t>(i * 31 + 7);
    // The status passed here is 0, and it is checked below as KERB_STAT_DATA.
    app->proxy().authenticateKerberos(std::span<const uint8_t>(apReq), 0);
    const auto kerberos = server->waitFor<KerberosDataArrival>(kCmdKerberosData, 0, 20s);
    ASSERT_TRUE(kerberos);
    // This arrival carries the token as wide text, unlike the password log-in, so the expected
    // token is widened first.
    EXPECT_EQ(kerberos->token, std::wstring(kToken.begin(), kToken.end()));
    EXPECT_EQ(kerberos->status, trans::KERB_STAT_DATA);
    EXPECT_TRUE(kerberos->apReq == apReq);

    // No service request: the status alone.
    app->proxy().authenticateKerberos(std::nullopt, trans::KERB_STAT_NO_DATA);
    // The index counts arrivals of this one command from zero, so 1 means the second Kerberos
    // request.
    const auto noData = server->waitFor<KerberosDataArrival>(kCmdKerberosData, 1, 20s);
    ASSERT_TRUE(noData);
    EXPECT_EQ(noData->status, trans::KERB_STAT_NO_DATA);
    EXPECT_TRUE(noData->apReq.empty());

    // A length beyond the request's bytes sends nothing and is answered.
    testsupport::RawClient raw = testsupport::RawClient::Connect();
    auto oversized = testsupport::MakeRequest<PacketAuthenticateKerberos>(kPacketTypeAuthenticateKerberos, 7);
    // Only the length field is changed; the packet keeps its fixed size, so the field claims more
    // bytes than the packet can hold.
    oversized.fLength = 5000;
    EXPECT_EQ(raw.call(testsupport::BytesOf(oversized)), std::optional<int32_t>(0));
    EXPECT_TRUE(daemon->waitForLog("Not sending a Kerberos request of 5000 bytes"));
    // That something was not sent can be checked only after outstanding pushes are done. The count
    // of two is the two good requests above.
    settlePushes();
    EXPECT_EQ(ArrivalsOf<KerberosDataArrival>(*server, kCmdKerberosData).size(), 2u);

    const std::string log = daemon->log();
    // The log must contain the log-in's own line first; with an empty log, the two checks for
    // secrets would pass without proving anything.
    EXPECT_NE(log.find("Sending basic authentication response to server"), std::string::npos);
    EXPECT_EQ(log.find(password), std::string::npos) << "the password reached the daemon's output";
    EXPECT_EQ(log.find(kToken), std::string::npos) << "the session token reached the daemon's output";
}

TEST_F(SessionRequests, LogOutSelfServiceAndMessageAnswersCarryTheSessionToken)
{
    startAll();
    std::size_t from = server->arrivals().size();
    app->proxy().logoutFromPellora();
    // This message is the second of the two that a log-out sends, so once it is here the list of
    // commands compared below is complete.
    const auto logout = server->waitFor<ClientMessageResultArrival>(kCmdClientMessageResult, 0, 20s);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->messageId, "LOGOUT");
    EXPECT_EQ(logout->token, kToken);
    EXPECT_EQ(CommandsSince(*server, from), (std::vector<int>{kCmdUnauthentication, kCmdClientMessageResult}));
    EXPECT_EQ(ArrivalsOf<UnauthenticationArrival>(*server, kCmdUnauthentication).at(0).token, kToken);

    app->proxy().openSelfService();
    const auto selfService = server->waitFor<ClientMessageResultArrival>(kCmdClientMessageResult, 1, 20s);
    ASSERT_TRUE(selfService);
    EXPECT_EQ(selfService->messageId, "SELFSERVICE");
    EXPECT_EQ(selfService->token, kToken);

    // An answer the server waits for goes to it; one it does not wait for stays here.
    app->proxy().sendMessageResponse("not-awaited", 1, false);
    app->proxy().sendMessageResponse("msg-17", 6, true);
    // Index 2 follows LOGOUT and SELFSERVICE. The answer that is not awaited was given first, so
    // had it been sent, it would take this place and the id would differ.
    const auto answer = server->waitFor<ClientMessageResultArrival>(kCmdClientMessageResult, 2, 20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->messageId, "msg-17");
    EXPECT_EQ(answer->result, 6);
    EXPECT_EQ(answer->token, kToken);

    // A response of the wrong size is answered 1 and its connection stays.
    testsupport::RawClient raw = testsupport::RawClient::Connect();
    EXPECT_EQ(raw.call(testsupport::HeaderPacket(kPacketTypeMessageResponse, 4000, 3)), std::optional<int32_t>(1));
    // The wrong packet and this one share a connection, so a proper answer shows that the daemon
    // still finds the start of the next request.
    EXPECT_EQ(raw.call(testsupport::HeaderPacket(kPacketTypeNOP, kPacketNOPSize, 4)), std::optional<int32_t>(0));
    // A connection of a session that holds no token sends nothing for log-out and
    // self-service, and is answered.
    EXPECT_EQ(raw.call(testsupport::HeaderPacket(kPacketTypeLogout, kPacketLogoutSize, 5)), std::optional<int32_t>(0));
    EXPECT_EQ(raw.call(testsupport::HeaderPacket(kPacketTypeOpenSelfService, kPacketOpenSelfServiceSize, 6)),
              std::optional<int32_t>(0));

    // Self-service is taken at any size, also when it goes to the server; the rest of
    // the packet is dropped and the next request is answered.
    testsupport::RawClient other = testsupport::RawClient::Connect();
    // Unlike the connection above, this one first announces a user and a session, and its
    // self-service request then does reach the server.
    auto connect = testsupport::MakeRequest<PacketConnect>(kPacketTypeConnect, 1);
    CopyPacketWideText(connect.fUsername, L"bob");
    connect.fSessionID = 4242;
    ASSERT_EQ(other.call(testsupport::BytesOf(connect)), std::optional<int32_t>(0));
    // The header declares 100 bytes instead of the usual size. If the surplus were left unread,
    // the NOP that follows would be read from the wrong position.
    EXPECT_EQ(other.call(testsupport::HeaderPacket(kPacketTypeOpenSelfService, 100, 2)), std::optional<int32_t>(0));
    EXPECT_EQ(other.call(testsupport::HeaderPacket(kPacketTypeNOP, kPacketNOPSize, 3)), std::optional<int32_t>(0));
    const auto bobs = server->waitFor<ClientMessageResultArrival>(kCmdClientMessageResult, 3, 20s);
    ASSERT_TRUE(bobs);
    EXPECT_EQ(bobs->messageId, "SELFSERVICE");

    settlePushes();
    // The four are LOGOUT, SELFSERVICE, msg-17 and the SELFSERVICE of the second connection. The
    // raw connection without a token added none, and its log-out added no second unauthentication.
    EXPECT_EQ(ArrivalsOf<ClientMessageResultArrival>(*server, kCmdClientMessageResult).size(), 4u);
    EXPECT_EQ(ArrivalsOf<UnauthenticationArrival>(*server, kCmdUnauthentication).size(), 1u);
}

TEST_F(SessionRequests, BillingRepliesFollowTheServersAnswers)
{
    startAll();
    PelloraDaemonProxy& proxy = app->proxy();

    // Enabled only for active flag 1.
    for (const auto& [active, enabled] : std::vector<std::pair<char, bool>>{{1, true}, {0, false}, {2, false}}) {
        BillingActiveAnswer answer;
        answer.active = active;
        server->setAnswer(kCmdBillingActive, answer);
        // Flag 2 is the telling case: it would count as enabled if the flag were only tested for
        // being non-zero.
        EXPECT_EQ(proxy.isClientBillingEnabled(), enabled) << "active flag " << static_cast<int>(active);
    }

    // The dialog's texts; a result text beginning with '0' is none.
    BillingCaptionAnswer caption;
    // The texts hold &, <, > and ]]>, which have meaning in XML, so they come back unchanged only
    // if the property list escapes them properly.
    caption.caption.caption = Own(L"Choose a code & <go>");
    caption.caption.codeText = Own(L"Code ]]> here");
    caption.caption.resultText = Own(L"0 codes left");
    server->setAnswer(kCmdBillingCaption, caption);
    std::optional<ValueDictionary> active = ReplyDictionary(proxy.getActiveClientBilling());
    ASSERT_TRUE(active);
    EXPECT_EQ(Text(*active, "Caption"), "Choose a code & <go>");
    EXPECT_EQ(Text(*active, "CodeText"), "Code ]]> here");
    // The text "0 codes left" is dropped for its leading '0', but the key stays in the dictionary:
    // a missing key would read "<missing>" here.
    EXPECT_EQ(Text(*active, "ResultText"), "");
    caption.caption.resultText = Own(L"Last used: 4711");
    server->setAnswer(kCmdBillingCaption, caption);
    active = ReplyDictionary(proxy.getActiveClientBilling());
    ASSERT_TRUE(active);
    EXPECT_EQ(Text(*active, "ResultText"), "Last used: 4711");

    // A code the server takes: its close flag and texts; a closing answer is confirmed.
    for (const bool close : {false, true}) {
        SetBillingCodeAnswer answer;
        // The server's flag is what the reply gives as "close": the first round yields 0, the
        // second 1. Only the second round leads to a confirmation, which is counted further down.
        answer.reply.accepted = close;
        answer.reply.firstMessage = Own(L"Code <ok> & set");
        answer.reply.secondMessage = Own(L"4711");
        server->setAnswer(kCmdSetBillingCode, answer);
        // The last argument separates setting a code (true) from cancelling (false, as used
        // below).
        std::optional<ValueDictionary> set = ReplyDictionary(proxy.attemptToSetBillingCode("4711", "cb-1", "", true));
        ASSERT_TRUE(set);
        EXPECT_EQ(Integer(*set, "close"), std::optional<int64_t>(close ? 1 : 0));
        EXPECT_EQ(Text(*set, "text"), "Code <ok> & set");
        EXPECT_EQ(Text(*set, "codetext"), "4711");
        EXPECT_EQ(Text(*set, "ticket"), "cb-1");
    }
    // Both rounds sent the same code and ticket, so looking at the first arrival is enough.
    const auto code = server->waitFor<trans::SetClientBillingCode>(kCmdSetBillingCode, 0);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->sessionToken, kToken);
    EXPECT_EQ(code->billingCode, L"4711");
    EXPECT_EQ(code->ticketId, "cb-1");

    // A cancel: "cancelled", close 1, and the server hears it.
    std::optional<ValueDictionary> cancelled =
        ReplyDictionary(proxy.attemptToSetBillingCode("4711", "cb-2", "", false));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(Text(*cancelled, "text"), "cancelled");
    EXPECT_EQ(Text(*cancelled, "codetext"), "");
    EXPECT_EQ(Integer(*cancelled, "close"), std::optional<int64_t>(1));
    settlePushes();
    const auto confirmations = ArrivalsOf<BillingCancelOrOkArrival>(*server, kCmdBillingCancelOrOk);
    // The size is asserted before the elements are used. One confirmation comes from the closing
    // round for cb-1 and one from the cancel of cb-2; the round that did not close sent none.
    ASSERT_EQ(confirmations.size(), 2u);
    EXPECT_EQ(confirmations[0].ticketId, "cb-1");
    EXPECT_TRUE(confirmations[0].confirmed);
    EXPECT_EQ(confirmations[1].ticketId, "cb-2");
    EXPECT_FALSE(confirmations[1].confirmed);
    // Still the two from the loop: a cancel is reported to the server only by its confirmation,
    // not as a code.
    EXPECT_EQ(ArrivalsOf<trans::SetClientBillingCode>(*server, kCmdSetBillingCode).size(), 2u);

    // 5,000 codes: a well-formed list of the first codes, each whole and exact.
    BillingSearchAnswer search;
    for (int i = 0; i < 5000; ++i) {
        trans::CTQPBillingCodeBillingCode c;
        // Every third code is allowed (1), the others are not (2). The reply turns these into 1
        // and 0, so code 3 reads 1 and code 4 reads 0.
        c.allowed = i % 3 == 0 ? 1 : 2;
        c.code = L"C&" + std::to_wstring(i);
        c.name = L"<Project ]]> " + std::to_wstring(i) + L">";
        search.codes.push_back(c);
    }
    server->setAnswer(kCmdSearchBillingCode, search);
    const std::optional<std::string> reply = proxy.searchBillingCode("");
    ASSERT_TRUE(reply);
    const std::optional<PlistValue> list = DataReplyValue(*reply);
    ASSERT_TRUE(list && list->array()) << "not a property-list array";
    const ValueArray& codes = *list->array();
    // The reply is cut short, but the exact number of codes is left open: it only has to be more
    // than 100 and fewer than all 5,000.
    ASSERT_GT(codes.size(), 100u);
    ASSERT_LT(codes.size(), 5000u);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        ASSERT_TRUE(codes[i].dictionary());
        const ValueDictionary& entry = *codes[i].dictionary();
        // Entry i must be code i, so the list starts at the beginning and has no gaps. ASSERT
        // stops at the first wrong entry instead of reporting thousands.
        ASSERT_EQ(Text(entry, "code"), "C&" + std::to_string(i));
        ASSERT_EQ(Text(entry, "name"), "<Project ]]> " + std::to_string(i) + ">");
        ASSERT_EQ(Integer(entry, "allowed"), std::optional<int64_t>(i % 3 == 0 ? 1 : 0));
    }
    const auto searched = server->waitFor<BillingSearchArrival>(kCmdSearchBillingCode, 0);
    ASSERT_TRUE(searched);
    EXPECT_EQ(searched->token, kToken);
    EXPECT_TRUE(searched->flag);
}

TEST_F(SessionRequests, WithTheServerDownEveryRequestIsAnswered)
{
    startAll();
    // The server stops only after everything has started, so the application already has its
    // session and just the calls to the server can fail.
    server->stop();
    PelloraDaemonProxy& proxy = app->proxy();

    // These four requests give no result to check here; that they left the connection usable shows
    // in the billing calls on the same proxy below.
    app->proxy().authenticate("alice", "CORP", "pw");
    std::vector<uint8_t> apReq(16, 1);
    app->proxy().authenticateKerberos(std::span<const uint8_t>(apReq), 0);
    app->proxy().logoutFromPellora();
    app->proxy().openSelfService();
    EXPECT_FALSE(proxy.isClientBillingEnabled());

    std::optional<ValueDictionary> active = ReplyDictionary(proxy.getActiveClientBilling());
    ASSERT_TRUE(active);
    // All three keys must be present with empty texts, so the dialog's reply keeps its form
    // without a server.
    for (const char* key : {"Caption", "CodeText", "ResultText"})
        EXPECT_EQ(Text(*active, key), "") << key;

    std::optional<ValueDictionary> set = ReplyDictionary(proxy.attemptToSetBillingCode("4711", "cb-1", "", true));
    ASSERT_TRUE(set);
    // A failed attempt is not reported as closing: the flag is 0, as when the server itself
    // declines to close.
    EXPECT_EQ(Integer(*set, "close"), std::optional<int64_t>(0));
    EXPECT_EQ(Text(*set, "text"), "");

    const std::optional<std::string> found = proxy.searchBillingCode("x");
    ASSERT_TRUE(found);
    const std::optional<PlistValue> list = DataReplyValue(*found);
    ASSERT_TRUE(list && list->array());
    // The search gives a well-formed list with no entries, which a caller can read like any other
    // result.
    EXPECT_TRUE(list->array()->empty());

    // Still connected and answering.
    testsupport::RawClient raw = testsupport::RawClient::Connect();
    EXPECT_EQ(raw.call(testsupport::HeaderPacket(kPacketTypeNOP, kPacketNOPSize, 1)), std::optional<int32_t>(0));
    // A server that is down has to show in the answers above, not through this line in the
    // daemon's log.
    EXPECT_EQ(daemon->countInLog("A request's server call failed"), 0u);
}

} // namespace
} // namespace sessiontest
