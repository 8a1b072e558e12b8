// The server halves of the log-in, billing and message commands by the version
// of the request they answer: what each reads, refuses with a result, or
// refuses with "Protocol not supported".
#include "tests/trans/OnePeer.h"

#include "common/trans/CTQPCommClass/ClientBilling.h"
#include "common/trans/CTQPCommClass/ClientMessage.h"
#include "common/trans/CTQPCommClass/ClientToken.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using commtest::Bytes;
using trans::CTQPCommClass;

// Lies outside the results 0, 1 and 2 expected in the table, so a thrown refusal can stand in the
// same column as a returned one without being mistaken for it.
constexpr int kNotSupported = -1000;

// What a server half gave: its result (kNotSupported for the thrown text) and
// the first text it read ("" when it read none).
struct Outcome {
    int result = 0;
    std::string read;
    // Compares result and text together: a half that returns the right number but leaves a token
    // behind on refusal does not match.
    bool operator==(const Outcome&) const = default;
};

// Sits in the same namespace as Outcome so that the test framework finds it and prints a failed
// row as, for example, 2 "t".
std::ostream& operator<<(std::ostream& out, const Outcome& outcome)
{
    return out << outcome.result << " \"" << outcome.read << "\"";
}

using Call = std::function<Outcome(CTQPCommClass&)>;

// One row of the table: a request of the given version, the server half to call on it and what
// that must give. The name only labels the row in failure output and has no effect on the call.
struct Case {
    const char* name;
    uint16_t version;
    // Payload of record 1; none: the batch has no record 1.
    std::optional<std::vector<uint8_t>> record;
    Call call;
    Outcome expected;
};

// Parsers that read one token text.
Call tokenReader(int (CTQPCommClass::*parser)(std::string&))
{
    // The member pointer is captured by value, so the returned call stays valid after tokenReader
    // has ended. If the parser throws, no Outcome is built and the table loop supplies one.
    return [parser](CTQPCommClass& c) {
        std::string token;
        const int result = (c.*parser)(token);
        return Outcome{result, token};
    };
}

// The payload for requests that need only a token. The answer rows use it too, although their
// calls do not look at what it holds.
const std::vector<uint8_t> kToken = Bytes().str("t").data;

// The order inside the braces matters: initialisers in a braced list are evaluated from left to
// right, so the parser has filled token before it is copied into the second member. Round brackets
// would not promise that. The calls below rely on the same rule.
const Call kPTRequest = [](CTQPCommClass& c) {
    std::string token;
    return Outcome{c.getPTRequest(nullptr, TqpBytes(), &token, nullptr, nullptr, nullptr), token};
};
// Outputs the table does not compare are passed as null, here and in the other pointer-based
// calls.
const Call kPINRequest = [](CTQPCommClass& c) {
    std::string token;
    return Outcome{c.getPINRequest(nullptr, TqpBytes(), &token, nullptr, nullptr, nullptr, nullptr), token};
};
const Call kPlainLogIn = [](CTQPCommClass& c) {
    std::string token;
    return Outcome{c.getSendClientLoginRequest(&token, nullptr, nullptr, nullptr), token};
};
const Call kUnauthentication = [](CTQPCommClass& c) {
    std::string token;
    return Outcome{c.getUnauthentication(&token), token};
};
// The token arrives as a ClientToken and is turned into text for the comparison; the empty text
// expected in the refused rows is that of a token never assigned.
const Call kKerberosData = [](CTQPCommClass& c) {
    common::ClientToken token;
    std::unique_ptr<uint8_t[]> buffer;
    unsigned int length = 0;
    trans::KerbStat status{};
    return Outcome{c.getKerberosData(nullptr, &token, &buffer, &length, &status), token.to_string()};
};
// This parser fills a whole request structure; its session token stands for the text that was
// read.
const Call kSetBillingCode = [](CTQPCommClass& c) {
    trans::SetClientBillingCode request;
    return Outcome{c.cbGetSetBillingCode(request), request.sessionToken};
};
// The outputs are references, so each needs a variable even though only the token is compared.
const Call kCancelOrOk = [](CTQPCommClass& c) {
    std::string token;
    std::string ticket;
    bool confirmed = false;
    return Outcome{c.cbGetSendCancelOrOk(token, ticket, confirmed), token};
};
const Call kSearch = [](CTQPCommClass& c) {
    std::string token;
    bool flag = false;
    std::wstring text;
    unsigned int maximum = 0;
    return Outcome{c.cbGetSearchBillingCode(token, flag, text, maximum), token};
};
// The token is the last field of this record, after the result and the message id. Getting "t"
// here therefore shows that the two fields before it were read with the right sizes.
const Call kMessageResult = [](CTQPCommClass& c) {
    std::string token;
    return Outcome{c.getSendClientMessageResult(nullptr, &token, nullptr, nullptr), token};
};
const Call kSimpleAction = [](CTQPCommClass& c) {
    std::string first;
    std::string second;
    std::string peer;
    return Outcome{c.getSendSimpleClientAction(first, second, peer), first};
};

// Answers: the version of the request decides before anything is sent.
const Call kPTAnswer = [](CTQPCommClass& c) {
    // Answers read nothing, so their text stays empty and only the result, or the exception, tells
    // the rows apart.
    return Outcome{c.getPTRequestSendResult(trans::ClientLoginResult{}, L"x"), ""};
};
const Call kPlainLogInAnswer = [](CTQPCommClass& c) {
    return Outcome{c.getSendClientLoginRequestSendResult(trans::ClientLoginResult{}), ""};
};
const Call kUnauthenticationAnswer = [](CTQPCommClass& c) {
    return Outcome{c.getUnauthenticationSendResult(true), ""};
};
const Call kPINAnswer = [](CTQPCommClass& c) { return Outcome{c.getPINRequestSendResult('a', L"x"), ""}; };
const Call kCaptionAnswer = [](CTQPCommClass& c) {
    return Outcome{c.cbSendGetCaption(trans::ClientBillingCaption()), ""};
};
const Call kMessagesAnswer = [](CTQPCommClass& c) {
    return Outcome{c.sendClientMessages(trans::ClientMessage()), ""};
};

TEST(ServerHalfVersions, ReadRefuseOrNotSupported)
{
    // Each payload below carries "t" as the text its call reports, which lets all successful rows
    // share one expected outcome.
    const std::vector<uint8_t> plainLogIn = Bytes().wstr("u").wstr("p").wstr("d").str("t").data;
    const std::vector<uint8_t> setCode = Bytes().str("t").wstr("c").str("k").wstr("v").data;
    const std::vector<uint8_t> cancel = Bytes().str("t").str("k").u8(1).data;
    const std::vector<uint8_t> search = Bytes().str("t").u8(1).wstr("s").u32(0).data;
    const std::vector<uint8_t> result = Bytes().u32(1).str("m").str("t").data;
    const std::vector<uint8_t> action = Bytes().str("t").str("b").data;
    const std::vector<uint8_t> kerberos = Bytes().str("t").u8(2).data;
    const Outcome read{0, "t"};
    const Outcome throws{kNotSupported, ""};
    // The halves refuse a version in different ways: some throw, others return 2. A missing record
    // 1 gives 1 in each row that tries it, always under a version the half accepts. Reading and
    // answering are judged apart: version 3 of 46 is refused with 2 when read but throws when
    // answered, and version 0 of 30 can be read but not answered. 48 has only a lower limit, so
    // version 9 is still read. Version 3 of 33 gives 0 with nothing read, so 0 alone does not
    // prove that there is a text.
    const Case cases[] = {
        {"56", 0, kToken, kPTRequest, throws},
        {"56", 2, kToken, kPTRequest, throws},
        {"56 no record", 1, std::nullopt, kPTRequest, {1, ""}},
        {"56 answer", 1, kToken, kPTAnswer, {0, ""}},
        {"56 answer", 2, kToken, kPTAnswer, throws},
        {"plain log-in", 1, plainLogIn, kPlainLogIn, read},
        {"plain log-in", 0, plainLogIn, kPlainLogIn, throws},
        {"plain log-in", 2, plainLogIn, kPlainLogIn, throws},
        {"plain log-in no record", 1, std::nullopt, kPlainLogIn, {1, ""}},
        {"plain log-in answer", 2, plainLogIn, kPlainLogInAnswer, throws},
        {"57", 1, kToken, kUnauthentication, read},
        {"57", 2, kToken, kUnauthentication, throws},
        {"57 no record", 1, std::nullopt, kUnauthentication, {1, ""}},
        {"57 answer", 2, kToken, kUnauthenticationAnswer, throws},
        {"36", 1, kerberos, kKerberosData, read},
        {"36 reads nothing: empty token", 2, kerberos, kKerberosData, {1, ""}},
        {"36 no record", 1, std::nullopt, kKerberosData, {1, ""}},
        {"61", 0, kToken, kPINRequest, throws},
        {"61", 2, kToken, kPINRequest, throws},
        {"61 no record", 1, std::nullopt, kPINRequest, {1, ""}},
        {"61 answer", 0, kToken, kPINAnswer, throws},
        {"61 answer", 2, kToken, kPINAnswer, {0, ""}},
        {"46", 1, kToken, tokenReader(&CTQPCommClass::cbGetGetCaption), read},
        {"46", 2, kToken, tokenReader(&CTQPCommClass::cbGetGetCaption), read},
        {"46", 0, kToken, tokenReader(&CTQPCommClass::cbGetGetCaption), {2, ""}},
        {"46", 3, kToken, tokenReader(&CTQPCommClass::cbGetGetCaption), {2, ""}},
        {"46 no record", 2, std::nullopt, tokenReader(&CTQPCommClass::cbGetGetCaption), {1, ""}},
        {"46 answer", 1, kToken, kCaptionAnswer, {0, ""}},
        {"46 answer", 3, kToken, kCaptionAnswer, throws},
        {"47", 1, setCode, kSetBillingCode, read},
        {"47", 2, setCode, kSetBillingCode, read},
        {"47", 3, setCode, kSetBillingCode, {2, ""}},
        {"47 no record", 2, std::nullopt, kSetBillingCode, {1, ""}},
        {"48", 0, cancel, kCancelOrOk, {2, ""}},
        {"48", 1, cancel, kCancelOrOk, read},
        {"48", 9, cancel, kCancelOrOk, read},
        {"48 no record", 1, std::nullopt, kCancelOrOk, {1, ""}},
        {"49", 1, search, kSearch, read},
        {"49", 2, search, kSearch, {2, ""}},
        {"49 no record", 1, std::nullopt, kSearch, {1, ""}},
        {"50", 1, kToken, tokenReader(&CTQPCommClass::cbGetActive), read},
        {"50", 2, kToken, tokenReader(&CTQPCommClass::cbGetActive), {2, ""}},
        {"50 no record", 1, std::nullopt, tokenReader(&CTQPCommClass::cbGetActive), {1, ""}},
        {"30", 0, kToken, tokenReader(&CTQPCommClass::getSendClientMessage), read},
        {"30", 2, kToken, tokenReader(&CTQPCommClass::getSendClientMessage), read},
        {"30", 3, kToken, tokenReader(&CTQPCommClass::getSendClientMessage), throws},
        {"30 no record", 2, std::nullopt, tokenReader(&CTQPCommClass::getSendClientMessage), {1, ""}},
        {"30 answer", 1, kToken, kMessagesAnswer, {0, ""}},
        {"30 answer", 0, kToken, kMessagesAnswer, throws},
        {"30 answer", 3, kToken, kMessagesAnswer, throws},
        {"31", 1, result, kMessageResult, read},
        {"31", 2, result, kMessageResult, throws},
        {"31 no record", 1, std::nullopt, kMessageResult, {1, ""}},
        {"33", 1, action, kSimpleAction, read},
        {"33", 2, action, kSimpleAction, read},
        {"33 reads nothing", 3, action, kSimpleAction, {0, ""}},
        {"33 no record", 1, std::nullopt, kSimpleAction, {1, ""}},
    };
    // Every row gets a connection of its own, because a half may consume the request or close the
    // connection.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " version " << c.version);
        // The command number is 0 in every row: the half is called directly, so only the version
        // in the head record can influence it.
        std::vector<std::vector<uint8_t>> records = {commtest::headRecord(0, c.version)};
        if (c.record)
            records.push_back(Bytes{*c.record}.record(1));
        commtest::Pushed pushed;
        auto connection = pushed.accept(commtest::rawBatch(records));
        // Leaves the whole test, not just this row, since the call below needs the connection.
        ASSERT_TRUE(connection);
        Outcome outcome;
        // Only thrown texts are caught. An exception of another type leaves the loop and fails the
        // test.
        try {
            outcome = c.call(*connection);
        } catch (const char* text) {
            EXPECT_STREQ(text, "Protocol not supported");
            // The assignment above never took place when the call threw, so the outcome is set
            // here. A different text is already reported by the line before.
            outcome = throws;
        }
        EXPECT_EQ(outcome, c.expected);
    }
}

// Version 1 gets the caption with its texts resolved; version 2 as untranslated strings.
TEST(ServerHalfVersions, CaptionLayoutFollowsTheRequest)
{
    // The three untranslated strings carry their own text and no arguments, so resolving them
    // gives the same words in version 1 that version 2 sends as patterns.
    trans::ClientBillingCaption caption;
    caption.caption = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Cap", 0);
    caption.narrowText = "n";
    caption.codeText = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Code", 0);
    caption.resultText = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Res", 0);
    for (uint16_t version : {1, 2}) {
        commtest::Pushed pushed;
        auto connection = pushed.accept(commtest::rawBatch({commtest::headRecord(46, version), Bytes{kToken}.record(1)}));
        ASSERT_TRUE(connection);
        std::string token;
        ASSERT_EQ(connection->cbGetGetCaption(token), 0);
        ASSERT_EQ(connection->cbSendGetCaption(caption), 0);
        // Read from the client's end of the connection. The answer is a single record 1 with no
        // head record in front, which is why exactly one record is expected.
        const auto records = commtest::recordsOf(commtest::readBatch(pushed.client()));
        ASSERT_EQ(records.size(), 1u);
        if (version == 1) {
            EXPECT_EQ(records[0], Bytes().wstr("Cap").str("n").wstr("Code").wstr("Res").record(1));
        } else {
            // An untranslated string that brings its own text starts with the id 0xFFFFFFFE,
            // followed by a zero and the text. The narrow text between the first and second string
            // has the same plain form in both versions, so a reader who skips it would lose its
            // place.
            auto own = [](Bytes& b, const std::string& text) { b.u32(0xFFFFFFFE).u32(0).wstr(text); };
            Bytes expected;
            own(expected, "Cap");
            expected.str("n");
            own(expected, "Code");
            own(expected, "Res");
            EXPECT_EQ(records[0], expected.record(1));
        }
    }
}

// The simple action is answered only for version 1; the connection closes either way.
TEST(ServerHalfVersions, SimpleActionAnswersVersionOneOnly)
{
    for (uint16_t version : {1, 2}) {
        commtest::Pushed pushed;
        auto connection =
            pushed.accept(commtest::rawBatch({commtest::headRecord(33, version), Bytes().str("a").str("b").record(1)}));
        ASSERT_TRUE(connection);
        std::string first;
        std::string second;
        std::string peer;
        ASSERT_EQ(connection->getSendSimpleClientAction(first, second, peer), 0);
        // Gives 0 for version 2 as well, although nothing is sent. The result therefore does not
        // tell the caller whether the client got an answer.
        EXPECT_EQ(connection->sendSimpleClientAction("x", 1, "y", 2), 0);
        // Reads until the other side closes. The connection object is still alive at this point,
        // so returning at all shows that the answering call closed the connection itself.
        const auto batch = transtest::readToEnd(pushed.client());
        if (version == 1) {
            EXPECT_EQ(commtest::recordsOf(batch),
                      std::vector<std::vector<uint8_t>>{Bytes().str("x").u16(1).str("y").u16(2).record(1)});
        } else {
            EXPECT_TRUE(batch.empty());
        }
    }
}

} // namespace
