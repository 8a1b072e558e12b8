// Log-in of a client session against the test server: public key (58),
// password log-in (56), unauthentication (57), Kerberos data (36, 42) and the
// PIN reply (61); raw peers for what the server half must refuse or keep.
#include "tests/trans/OnePeer.h"
#include "tests/trans/OpensslKeys.h"
#include "tests/trans/Workstation.h"

#include "tests/support/tqpserver/LoginHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/ClientToken.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <gtest/gtest.h>

#include <future>
#include <poll.h>

namespace {

using commtest::Bytes;
using commtest::operator+;
using trans::CTQPCommClass;
using transtest::Fd;

// A raw-data block as a sender puts it on the wire: u32 size, the bytes.
std::vector<uint8_t> rawBlock(const std::vector<uint8_t>& bytes)
{
    // The size counts the bytes alone and not itself: a three-byte block has the size 3 and takes
    // seven bytes on the wire. Tests that need a size with no bytes behind it write the u32 by
    // hand.
    return Bytes().u32(static_cast<uint32_t>(bytes.size())).data + bytes;
}

// A listening port nobody accepts on: a client that connected is left pending.
class SilentPort {
public:
    SilentPort()
        : m_fd(commtest::listenLoopback(m_port))
    {
    }
    uint16_t port() const { return m_port; }
    bool connected() const
    {
        // A timeout of 0 makes this a look at the present state, so it is meant to be asked after
        // the client call has returned. The pending connection stays in the queue, and asking
        // again gives the same answer.
        pollfd entry{m_fd.get(), POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }

private:
    // Must stay declared before m_fd. Members are initialized in this order, and listenLoopback
    // writes the port while m_fd is built; the other way round, the initializer 0 would overwrite
    // it.
    uint16_t m_port = 0;
    Fd m_fd;
};

TEST(Wstr2ustr, AppendsUtf16LittleEndianWithoutMarkOrTerminator)
{
    struct Case {
        std::wstring text;
        TqpBytes bytes;
    };
    // U+1F600 does not fit in one 16-bit unit and becomes the pair D83D DE00, low byte first: 3D
    // D8 00 DE. The accented letter shows that a value below 0x100 still takes two bytes.
    const Case cases[] = {
        {L"ab", {0x61, 0x00, 0x62, 0x00}},
        {L"\u00e9", {0xE9, 0x00}},
        {L"\u4e2d", {0x2D, 0x4E}},
        {L"\U0001F600", {0x3D, 0xD8, 0x00, 0xDE}},
        {L"", {}},
    };
    for (const Case& c : cases) {
        // Starts with one byte so that a conversion which replaces the content, instead of adding
        // to it, fails even for the empty text.
        TqpBytes out = {0x01};
        CTQPCommClass::wstr2ustr(out, c.text);
        EXPECT_EQ(out, TqpBytes{0x01} + c.bytes) << "appends after what was there";
    }
}

// Keys have to be in place before they are fetched: a test that wants its own pair calls useKeys
// or useOpensslKeys first and fetchKey after. Without that the server hands out the key of its own
// process.
class Login : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    // The server answers 58 with this pair and decrypts 56 and 61 with it.
    void useKeys(const TqpBytes& publicKey, const TqpBytes& privateKey)
    {
        tqpserver::PublicKeyAnswer answer;
        answer.keys = tqpserver::LoginKeys{publicKey, privateKey};
        server.setAnswer(tqpserver::kCmdPublicKey, answer);
    }

    // An openssl-made pair; the public key in PKCS#1 form.
    void useOpensslKeys()
    {
        const keytest::OpensslKey key = keytest::makeOpensslKey(dir, 2048);
        useKeys(key.publicPkcs1, key.privateDer);
    }

    // A failed fetch is recorded but does not end the test; the caller then goes on with whatever
    // the key holds, so later failures may only follow from this one.
    TqpBytes fetchKey()
    {
        CTQPCommClass object("127.0.0.1", server.port(), 4);
        TqpBytes key;
        EXPECT_EQ(object.getPTPublicKey(&key), 0);
        return key;
    }

    tqpserver::TestServer server;
    keytest::TempDir dir;
};

// The texts of one log-in, which travel as three separately encrypted blocks; `what` names the row
// in a failure message.
struct Credentials {
    const char* what;
    std::wstring user;
    std::wstring domain;
    std::wstring password;
};

// The rows go from one byte per character to characters that need two UTF-16 units. The last
// password has three characters but five units, so a length counted in characters would cut it
// short.
const Credentials kCredentials[] = {
    {"ASCII", L"alice", L"CORP", L"s3cret!"},
    {"accents", L"J\u00fcrgen", L"\u00c9quipe", L"p\u00e4ss\u00f6rd"},
    {"CJK", L"\u738b\u5c0f\u660e", L"\u4e2d\u6587", L"\u5bc6\u7801"},
    {"outside the BMP", L"\U0001F600", L"d\U0001F600", L"\U0001F600\U0001F601x"},
};

// The server recovers every text exactly from three 256-byte blocks; its
// answer reaches the caller. `nth` counts the server's arrivals of 56.
void logInEach(tqpserver::TestServer& server, const TqpBytes& key)
{
    // Starts at 0, so the server must not have received a password log-in before this function is
    // called. Fetching the key does not count, as that is a different command.
    size_t nth = 0;
    for (const Credentials& c : kCredentials) {
        SCOPED_TRACE(c.what);
        tqpserver::PasswordLoginAnswer answer;
        // Gives -3, -4, -5 and -6 in turn, so a result left over from the round before cannot
        // pass, and negative values are shown to survive the way back.
        answer.result = static_cast<trans::ClientLoginResult>(-3 - static_cast<int>(nth));
        answer.text = L"Willkommen " + c.user;
        server.setAnswer(tqpserver::kCmdPasswordLogin, answer);

        CTQPCommClass object("127.0.0.1", server.port(), 4);
        std::wstring text;
        trans::ClientLoginResult result{};
        ASSERT_EQ(object.sendPTAuthentication(0, "token-7", c.user, c.domain, c.password, key, &text, &result), 0);
        EXPECT_EQ(result, answer.result);
        EXPECT_EQ(text, answer.text);

        const auto arrival = server.waitFor<tqpserver::PasswordLoginArrival>(tqpserver::kCmdPasswordLogin, nth++);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->flag, 0);
        EXPECT_EQ(arrival->token, "token-7");
        // An RSA block is as long as the key's modulus: 2,048 bits are 256 bytes, whatever the
        // length of the text. The helper therefore needs a key of that size.
        EXPECT_EQ(arrival->blockSizes, (std::array<uint32_t, 3>{256, 256, 256}));
        EXPECT_EQ(arrival->userName, c.user);
        EXPECT_EQ(arrival->password, c.password);
        EXPECT_EQ(arrival->domain, c.domain);
    }
}

TEST_F(Login, PasswordLogInWithTheServersOwnKey)
{
    // No answer is set for the key request here, so this is the pair the server makes for itself,
    // and it must also decrypt with it.
    const TqpBytes key = fetchKey();
    EXPECT_EQ(key, tqpserver::processLoginKeys().publicKey);
    logInEach(server, key);
}

TEST_F(Login, PasswordLogInWithKeysMadeByOpenssl)
{
    const keytest::OpensslKey key = keytest::makeOpensslKey(dir, 2048);
    // Both encodings of the same public key must come back byte for byte, not converted into one
    // another. The private key fits either, so only the public part changes between the rounds.
    for (const TqpBytes* publicKey : {&key.publicPkcs1, &key.publicSpki}) {
        useKeys(*publicKey, key.privateDer);
        EXPECT_EQ(fetchKey(), *publicKey);
    }
    // Logs in with the SPKI form, which is also the one the server was left with after the loop.
    // The PKCS#1 form is used for encrypting in the tests that call useOpensslKeys.
    logInEach(server, key.publicSpki);
}

TEST_F(Login, KeyThatDoesNotEncryptOrTextTooLongGivesTwoWithoutConnecting)
{
    const keytest::OpensslKey good = keytest::makeOpensslKey(dir, 2048);
    const keytest::OpensslKey small = keytest::makeOpensslKey(dir, 1024);
    const TqpBytes notDer = {'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'};
    struct Case {
        const char* what;
        const TqpBytes* key;
        std::wstring user;
        std::wstring password;
    };
    // 122 units are 244 bytes in UTF-16 and still fit into one block of a 2,048-bit key; one more
    // unit makes 246 and is refused.
    const std::wstring longest(122, L'p');
    // The 1,024-bit key gets texts of a single letter, so it is turned down for its size and not
    // for lack of room. The last row has only 62 characters, but they take 124 units or 248 bytes:
    // the limit is on encoded bytes, not characters.
    const Case cases[] = {
        {"empty key", nullptr, L"u", L"p"},
        {"not DER", &notDer, L"u", L"p"},
        {"1,024-bit key", &small.publicPkcs1, L"u", L"p"},
        {"123-unit password", &good.publicPkcs1, L"u", longest + L"p"},
        {"62 characters outside the BMP", &good.publicPkcs1, std::wstring(62, L'\U0001F600'), L"p"},
    };
    const TqpBytes empty;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new port for each row, since a connection left pending by one row would otherwise be
        // blamed on the next.
        SilentPort port;
        CTQPCommClass object("127.0.0.1", port.port(), 4);
        std::wstring text = L"kept";
        EXPECT_EQ(object.sendPTAuthentication(0, "t", c.user, L"d", c.password, c.key ? *c.key : empty, &text,
                                              nullptr),
                  2);
        // The blocks are encrypted before the connection is opened, so a key or text that cannot
        // be used costs the server nothing. Moving the connection forward would break this.
        EXPECT_FALSE(port.connected());
        EXPECT_EQ(text, L"kept");
    }

    useKeys(good.publicPkcs1, good.privateDer);
    CTQPCommClass object("127.0.0.1", server.port(), 4);
    // The counterpart to the refused rows: a password of exactly the longest length goes through
    // and is recovered whole. The outputs are null, which the call has to accept on success as
    // well.
    EXPECT_EQ(object.sendPTAuthentication(0, "t", L"u", L"d", longest, good.publicPkcs1, nullptr, nullptr), 0);
    const auto arrival = server.waitFor<tqpserver::PasswordLoginArrival>(tqpserver::kCmdPasswordLogin);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->password, longest);
}

TEST_F(Login, PasswordLogInWithoutAnswerGivesTwo)
{
    useOpensslKeys();
    tqpserver::PasswordLoginAnswer answer;
    answer.mode = tqpserver::AnswerMode::Drop;
    server.setAnswer(tqpserver::kCmdPasswordLogin, answer);
    CTQPCommClass object("127.0.0.1", server.port(), 4);
    // 9 is a mark set by the test; it has to be there still after the lost answer.
    trans::ClientLoginResult result = static_cast<trans::ClientLoginResult>(9);
    // fetchKey runs while the arguments are evaluated, before the log-in is sent. It succeeds
    // because only the answer to the log-in is dropped, not the one to the key request.
    EXPECT_EQ(object.sendPTAuthentication(0, "t", L"u", L"d", L"p", fetchKey(), nullptr, &result), 2);
    EXPECT_EQ(result, 9);

    commtest::ClosedPort closed;
    CTQPCommClass unreachable("127.0.0.1", closed.port(), 4);
    // Filled in advance to show that a key fetched earlier survives a failed attempt to fetch it
    // again.
    TqpBytes key = {1, 2, 3};
    EXPECT_EQ(unreachable.getPTPublicKey(&key), 2);
    EXPECT_EQ(key, (TqpBytes{1, 2, 3}));
}

// The key block is checked before anything is allocated.
TEST(PublicKey, BlockOverSixtyFourKibibytesIsRefused)
{
    const auto reply = commtest::rawBatch({Bytes().str("key").u32(0).record(1)});
    // The limit itself is allowed: 65,536 bytes are taken and 65,537 refused.
    struct Case {
        uint32_t size;
        int expected;
    };
    for (const Case c : {Case{64 * 1024, 0}, Case{64 * 1024 + 1, 2}}) {
        // Held open: the peer never reads what the workstation answers to the block.
        commtest::OnePeer peer(reply + rawBlock(std::vector<uint8_t>(c.size, 0x5A)), true);
        CTQPCommClass object("127.0.0.1", peer.port(), 4);
        // The accepted block is nothing but 0x5A and no real key, yet the call gives 0: fetching
        // does not look at the content. A bad key only shows when something is encrypted with it.
        // After a refusal the key stays empty.
        TqpBytes key;
        EXPECT_EQ(object.getPTPublicKey(&key), c.expected) << c.size;
        EXPECT_EQ(key.size(), c.expected == 0 ? c.size : 0u);
        EXPECT_EQ(commtest::recordsOf(peer.request()), std::vector<std::vector<uint8_t>>{commtest::headRecord(58, 1)});
    }
}

TEST_F(Login, UnauthenticationResultArrives)
{
    size_t nth = 0;
    for (bool value : {true, false}) {
        server.setAnswer(tqpserver::kCmdUnauthentication, tqpserver::UnauthenticationAnswer{{}, value});
        CTQPCommClass object("127.0.0.1", server.port(), 4);
        // Starts as the opposite of the scripted value, so both rounds prove that the output was
        // written.
        bool result = !value;
        EXPECT_EQ(object.sendUnauthenticationRequest("tok", &result), 0);
        EXPECT_EQ(result, value);
        const auto arrival = server.waitFor<tqpserver::UnauthenticationArrival>(tqpserver::kCmdUnauthentication, nth++);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->token, "tok");
    }
    server.setAnswer(tqpserver::kCmdUnauthentication, tqpserver::droppingAnswer<tqpserver::UnauthenticationAnswer>());
    CTQPCommClass object("127.0.0.1", server.port(), 4);
    // Here a lost answer does change the output: it goes from true to false. Callers cannot count
    // on the old value, unlike the log-in result, which is kept.
    bool result = true;
    EXPECT_EQ(object.sendUnauthenticationRequest("tok", &result), 2);
    EXPECT_FALSE(result);
}

TEST_F(Login, KerberosDataArrivesByteIdentical)
{
    struct Case {
        trans::KerbStat status;
        size_t length;
    };
    // Covers data with and without the waiting status, and an empty block under a status that
    // promises data. The token ends in a byte above 0x7F to show how such bytes are widened.
    const Case cases[] = {
        {trans::KERB_STAT_DATA, 1},
        {trans::KERB_STAT_DATA, 4096},
        {trans::KERB_STAT_DATA_WAIT, 4096},
        {trans::KERB_STAT_DATA, 0},
        {trans::KERB_STAT_NO_DATA, 0},
        {trans::KERB_STAT_FAILED, 0},
    };
    size_t nth = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.status) << " " << c.length);
        // The pattern repeats only after 251 bytes, so a part that is shifted or sent twice within
        // the 4,096 bytes does not match. It begins 7, 138, 18.
        const std::vector<uint8_t> apReq = pushtest::patternBytes(c.length);
        CTQPCommClass object("127.0.0.1", server.port(), 4);
        EXPECT_EQ(object.sendKerberosData("tok\xE9", apReq.data(), static_cast<unsigned>(apReq.size()), c.status),
                  0);
        const auto arrival = server.waitFor<tqpserver::KerberosDataArrival>(tqpserver::kCmdKerberosData, nth++);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->token, L"tok\u00e9"); // each byte one wide character
        EXPECT_EQ(arrival->status, c.status);
        EXPECT_EQ(arrival->apReq, apReq);
        EXPECT_EQ(arrival->peer, "127.0.0.1");
    }
}

TEST(KerberosData, WithoutDataOnlyTheBatchTravels)
{
    uint16_t port = 0;
    Fd listening = commtest::listenLoopback(port);
    // The accepting side runs on its own thread because the client call and the reading of its
    // bytes have to go on at the same time.
    auto received = std::async(std::launch::async, [&] {
        Fd peer(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::vector<uint8_t> batch = commtest::readBatch(peer.get());
        // Reads on until the connection ends. The client object is still alive when the result is
        // collected, so the end has to come from the call itself and not from the destructor.
        return std::make_pair(batch, transtest::readToEnd(peer.get()));
    });
    CTQPCommClass object("127.0.0.1", port, 4);
    // A valid pointer with the length 0: the length decides whether a block is sent, and this byte
    // must not turn up on the wire.
    const uint8_t unused = 0x77;
    EXPECT_EQ(object.sendKerberosData("tok", &unused, 0, trans::KERB_STAT_NO_DATA), 0);
    const auto [batch, after] = received.get();
    EXPECT_EQ(commtest::recordsOf(batch),
              (std::vector<std::vector<uint8_t>>{commtest::headRecord(36, 1), Bytes().str("tok").u8(2).record(1)}));
    EXPECT_TRUE(after.empty()) << "no block after the batch";
}

TEST(KerberosData, EmptyTokenOrNoServer)
{
    SilentPort silent;
    CTQPCommClass object("127.0.0.1", silent.port(), 4);
    const uint8_t apReq[3] = {1, 2, 3};
    // The empty token is refused before any connection is made, which the silent port confirms.
    EXPECT_EQ(object.sendKerberosData("", apReq, 3, trans::KERB_STAT_DATA), 1);
    EXPECT_FALSE(silent.connected());

    commtest::ClosedPort closed;
    CTQPCommClass unreachable("127.0.0.1", closed.port(), 4);
    // An unreachable server gives 1 here, the same as the empty token, where the password log-in
    // and the key request give 2. Callers cannot tell the two causes apart by the code.
    EXPECT_EQ(unreachable.sendKerberosData("tok", apReq, 3, trans::KERB_STAT_DATA), 1);

    std::wstring text;
    bool result = true;
    // This object never opened a connection, because the send above ended early. Reading a result
    // then gives 2, sets the result to false and fills in a fixed text, so both outputs are
    // written even on failure.
    EXPECT_EQ(object.getKerberosDataResult(&text, &result), 2);
    EXPECT_FALSE(result);
    EXPECT_EQ(text, L"Error reading reply from server ");
}

// The server half keeps the connection for status 5 only: a raw client reads
// the scripted answer there, and the end of the connection otherwise.
TEST_F(Login, ServerHalfAnswersOnTheOpenConnectionOnlyForStatusFive)
{
    tqpserver::KerberosDataAnswer answer;
    answer.text = L"Angemeldet \u00fc";
    answer.result = true;
    server.setAnswer(tqpserver::kCmdKerberosData, answer);
    // Three bytes, which is why the first byte of the server's answer below must be 3.
    const std::vector<uint8_t> apReq = {0x60, 0x82, 0x01};
    for (trans::KerbStat status : {trans::KERB_STAT_DATA_WAIT, trans::KERB_STAT_DATA}) {
        SCOPED_TRACE(int(status));
        Fd client = transtest::connectTo(server.port());
        ASSERT_TRUE(transtest::writeAll(
            client.get(), commtest::rawBatch({commtest::headRecord(36, 1), Bytes().str("t").u8(status).record(1)}) +
                              rawBlock(apReq)));
        // These two bytes come for either status and have to be read first; otherwise they would
        // be taken for the start of the answer batch.
        EXPECT_EQ(transtest::readExact(client.get(), 2), (std::vector<uint8_t>{3, 1})) << "size echo, received";
        if (status == trans::KERB_STAT_DATA_WAIT) {
            const auto records = commtest::recordsOf(commtest::readBatch(client.get()));
            ASSERT_EQ(records.size(), 1u);
            // The answer is built by hand instead of with wstr, to pin down its form: the length
            // in bytes, the units, then the result as one byte. The text has 12 characters of one
            // unit each, so the length is 24.
            Bytes expected;
            expected.u16(static_cast<uint16_t>(2 * answer.text.size()));
            for (wchar_t c : answer.text)
                expected.u16(static_cast<uint16_t>(c));
            expected.u8(1);
            EXPECT_EQ(records[0], expected.record(1));
        }
        // For status 5 the connection ends after the answer. For the other status nothing may
        // stand between the two bytes and the end, so an answer sent there by mistake would show
        // up here.
        EXPECT_TRUE(transtest::readToEnd(client.get()).empty());
    }
}

TEST(KerberosData, ServerHalfRefusesAnApReqOverSixtyFourKibibytes)
{
    // Gives both ends of one connection: accept sends the bytes from the raw client and returns
    // the server's half, whose methods the test then calls directly.
    commtest::Pushed pushed;
    auto connection = pushed.accept(
        commtest::rawBatch({commtest::headRecord(36, 1), Bytes().str("t").u8(0).record(1)}) +
        Bytes().u32(64 * 1024 + 1).data);
    ASSERT_TRUE(connection);
    ::shutdown(pushed.client(), SHUT_WR); // the announced bytes never come
    common::ClientToken token;
    std::unique_ptr<uint8_t[]> buffer;
    // 7 and the empty buffer show that a refused block leaves the outputs as they were, so a
    // caller never sees a length without the data for it.
    unsigned int length = 7;
    trans::KerbStat status{};
    std::string peer;
    EXPECT_EQ(connection->getKerberosData(&peer, &token, &buffer, &length, &status), 2);
    EXPECT_FALSE(buffer);
    EXPECT_EQ(length, 7u);
    // Gives 1 and not 2, although nothing more can be read from this connection: the pointer is
    // checked before the connection is used.
    EXPECT_EQ(connection->getKerberosData(&peer, &token, nullptr, &length, &status), 1) << "null buffer";
}

TEST_F(Login, KerberosDataRequest)
{
    server.setAnswer(tqpserver::kCmdKerberosDataRequest, tqpserver::KerberosDataRequestAnswer{{}, "realm", "spn"});
    CTQPCommClass object("127.0.0.1", server.port(), 4);
    std::string first;
    std::string second;
    EXPECT_EQ(object.requestTokenKerbData(&first, &second), 0);
    EXPECT_EQ(first, "realm");
    EXPECT_EQ(second, "spn");

    // The dropped answer holds other texts than the first one, so a call that took them over in
    // spite of the failure would replace "realm".
    server.setAnswer(tqpserver::kCmdKerberosDataRequest,
                     tqpserver::KerberosDataRequestAnswer{tqpserver::AnswerMode::Drop, "x", "y"});
    EXPECT_EQ(object.requestTokenKerbData(&first, &second), 2);
    EXPECT_EQ(first, "realm");

    commtest::ClosedPort closed;
    CTQPCommClass unreachable("127.0.0.1", closed.port(), 4);
    // Unlike the missing answer above, which gives 2, a connection that cannot be made gives 1.
    EXPECT_EQ(unreachable.requestTokenKerbData(&first, &second), 1);
}

TEST(KerberosDataRequest, ReplyCutShortThrowsToTheCaller)
{
    // The first string is whole; the second announces 9 bytes and the record ends there.
    commtest::OnePeer peer(commtest::rawBatch({Bytes().str("realm").u16(9).record(1)}));
    CTQPCommClass object("127.0.0.1", peer.port(), 4);
    std::string first = "kept";
    // A broken record is not turned into a return code: a const char* is thrown, and the caller
    // has to be ready to catch it. The first output keeps its value although its string could be
    // read, so outputs are set only after the whole record is.
    EXPECT_THROW(object.requestTokenKerbData(&first, nullptr), const char*);
    EXPECT_EQ(first, "kept");
    EXPECT_EQ(commtest::recordsOf(peer.request()), std::vector<std::vector<uint8_t>>{commtest::headRecord(42, 1)});
}

TEST_F(Login, PinReplyRoundTrips)
{
    // Has to come before fetchKey in the call below, so that the texts are encrypted with the key
    // whose private half the server will use.
    useOpensslKeys();
    server.setAnswer(tqpserver::kCmdPinReply, tqpserver::PinReplyAnswer{{}, 'k', L"PIN ok \u00e9"});
    CTQPCommClass object("127.0.0.1", server.port(), 4);
    char answer = 0;
    std::wstring text;
    EXPECT_EQ(object.sendPinReply("tok", "two", L"w\u00fcne", L"2222", L"drei", fetchKey(), 'v', &answer, &text), 0);
    EXPECT_EQ(answer, 'k');
    EXPECT_EQ(text, L"PIN ok \u00e9");
    const auto arrival = server.waitFor<tqpserver::PinReplyArrival>(tqpserver::kCmdPinReply);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->value, 'v');
    EXPECT_EQ(arrival->token, "tok");
    EXPECT_EQ(arrival->second, "two");
    // The server half fills its first, third and second text in block order.
    EXPECT_EQ(arrival->wide1, L"w\u00fcne");
    // So the caller's second wide text arrives in wide3 and the third in wide2. The three texts
    // differ, and changing the order in only one of the halves would break this match.
    EXPECT_EQ(arrival->wide3, L"2222");
    EXPECT_EQ(arrival->wide2, L"drei");

    SilentPort silent;
    CTQPCommClass nowhere("127.0.0.1", silent.port(), 4);
    // The empty key fails while the texts are being encrypted, so the call gives 2 and the silent
    // port sees no connection.
    EXPECT_EQ(nowhere.sendPinReply("t", "s", L"a", L"b", L"c", TqpBytes(), 'v', &answer, &text), 2);
    EXPECT_FALSE(silent.connected());
}

// The plain log-in request has no workstation half: a raw peer sends it.
TEST(PlainLogIn, ServerHalfReadsTheRecordAndAnswers)
{
    commtest::Pushed pushed;
    auto connection = pushed.accept(commtest::rawBatch(
        {commtest::headRecord(0, 1), Bytes().wstr("user").wstr("pw").wstr("dom").str("tok").record(1)}));
    ASSERT_TRUE(connection);
    std::string token;
    std::wstring user;
    std::wstring domain;
    std::wstring password;
    // The outputs come in another order than the record: on the wire it is user, password, domain,
    // token. Four different values make sure that none lands in its neighbour's place.
    ASSERT_EQ(connection->getSendClientLoginRequest(&token, &user, &domain, &password), 0);
    EXPECT_EQ(token, "tok");
    EXPECT_EQ(user, L"user");
    EXPECT_EQ(domain, L"dom");
    EXPECT_EQ(password, L"pw");
    // The result goes out in 16 bits, so -2 is written as 0xFFFE. It is sent on the same
    // connection the request came from, which therefore has to stay open between the two calls.
    ASSERT_EQ(connection->getSendClientLoginRequestSendResult(static_cast<trans::ClientLoginResult>(-2)), 0);
    EXPECT_EQ(commtest::recordsOf(commtest::readBatch(pushed.client())),
              std::vector<std::vector<uint8_t>>{Bytes().u16(0xFFFE).record(1)});
}

// Credential blocks are checked before anything is allocated.
TEST(PasswordLogIn, ServerHalfRefusesABlockOverFourKibibytes)
{
    commtest::Pushed pushed;
    // The first block is complete and of the usual 256 bytes; the second announces 4,097, one more
    // than the limit allows.
    auto connection = pushed.accept(
        commtest::rawBatch({commtest::headRecord(56, 1), Bytes().u8(0).str("t").record(1)}) +
        rawBlock(std::vector<uint8_t>(256, 1)) + Bytes().u32(4 * 1024 + 1).data);
    ASSERT_TRUE(connection);
    ::shutdown(pushed.client(), SHUT_WR); // the announced bytes never come
    std::wstring user = L"kept";
    // The outputs this test does not look at are null, and no usable private key is passed. `user`
    // has to stay as it was even though one whole block had already come in.
    EXPECT_EQ(connection->getPTRequest(nullptr, TqpBytes(), nullptr, &user, nullptr, nullptr), 2);
    EXPECT_EQ(user, L"kept");
}

} // namespace
