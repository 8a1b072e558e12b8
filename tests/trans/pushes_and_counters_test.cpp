// Server pushes (18, 19) and the printer-counter exchange (39, 40, 41) over
// loopback: the test server pushes to a workstation listener, the deferred
// reports come back to the test server, raw peers show the bytes.
#include "tests/trans/OnePeer.h"
#include "tests/trans/Workstation.h"
#include "tests/trans/ServerAndWorkstation.h"

#include "tests/support/tqpserver/ServerPushHandlers.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>

namespace {

using pushrawtest::CTQPCommClass;
using pushrawtest::CTQPMessage;
using pushrawtest::ServerAndWorkstation;
using pushtest::Workstation;
using trans::CounterObject;

// Requests need only a name and an id, so value and text have defaults; results pass an empty name
// and fill in the last two arguments.
CounterObject counter(const std::string& name, int id, int value = 0, const std::string& text = "")
{
    CounterObject c;
    c.name = name;
    c.id = id;
    c.value = value;
    c.text = text;
    return c;
}

// ---- 18, 19 ----

TEST_F(ServerAndWorkstation, PushInstallUpperCasesTheQueueIdOnlyForRemoval)
{
    struct Case {
        bool remove;
        std::string sent;
        std::string arrives;
        short action;
    };
    // Only the removal row changes on the way, from q1a to Q1A. The third row mixes dots, a slash,
    // a space and both cases to show that an id to be installed arrives exactly as given.
    for (const Case& c : {Case{true, "q1a", "Q1A", 1}, Case{false, "q1a", "q1a", 0},
                          Case{false, "../Q b", "../Q b", 0}}) {
        SCOPED_TRACE(c.sent);
        if (c.remove)
            tqpserver::pushQueueRemove(server, c.sent);
        else
            tqpserver::pushQueueInstall(server, c.sent);
        // Each push opens a connection of its own, so every pass has to accept one before the next
        // push.
        auto connection = workstation.accept();
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->getseqNumber(), trans::kCmdPushInstall);
        std::string queue;
        // 7 is neither of the expected actions 0 and 1, so a getter that returned 0 without
        // setting the action would fail the comparison below.
        trans::PushInstallAction action = trans::PushInstallAction(7);
        ASSERT_EQ(connection->getPushInstall(queue, action), 0);
        EXPECT_EQ(queue, c.arrives);
        EXPECT_EQ(action, c.action);
    }
}

TEST(PushInstall, AnotherVersionNoRecordOrShortRecordGivesTwoAndReadsNothing)
{
    struct Case {
        const char* name;
        uint16_t version;
        std::function<void(CTQPMessage&)> fill;
    };
    // The first row carries a complete record, so the version alone must cause the refusal. The
    // third has the right version and a readable queue id, but lacks the action.
    const Case cases[] = {
        {"version 2", 2, [](CTQPMessage& r) { r.addString(std::string("Q")); r.addShort(1); }},
        {"no record 1", 1, nullptr},
        {"short record", 1, [](CTQPMessage& r) { r.addString(std::string("Q")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workstation workstation;
        // Held until the end of the pass, so the sending socket stays open while the getters run
        // and the result does not come from a closed peer.
        transtest::Fd peer =
            pushrawtest::sendTo(workstation.port(),
                                pushrawtest::requestBatch(trans::kCmdPushInstall, c.version, c.fill));
        auto connection = workstation.accept();
        ASSERT_TRUE(connection);
        std::string queue = "kept";
        // The presets make a partial write visible: in the short record the id Q could be read,
        // yet it must not replace "kept" once the action turns out to be missing.
        auto action = trans::PushInstallAction(9);
        EXPECT_EQ(connection->getPushInstall(queue, action), 2);
        EXPECT_EQ(queue, "kept");
        EXPECT_EQ(action, 9);
        std::wstring text1 = L"kept";
        std::wstring text2;
        unsigned number = 5;
        // A getter meant for another command, called on the same connection, must also give 2 and
        // leave its presets alone.
        EXPECT_EQ(connection->getDirectMessage(text1, text2, number), 2);
        EXPECT_EQ(text1, L"kept");
        EXPECT_EQ(number, 5u);
    }
}

TEST_F(ServerAndWorkstation, DirectMessageCarriesWideTextsAndTheNumber)
{
    // The texts cover characters below 256, characters that fit 16 bits and, with U+1F600, one
    // that does not. The number lies above 2147483647, so it has to come back as unsigned.
    tqpserver::pushDirectMessage(server, L"Gr\u00fc\u00dfe \u65e5\u672c", L"\U0001F600 end", 4000000000u);
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getseqNumber(), trans::kCmdDirectMessage);
    std::wstring text1, text2;
    unsigned number = 0;
    ASSERT_EQ(connection->getDirectMessage(text1, text2, number), 0);
    EXPECT_EQ(text1, L"Gr\u00fc\u00dfe \u65e5\u672c");
    EXPECT_EQ(text2, L"\U0001F600 end");
    EXPECT_EQ(number, 4000000000u);
}

TEST(PushInstall, RecordBytesAreQueueIdThenAction)
{
    commtest::OnePeer peer;
    CTQPCommClass push;
    // The lower-case id must leave as AB. This places the upper-casing in the sender, which a
    // round trip alone could not show.
    push.sendPushInstall("127.0.0.1", peer.port(), "ab", trans::PushInstallRemove);
    const std::vector<uint8_t> batch = peer.request();
    // Record 0 is the header, version before command; the fields of the push start in record 1.
    EXPECT_EQ(pushrawtest::payloadOf(batch, 0), commtest::Bytes().u16(1).u16(18).data);
    EXPECT_EQ(pushrawtest::payloadOf(batch, 1), commtest::Bytes().str("AB").u16(1).data);
}

// ---- the counter exchange ----

struct Asked {
    // The presets are values that no request in these tests sends, so a "-" or -1 found later
    // means getSnmpCounter did not write that field.
    int result = -1;
    std::string text1 = "-", text2 = "-", text3 = "-";
    short number3 = -1;
    int number1 = -1, number2 = -1;
    // This field has no such marker: false may be the preset or a flag that was read, so check it
    // together with the result.
    bool immediate = false;
    std::vector<CounterObject> counters;
};

// The two numbers are sent to the server before the data record is read, so the call blocks until
// the other side has replied. Tests that play the server by hand therefore run it on a second
// thread.
Asked askCounters(CTQPCommClass& connection, int first, int second)
{
    Asked a;
    // The out arguments do not follow the field order: text1 comes after the counter list. The
    // strings share one type, so a swapped pair would compile and show up only through the
    // differing sample texts.
    a.result = connection.getSnmpCounter(first, second, a.text2, a.text3, a.number3, &a.counters, a.text1, a.number1,
                                         a.number2, a.immediate);
    return a;
}

// Every text and number differs from the others, so exchanged fields are noticed. 100000 does not
// fit 16 bits and proves that number1 travels wider, while the negative values check the sign.
tqpserver::CounterRequest sampleRequest(bool immediate)
{
    tqpserver::CounterRequest request;
    request.text1 = "one";
    request.text2 = "two";
    request.text3 = "three";
    request.number3 = -3;
    request.number1 = 100000;
    request.number2 = -2;
    request.counters = {counter("pages", 1), counter("toner", 70001)};
    request.immediate = immediate;
    return request;
}

void expectAsked(const Asked& a, bool immediate)
{
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text1, "one");
    EXPECT_EQ(a.text2, "two");
    EXPECT_EQ(a.text3, "three");
    EXPECT_EQ(a.number3, -3);
    EXPECT_EQ(a.number1, 100000);
    EXPECT_EQ(a.number2, -2);
    EXPECT_EQ(a.immediate, immediate);
    // ASSERT_EQ leaves only this helper, which protects the indexing below; the calling test
    // carries on after it.
    ASSERT_EQ(a.counters.size(), 2u);
    EXPECT_EQ(a.counters[0].name, "pages");
    EXPECT_EQ(a.counters[0].id, 1);
    EXPECT_EQ(a.counters[1].name, "toner");
    EXPECT_EQ(a.counters[1].id, 70001 - 65536); // ids travel as 16 bits
    EXPECT_EQ(a.counters[1].value, 0);
}

TEST_F(ServerAndWorkstation, ImmediateCounterAnswerComesBackOnTheSameConnection)
{
    // The push waits for the workstation's numbers and, with the flag set, for its results as
    // well. It needs its own thread because the test thread plays the workstation; run in
    // sequence, the two would wait for each other.
    auto push =
        std::async(std::launch::async, [&] { return tqpserver::pushCounterRequest(server, sampleRequest(true)); });
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getseqNumber(), trans::kCmdSnmpCounter);
    expectAsked(askCounters(*connection, 11, -22), true);
    // 70000 does not fit 16 bits and arrives as 70000 - 65536 = 4464. The two bytes of the second
    // text are one non-ASCII character in UTF-8 and must come back unchanged.
    const std::vector<CounterObject> results = {counter("", 1, 5, "ok"), counter("", 2, 70000, "\xc3\xa9")};
    EXPECT_EQ(connection->sendSnmpCounterImmediateResult("done", 3, results), 0);

    const tqpserver::CounterOutcome outcome = push.get();
    EXPECT_EQ(outcome.requestResult, 0);
    // These are the arguments given to askCounters, so the server received the workstation's
    // numbers in order and with their sign.
    EXPECT_EQ(outcome.number1, 11);
    EXPECT_EQ(outcome.number2, -22);
    EXPECT_EQ(outcome.dataResult, 0);
    EXPECT_EQ(outcome.readResult, 0);
    EXPECT_EQ(outcome.text, "done");
    EXPECT_EQ(outcome.status, 3);
    ASSERT_EQ(outcome.counters.size(), 2u);
    EXPECT_EQ(outcome.counters[0].id, 1);
    EXPECT_EQ(outcome.counters[0].value, 5);
    EXPECT_EQ(outcome.counters[0].text, "ok");
    EXPECT_EQ(outcome.counters[1].value, 4464); // the low 16 bits of 70000
    EXPECT_EQ(outcome.counters[1].text, "\xc3\xa9");
}

TEST_F(ServerAndWorkstation, DeferredCounterReportsGoToTheAnswerAddressOfTheDataRecord)
{
    // Declared outside the block because it is checked after the block has destroyed the push
    // future and the workstation's connection.
    tqpserver::CounterOutcome outcome;
    {
        auto push =
            std::async(std::launch::async, [&] { return tqpserver::pushCounterRequest(server, sampleRequest(false)); });
        auto connection = workstation.accept();
        ASSERT_TRUE(connection);
        expectAsked(askCounters(*connection, 1, 2), false);
        // With the flag off the push ends once the data is sent, so it can be collected before any
        // report exists. In the immediate test the same call had to wait for the results.
        outcome = push.get();

        // The same object now reports to the test server.
        const std::vector<CounterObject> first = {counter("", 7, 70000, "seven"), counter("", -1, -1, "")};
        const std::vector<CounterObject> second = {counter("", 9, 90, "nine")};
        EXPECT_EQ(connection->sendSnmpCounterStart("start", 1, &first), 0);
        // The form with one list sends version 1. The form with two list pointers sends version 2
        // and accepts null for the first list.
        EXPECT_EQ(connection->sendSnmpCounterResult("v1", &first, 2), 0);
        EXPECT_EQ(connection->sendSnmpCounterResult("v2", nullptr, &second, 4), 0);
    }
    EXPECT_EQ(outcome.dataResult, 0);
    // No result is read on the push connection when the flag is off; the immediate test gets 0
    // here.
    EXPECT_EQ(outcome.readResult, -1);

    const auto start = server.waitFor<tqpserver::CounterStartArrival>(trans::kCmdSnmpCounterStart);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->text, "start");
    EXPECT_EQ(start->status, 1);
    ASSERT_EQ(start->counters.size(), 2u);
    EXPECT_EQ(start->counters[0].id, 7);
    EXPECT_EQ(start->counters[0].value, 4464);
    EXPECT_EQ(start->counters[0].text, "seven");
    // Ids and values are signed 16-bit numbers at the receiver: -1 survives, while 70000 wraps to
    // 4464.
    EXPECT_EQ(start->counters[1].id, -1);
    EXPECT_EQ(start->counters[1].value, -1);

    // The last argument picks the arrival among those of the same command, counted from 0. Both
    // result reports use one command, so 0 is the "v1" report and 1 the "v2" report sent after it.
    const auto v1 = server.waitFor<tqpserver::CounterResultArrival>(trans::kCmdSnmpCounterResult, 0);
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->version, 1);
    EXPECT_EQ(v1->text, "v1");
    EXPECT_EQ(v1->status, 2);
    ASSERT_EQ(v1->first.size(), 2u);
    EXPECT_EQ(v1->first[0].value, 4464);
    EXPECT_EQ(v1->first[0].text, ""); // version 1 carries no texts
    EXPECT_TRUE(v1->second.empty());

    const auto v2 = server.waitFor<tqpserver::CounterResultArrival>(trans::kCmdSnmpCounterResult, 1);
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->version, 2);
    EXPECT_EQ(v2->status, 4);
    EXPECT_TRUE(v2->first.empty());
    ASSERT_EQ(v2->second.size(), 1u);
    EXPECT_EQ(v2->second[0].id, 9);
    EXPECT_EQ(v2->second[0].value, 90);
    EXPECT_EQ(v2->second[0].text, "nine");
}

TEST(CounterResult, NullFirstListIsAnnouncedAsZero)
{
    commtest::OnePeer peer;
    CTQPCommClass workstation("127.0.0.1", peer.port());
    const std::vector<CounterObject> second = {counter("", 1, 2, "x")};
    EXPECT_EQ(workstation.sendSnmpCounterResult("t", nullptr, &second, 6), 0);
    const std::vector<uint8_t> batch = peer.request();
    EXPECT_EQ(pushrawtest::payloadOf(batch, 0), commtest::Bytes().u16(2).u16(41).data);
    // After the text and the one-byte status come both counts, 0 for the null list and 1 for the
    // second. The zero is still written, so the second count keeps its place. The counter itself
    // is not part of this record.
    EXPECT_EQ(pushrawtest::payloadOf(batch, 1), commtest::Bytes().str("t").u8(6).u16(0).u16(1).data);
}

TEST(CounterRequest, PushOfVersionTwoIsAnsweredAndNothingMoreIsRead)
{
    Workstation workstation;
    // The null fill leaves the batch with its header record only, here announcing version 2.
    transtest::Fd server =
        pushrawtest::sendTo(workstation.port(), pushrawtest::requestBatch(trans::kCmdSnmpCounter, 2, nullptr));
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    // Runs on its own thread so that this one can read the answer and write the next record while
    // the call is under way.
    auto asked = std::async(std::launch::async, [&] { return askCounters(*connection, 5, -6); });

    // The two numbers, alone in a batch without a header record.
    const std::vector<uint8_t> answer = commtest::readBatch(server.get());
    const std::vector<uint8_t> numbers = commtest::Bytes().u32(5).u32(static_cast<uint32_t>(-6)).record(1);
    EXPECT_EQ(answer, commtest::rawBatch({numbers}));
    // This gives the workstation something it could read, so the untouched presets below mean the
    // record was ignored, not that none was sent.
    transtest::writeAll(server.get(), pushrawtest::recordBatch([](CTQPMessage& r) { r.addString(std::string("x")); }));

    const Asked a = asked.get();
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text1, "-");
    EXPECT_EQ(a.number1, -1);
    EXPECT_TRUE(a.counters.empty());
}

TEST_F(ServerAndWorkstation, DataRecordWithoutTheImmediateFlagIsRefused)
{
    tqpserver::CounterRequest request = sampleRequest(false);
    request.version = 1; // the flag is not written
    auto push = std::async(std::launch::async, [&] { return tqpserver::pushCounterRequest(server, request); });
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    const Asked a = askCounters(*connection, 1, 1);
    // The record did contain the texts, but a refused record must not fill any output, so text1
    // keeps its preset.
    EXPECT_EQ(a.result, 2);
    EXPECT_EQ(a.text1, "-");
    // The refusal stays with the workstation: for the server, sending the data still counts as a
    // success.
    EXPECT_EQ(push.get().dataResult, 0);
}

TEST(CounterRequest, MissingDataOrCounterBatchGivesOne)
{
    // The first pass ends the stream right after the numbers, so the data record is missing. The
    // second sends the data but one counter too few. Both must give the same result.
    for (bool withData : {false, true}) {
        SCOPED_TRACE(withData);
        Workstation workstation;
        transtest::Fd server =
            pushrawtest::sendTo(workstation.port(), pushrawtest::requestBatch(trans::kCmdSnmpCounter, 1, nullptr));
        auto connection = workstation.accept();
        ASSERT_TRUE(connection);
        auto asked = std::async(std::launch::async, [&] { return askCounters(*connection, 0, 0); });
        // Takes the two numbers off the stream first, so the workstation has finished its answer
        // and is left waiting for the data.
        commtest::readBatch(server.get());
        if (withData) {
            // Announces two counters, sends one.
            transtest::writeAll(server.get(), pushrawtest::recordBatch([](CTQPMessage& r) {
                                    r.addString(std::string("a"));
                                    r.addInteger(1);
                                    r.addInteger(2);
                                    r.addString(std::string("b"));
                                    r.addString(std::string("c"));
                                    r.addShort(3);
                                    r.addString(std::string("127.0.0.1"));
                                    r.addShort(9);
                                    // The announced count; the char after it is the immediate
                                    // flag, which ends the record.
                                    r.addShort(2);
                                    r.addChar(1);
                                }));
            // A requested counter consists of its name and a 16-bit id. Only one is written,
            // against the two announced.
            transtest::writeAll(server.get(), pushrawtest::recordBatch([](CTQPMessage& r) {
                                    r.addString(std::string("n"));
                                    r.addShort(4);
                                }));
        }
        ::shutdown(server.get(), SHUT_WR);
        // The shutdown above ends the stream in this direction, so the wait for the missing batch
        // finishes. Without it get() would block, as the socket itself stays open.
        EXPECT_EQ(asked.get().result, 1);
    }
}

TEST(CounterStart, NegativeCountReadsAsNoCounters)
{
    commtest::Pushed pushed;
    auto connection = pushed.accept(pushrawtest::requestBatch(trans::kCmdSnmpCounterStart, 2, [](CTQPMessage& r) {
        r.addString(std::string("s"));
        r.addChar(1);
        // Travels as 65531 and reads back as -5 in a signed 16-bit count. The getter must treat
        // this as an empty list and still return 0 with the text filled in.
        r.addShort(static_cast<uint16_t>(-5));
    }));
    ASSERT_TRUE(connection);
    std::string text;
    char status = 0;
    std::vector<CounterObject> counters;
    EXPECT_EQ(connection->getSnmpCounterStart(text, status, &counters), 0);
    EXPECT_EQ(text, "s");
    EXPECT_TRUE(counters.empty());
}

// ---- lists longer than their count can announce ----

TEST(CounterLists, OverLongListsAreRefusedBeforeAnythingIsSent)
{
    // One more than the limit is the smallest size that must be refused.
    const std::vector<CounterObject> tooMany(trans::kMaxCountersPerList + 1, counter("c", 1));
    const std::vector<CounterObject> one = {counter("c", 1)};
    uint16_t port = 0;
    // Nobody accepts here: a connection attempt would stay pending on this socket, which lets the
    // last check prove that the refusal came before connecting.
    transtest::Fd listening = commtest::listenLoopback(port);
    CTQPCommClass workstation("127.0.0.1", port);
    EXPECT_EQ(workstation.sendSnmpCounterStart("t", 0, &tooMany), 2);
    EXPECT_EQ(workstation.sendSnmpCounterResult("t", &tooMany, 0), 2);
    // The first list is valid, so this call shows that the second list is checked too.
    EXPECT_EQ(workstation.sendSnmpCounterResult("t", &one, &tooMany, 0), 2);
    EXPECT_FALSE(pushrawtest::connectionPending(listening.get()));

}

TEST(CounterLists, OverLongListsOnAKeptConnectionSendNothing)
{
    const std::vector<CounterObject> tooMany(trans::kMaxCountersPerList + 1, counter("c", 1));

    // The workstation's immediate answer.
    {
        commtest::Pushed pushed;
        auto connection = pushed.accept(pushrawtest::requestBatch(trans::kCmdSnmpCounter, 1, nullptr));
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->sendSnmpCounterImmediateResult("t", 0, tooMany), 2);
        // Destroying the connection ends the stream, so readToEnd can return; whatever had been
        // sent before the refusal would appear in it.
        connection.reset();
        EXPECT_TRUE(transtest::readToEnd(pushed.client()).empty());
    }

    // The server's data record.
    uint16_t port = 0;
    transtest::Fd listening = commtest::listenLoopback(port);
    auto server = std::make_unique<CTQPCommClass>();
    // The request waits for the workstation's two numbers, so it runs on another thread while this
    // one accepts and answers.
    auto asked = std::async(std::launch::async, [&] {
        int n1 = 0, n2 = 0;
        return server->sendSnmpCounterRequest("127.0.0.1", port, n1, n2);
    });
    transtest::Fd workstation(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Reads the request batch away, so that the final readToEnd sees only what was sent after it.
    EXPECT_FALSE(commtest::readBatch(workstation.get()).empty());
    transtest::writeAll(workstation.get(), pushrawtest::recordBatch([](CTQPMessage& r) {
                            r.addInteger(1);
                            r.addInteger(2);
                        }));
    ASSERT_EQ(asked.get(), 0);
    // The server's data call reports an over-long list with 1, unlike the workstation's calls,
    // which give 2.
    EXPECT_EQ(server->sendSnmpCounterData("127.0.0.1", 1, "a", "b", "c", 0, 0, 0, tooMany, 2, false), 1);
    server.reset();
    EXPECT_TRUE(transtest::readToEnd(workstation.get()).empty());
}

} // namespace
