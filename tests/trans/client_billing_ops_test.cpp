// Client billing against the test server: active (50), caption (46), set
// billing code (47), cancel or OK (48) and the code search (49); raw peers for
// the wire form and replies that break off.
#include "tests/trans/OnePeer.h"

#include "tests/support/tqpserver/BillingHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/MessageTexts.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {

using commtest::Bytes;
using BillingCode = trans::CTQPBillingCodeBillingCode;
using trans::CTQPCommClass;

// Runs the client's billing calls and checks both ends of the exchange: the return code and
// outputs on the calling side, and the request as the server or a raw peer got it. With the
// Billing fixture a test scripts an answer through setAnswer, makes the call on a CTQPCommClass
// and then waits for the recorded arrival. The plain tests use a peer with fixed reply bytes, a
// closed port or a bare listening socket, where the exact bytes or the lack of a connection
// matter. Code 0 means success, 1 a null result vector, and 2 an unreachable server or a reply
// that broke off.
UntranslatedString message(MsgId id, const std::wstring& text, const std::wstring& argument)
{
    UntranslatedString value(id, text, 0);
    // The order counts: the text argument comes first and 42 second, to match %1% and %2% in the
    // texts the tests pass in.
    value.addArgument(argument);
    value.addArgument(42);
    return value;
}

// A table id travels with its built-in text, so the two compare in the reader's language.
void expectSame(const UntranslatedString& a, const UntranslatedString& b)
{
    EXPECT_EQ(a.msgId(), b.msgId());
    EXPECT_EQ(a.argumentCount(), b.argumentCount());
    // The arguments are not compared one by one; a wrong value or order shows up here, once it is
    // filled into the resolved text.
    EXPECT_EQ(a.resolve(i18n::getMsg), b.resolve(i18n::getMsg));
}

// Compares field by field with EXPECT, so one failing run names each field that differs instead of
// stopping at the first.
void expectSame(const BillingCode& a, const BillingCode& b)
{
    EXPECT_EQ(a.allowed, b.allowed);
    EXPECT_EQ(a.furtherValue, b.furtherValue);
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.furtherText, b.furtherText);
    EXPECT_EQ(a.furtherText2, b.furtherText2);
}

// The further texts are derived from the code and the name, so swapped fields are noticed: code(1,
// L"P-100", L"Marketing") gets "after P-100" and "after Marketing".
BillingCode code(int32_t allowed, const std::wstring& code, const std::wstring& name, int32_t value = 7)
{
    BillingCode out;
    out.allowed = allowed;
    out.furtherValue = value;
    out.code = code;
    out.name = name;
    out.furtherText = L"after " + code;
    out.furtherText2 = L"after " + name;
    return out;
}

// One billing code record as the server writes it.
std::vector<uint8_t> codeRecord(const std::string& code, int16_t allowed)
{
    // The order of the fields is the wire order. `allowed` travels in 16 bits, so -1 is written as
    // 0xFFFF and the reader has to extend the sign to get -1 back in its 32-bit field. The u32 is
    // what arrives as furtherValue.
    return Bytes().wstr(code).wstr("x").u32(1).wstr("name").wstr("y").u16(static_cast<uint16_t>(allowed)).record(1);
}

// The test framework builds a new fixture for each test, so scripted answers and the numbering of
// arrivals start afresh with a newly started server.
class Billing : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }
    tqpserver::TestServer server;
};

TEST_F(Billing, ActiveByteIsPassedOnUnchanged)
{
    struct Case {
        char active;
        bool flag;
    };
    // The server keeps its arrivals over the rounds of the loop. The index moves on with them;
    // without it, later rounds would look at the first request again.
    size_t nth = 0;
    for (const Case c : {Case{1, true}, Case{2, false}, Case{0, true}}) {
        SCOPED_TRACE(int(c.active));
        server.setAnswer(tqpserver::kCmdBillingActive,
                         tqpserver::BillingActiveAnswer{{}, c.active, L"Projekt w\u00e4hlen", c.flag});
        CTQPCommClass object("127.0.0.1", server.port(), 4);
        // 9 is none of the bytes the server sends, so an output that was never written cannot pass
        // for an answer. The flag below starts as the opposite of the expected one for the same
        // reason.
        char active = 9;
        std::wstring text;
        bool flag = !c.flag;
        EXPECT_EQ(object.cbActive("tok", &active, &text, &flag), 0);
        EXPECT_EQ(active, c.active);
        EXPECT_EQ(text, L"Projekt w\u00e4hlen");
        EXPECT_EQ(flag, c.flag);
        const auto arrival = server.waitFor<tqpserver::BillingTokenArrival>(tqpserver::kCmdBillingActive, nth++);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->token, "tok");
    }
    server.setAnswer(tqpserver::kCmdBillingActive, tqpserver::droppingAnswer<tqpserver::BillingActiveAnswer>());
    CTQPCommClass object("127.0.0.1", server.port(), 4);
    char active = 9;
    // A dropped reply gives 2 and leaves the caller's byte alone. The text and flag pointers are
    // null here, so the call has to get through this path without them.
    EXPECT_EQ(object.cbActive("tok", &active, nullptr, nullptr), 2);
    EXPECT_EQ(active, 9);
}

TEST_F(Billing, CaptionRoundTripsInTheVersionTwoLayout)
{
    tqpserver::BillingCaptionAnswer answer;
    // One reply carries three kinds of id: a text of its own, a table id whose text is left empty,
    // and no id at all. They have two arguments each, so the argument count is checked for the
    // three kinds.
    answer.caption.caption = message(UntranslatedString::kOwnTextMsgId, L"Kosten f\u00fcr %1% (%2%)", L"Job");
    answer.caption.narrowText = "narrow";
    answer.caption.codeText = message(3, L"", L"code");
    answer.caption.resultText = message(UntranslatedString::kNoMsgId, L"", L"r");
    server.setAnswer(tqpserver::kCmdBillingCaption, answer);

    CTQPCommClass object("127.0.0.1", server.port(), 4);
    trans::ClientBillingCaption caption;
    ASSERT_EQ(object.cbGetCaption("tok", caption), 0);
    expectSame(caption.caption, answer.caption.caption);
    EXPECT_EQ(caption.narrowText, "narrow");
    expectSame(caption.codeText, answer.caption.codeText);
    expectSame(caption.resultText, answer.caption.resultText);
    const auto arrival = server.waitForArrival(tqpserver::kCmdBillingCaption);
    ASSERT_TRUE(arrival);
    // The layout is picked by the version in the request head, so the round trip above proves the
    // version 2 form only together with this check.
    EXPECT_EQ(arrival->version, 2);

    server.setAnswer(tqpserver::kCmdBillingCaption, tqpserver::droppingAnswer<tqpserver::BillingCaptionAnswer>());
    // Filled before the call to show that a lost reply does not clear or half fill the caller's
    // caption. The same object is used again, so one finished call must not stop the next.
    trans::ClientBillingCaption untouched;
    untouched.narrowText = "kept";
    EXPECT_EQ(object.cbGetCaption("tok", untouched), 2);
    EXPECT_EQ(untouched.narrowText, "kept");
}

TEST_F(Billing, SetBillingCodeRoundTripsInTheVersionTwoLayout)
{
    tqpserver::SetBillingCodeAnswer answer;
    answer.reply.accepted = true;
    answer.reply.firstMessage = message(UntranslatedString::kOwnTextMsgId, L"Code %1% ok", L"P-1");
    answer.reply.secondMessage = message(5, L"", L"zwei");
    server.setAnswer(tqpserver::kCmdSetBillingCode, answer);

    // The four request fields have different values, so two that trade places on the wire fail the
    // checks on the arrival.
    trans::SetClientBillingCode request;
    request.sessionToken = "tok";
    request.billingCode = L"P-\u00c4";
    request.ticketId = "ticket-3";
    request.validTime = L"2026-12-31";
    CTQPCommClass object("127.0.0.1", server.port(), 4);
    trans::SetClientBillingCodeReply reply;
    ASSERT_EQ(object.cbSetBillingCode(request, reply), 0);
    EXPECT_TRUE(reply.accepted);
    expectSame(reply.firstMessage, answer.reply.firstMessage);
    expectSame(reply.secondMessage, answer.reply.secondMessage);

    const auto arrival = server.waitFor<trans::SetClientBillingCode>(tqpserver::kCmdSetBillingCode);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->sessionToken, "tok");
    EXPECT_EQ(arrival->billingCode, L"P-\u00c4");
    EXPECT_EQ(arrival->ticketId, "ticket-3");
    EXPECT_EQ(arrival->validTime, L"2026-12-31");
    // waitFor gives the decoded fields, waitForArrival the version from the head. The result is
    // read without a check of its own because the arrival was already asserted above.
    EXPECT_EQ(server.waitForArrival(tqpserver::kCmdSetBillingCode)->version, 2);
}

TEST(BillingCancelOrOk, ConfirmedFalseIsByteZeroAfterTheTicket)
{
    // No reply is scripted for this peer, and the call still gives 0: success here says that the
    // request was sent, not that the server agreed to it.
    commtest::OnePeer peer;
    CTQPCommClass object("127.0.0.1", peer.port(), 4);
    EXPECT_EQ(object.cbSendCancelOrOk("tok", "ticket-1", false), 0);
    EXPECT_EQ(commtest::recordsOf(peer.request()),
              (std::vector<std::vector<uint8_t>>{commtest::headRecord(48, 1),
                                                 Bytes().str("tok").str("ticket-1").u8(0).record(1)}));

    commtest::ClosedPort closed;
    CTQPCommClass unreachable("127.0.0.1", closed.port(), 4);
    // A refused connection is the failure the caller does get to see, and it is reported as 2.
    EXPECT_EQ(unreachable.cbSendCancelOrOk("tok", "ticket-1", true), 2);
}

TEST_F(Billing, CancelOrOkArrives)
{
    CTQPCommClass object("127.0.0.1", server.port(), 4);
    EXPECT_EQ(object.cbSendCancelOrOk("tok", "ticket-2", true), 0);
    // Since the call's 0 does not tell what the server read, the values are taken from the
    // arrival. This one confirms with true, the counterpart to the byte 0 checked in the wire
    // test.
    const auto arrival = server.waitFor<tqpserver::BillingCancelOrOkArrival>(tqpserver::kCmdBillingCancelOrOk);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->token, "tok");
    EXPECT_EQ(arrival->ticketId, "ticket-2");
    EXPECT_TRUE(arrival->confirmed);
}

TEST_F(Billing, SearchReturnsTheMatchingCodesWithEveryField)
{
    tqpserver::BillingSearchAnswer answer;
    answer.codes = {code(1, L"P-100", L"Marketing"), code(-1, L"P-200", L"Vertrieb M\u00fcnchen", -5),
                    code(1, L"X-300", L"Entwicklung"), code(0, L"VER-9", L"Sonstiges")};
    server.setAnswer(tqpserver::kCmdSearchBillingCode, answer);
    // `found` holds indexes into answer.codes in the order the results must have. A maximum of 0
    // sets no limit: the empty text with 0 finds four codes, with 2 only the first two.
    struct Case {
        std::wstring text;
        unsigned int maximum;
        std::vector<size_t> found;
    };
    const Case cases[] = {
        {L"p-", 0, {0, 1}},        // code, any case
        {L"M\u00dcN", 0, {1}},     // name, any case
        {L"ver", 0, {1, 3}},       // name of one, code of the other
        {L"", 0, {0, 1, 2, 3}},    // empty text matches all
        {L"", 2, {0, 1}},          // at most the maximum
        {L"nowhere", 0, {}},       // count 0: nothing appended
    };
    size_t nth = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.found.size() << " found");
        CTQPCommClass object("127.0.0.1", server.port(), 4);
        // The vector starts with one entry because results are appended. That is why the checks
        // below count from 1: for "ver", codes[1] must equal answer.codes[1] and codes[2] must
        // equal answer.codes[3].
        std::vector<BillingCode> codes = {code(1, L"before", L"b")};
        ASSERT_EQ(object.cbSearchBillingCode("tok", true, c.text, c.maximum, &codes), 0);
        // Asserted rather than expected, as the loop below indexes by this size and would run past
        // the end of a shorter vector.
        ASSERT_EQ(codes.size(), 1 + c.found.size());
        for (size_t i = 0; i < c.found.size(); ++i)
            expectSame(codes[1 + i], answer.codes[c.found[i]]);
        const auto arrival = server.waitFor<tqpserver::BillingSearchArrival>(tqpserver::kCmdSearchBillingCode, nth++);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->token, "tok");
        EXPECT_TRUE(arrival->flag);
        EXPECT_EQ(arrival->searchText, c.text);
        EXPECT_EQ(arrival->maximum, c.maximum);
    }
}

TEST(BillingSearch, RequestWireForm)
{
    // A reply of one record with the count 0 is complete; no batch with codes follows it.
    commtest::OnePeer peer(commtest::rawBatch({Bytes().u32(0).record(1)}));
    CTQPCommClass object("127.0.0.1", peer.port(), 4);
    std::vector<BillingCode> codes;
    EXPECT_EQ(object.cbSearchBillingCode("t", true, L"ab", 0, &codes), 0);
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(commtest::recordsOf(peer.request()),
              (std::vector<std::vector<uint8_t>>{commtest::headRecord(49, 1),
                                                 Bytes().str("t").u8(1).wstr("ab").u32(0).record(1)}));
}

TEST(BillingSearch, MissingCodesGiveTwoAndKeepThoseRead)
{
    // `announced` is the count in the first batch, `sent` the number of code batches that really
    // follow, and `kept` what the caller must still hold after the failure.
    struct Case {
        const char* what;
        uint32_t announced;
        uint32_t sent;
        size_t kept;
    };
    // In the second case the peer sends as many codes as it announced, so reading ends at the
    // limit and not for lack of data. In the third, memory must not be set aside by the announced
    // count; the single code sent is still kept.
    const Case cases[] = {
        {"3 announced, 2 sent", 3, 2, 2},
        {"more than the most read", trans::kMaxBillingCodes + 1, trans::kMaxBillingCodes + 1,
         trans::kMaxBillingCodes},
        {"a count no memory holds", 0xFFFFFFFFu, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The count has a batch to itself and each code follows in another, so a reply can end
        // cleanly between two codes.
        std::vector<uint8_t> reply = commtest::rawBatch({Bytes().u32(c.announced).record(1)});
        for (uint32_t i = 0; i < c.sent; ++i) {
            const std::vector<uint8_t> batch = commtest::rawBatch({codeRecord("c" + std::to_string(i), -1)});
            reply.insert(reply.end(), batch.begin(), batch.end());
        }
        commtest::OnePeer peer(reply);
        CTQPCommClass object("127.0.0.1", peer.port(), 4);
        std::vector<BillingCode> codes;
        EXPECT_EQ(object.cbSearchBillingCode("t", true, L"", 0, &codes), 2);
        ASSERT_EQ(codes.size(), c.kept);
        // Names run from c0, so with 2 kept the last one is c1. This shows that the codes kept are
        // the first ones, in order.
        EXPECT_EQ(codes.back().code, L"c" + std::to_wstring(c.kept - 1));
        EXPECT_EQ(codes.back().allowed, -1);
        EXPECT_EQ(codes.back().furtherValue, 1);
    }
}

TEST(BillingSearch, NullVectorGivesOneWithoutConnecting)
{
    uint16_t port = 0;
    // The system completes a connection to a listening socket even when nobody accepts it, and
    // poll then reports it as readable. With a timeout of 0, a result of 0 after the call means
    // that no connection is pending.
    transtest::Fd listening = commtest::listenLoopback(port);
    CTQPCommClass object("127.0.0.1", port, 4);
    EXPECT_EQ(object.cbSearchBillingCode("t", true, L"", 0, nullptr), 1);
    pollfd entry{listening.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "no connection";
}

TEST(BillingUnreachable, EveryRequestGivesTwo)
{
    commtest::ClosedPort closed;
    // One object serves the four calls, so a failed connection must not change what the next call
    // returns.
    CTQPCommClass object("127.0.0.1", closed.port(), 4);
    trans::ClientBillingCaption caption;
    trans::SetClientBillingCodeReply reply;
    std::vector<BillingCode> codes;
    char active = 0;
    EXPECT_EQ(object.cbGetCaption("t", caption), 2);
    EXPECT_EQ(object.cbSetBillingCode(trans::SetClientBillingCode(), reply), 2);
    EXPECT_EQ(object.cbSearchBillingCode("t", true, L"", 0, &codes), 2);
    EXPECT_EQ(object.cbActive("t", &active, nullptr, nullptr), 2);
}

} // namespace
