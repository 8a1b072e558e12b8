// The printer-counter exchange: the server asks (push 39) on a connection
// that stays open, the workstation answers two numbers, the server sends the
// data record and the counters; the workstation answers on that connection at
// once, or later with commands 40 and 41 to the address the data record named.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/PushShapes.h"

#include <initializer_list>
#include <utility>

namespace trans {

namespace {

size_t sizeOf(const std::vector<CounterObject>* counters)
{
    // A null list counts as empty, so the announced count is 0, which agrees with
    // sendCounterResults sending nothing for it.
    return counters == nullptr ? 0 : counters->size();
}

bool fitsCount(const std::vector<CounterObject>* counters)
{
    // The senders check this before anything goes out, because the list length has to fit the
    // 16-bit count in the leading record.
    return sizeOf(counters) <= kMaxCountersPerList;
}

// Ids, values and counts travel as 16 bits.
uint16_t wire16(int value)
{
    // Only the low 16 bits survive: 70000 would travel as 4464. Ids and values are read back as
    // signed, so -1 goes out as 65535 and returns as -1, and the usable range is -32768 to 32767.
    return static_cast<uint16_t>(value);
}

// One counter result: i16 id, i16 value and, when `withText`, str text.
std::unique_ptr<CTQPMessage> counterRecord(const CounterObject& counter, bool withText)
{
    // Nothing in the record says whether the text is there. Sender and receiver must choose the
    // same withText, which follows from the command and its version.
    return CTQPCommClass::buildRecord(1, [&](CTQPMessage& r) {
        r.addShort(wire16(counter.id));
        r.addShort(wire16(counter.value));
        if (withText)
            r.addString(counter.text);
    });
}

CounterObject readCounterResult(CTQPMessage& record, bool withText)
{
    // name stays empty, since result records identify a counter by its id alone. Without text on
    // the wire, text stays empty too.
    CounterObject counter;
    counter.id = record.getsShort();
    counter.value = record.getsShort();
    if (withText)
        counter.text = record.getString();
    return counter;
}

// Reads `count` counter batches; false when one is missing.
bool receiveCounterResults(CTrans& transport, int count, bool withText, std::vector<CounterObject>& into)
{
    // Records are appended as they arrive, so after false the list still holds those before the
    // gap: with a count of 3 and the second record missing, one is kept. The callers pass such
    // partial lists on.
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<CTQPMessage> record = shapes::receiveRecord(transport);
        if (!record)
            return false;
        into.push_back(readCounterResult(*record, withText));
    }
    return true;
}

void sendCounterResults(CTrans& transport, const std::vector<CounterObject>* counters, bool withText)
{
    if (counters == nullptr)
        return;
    // Each counter is sent on its own, matching the receiver's one receiveRecord call per counter.
    // Packing several into one record would break its counting.
    for (const CounterObject& counter : *counters)
        shapes::sendAlone(transport, counterRecord(counter, withText));
}

} // namespace

// ---- workstation half ----

int CTQPPushReader::getSnmpCounter(int number1, int number2, std::string& text2, std::string& text3,
                                  short& number3, std::vector<CounterObject>* counters, std::string& text1,
                                  int& dataNumber1, int& dataNumber2, bool& immediate)
{
    // Returns 0 on success, 1 when an expected record does not arrive and 2 when something throws,
    // such as a record too short for its fields.
    try {
        // The two numbers have to go out before the data record can come in, since the server
        // waits for them in pushForNumbers.
        std::unique_ptr<CTQPMessage> record = answerNumbersAndReceive(number1, number2);
        if (!record)
            return 1;
        // For other versions nothing is stored, yet the result is 0, so the caller should
        // initialise its output variables.
        if (m_version != 1)
            return 0;
        // The whole record is read into locals before anything is stored. If a read throws, the
        // outputs and the object's host and port keep their former values.
        std::string first = record->getString();
        const int32_t value1 = record->getsInteger();
        const int32_t value2 = record->getsInteger();
        std::string second = record->getString();
        std::string third = record->getString();
        const int16_t value3 = record->getsShort();
        std::string answerHost = record->getString();
        const uint16_t answerPort = record->getShort();
        const int count = shapes::announcedCount(record->getsShort());
        const bool flag = record->getChar() != 0;
        text1 = std::move(first);
        dataNumber1 = value1;
        dataNumber2 = value2;
        text2 = std::move(second);
        text3 = std::move(third);
        number3 = value3;
        // From now on the object points at the address the server named. sendSnmpCounterStart and
        // sendSnmpCounterResult connect there, so they depend on this call having run first.
        m_host = std::move(answerHost);
        m_port = answerPort;
        immediate = flag;
        // Without a list the counter records that follow are not received; the data record alone
        // is enough for success.
        if (counters == nullptr)
            return 0;
        // Counters are appended to what the list already holds. If one is missing the call returns
        // 1 and those already received stay in the list.
        for (int i = 0; i < count; ++i) {
            std::unique_ptr<CTQPMessage> asked = shapes::receiveRecord(keptTransport());
            if (!asked)
                return 1;
            CounterObject counter;
            // A requested counter carries a name and an id but no value. The answers carry id,
            // value and sometimes text, so the id links the two.
            counter.name = asked->getString();
            counter.id = asked->getsShort();
            counters->push_back(std::move(counter));
        }
        return 0;
    } catch (...) {
        return 2;
    }
}

int CTQPPushReader::sendSnmpCounterImmediateResult(const std::string& text, char status,
                                                  const std::vector<CounterObject>& counters)
{
    try {
        if (!fitsCount(&counters))
            return 2;
        CTrans& transport = keptTransport();
        // The leading record announces how many result records follow.
        // getSnmpCounterImmediateReadResult loops on that number, so it must equal the number of
        // counters sent next.
        shapes::sendAlone(transport, buildRecord(1, [&](CTQPMessage& r) {
                              r.addString(text);
                              r.addChar(static_cast<uint8_t>(status));
                              r.addShort(wire16(static_cast<int>(counters.size())));
                          }));
        sendCounterResults(transport, &counters, true);
        // The immediate answer ends the exchange, so the kept connection is given up here and in
        // the handler below. A second answer cannot use it.
        releaseKept();
        return 0;
    } catch (...) {
        releaseKept();
        return 2;
    }
}

int CTQPPushReader::sendCounterReport(TqpCommand command, uint16_t version, std::unique_ptr<CTQPMessage> first,
                                     std::initializer_list<const std::vector<CounterObject>*> lists, bool withText)
{
    // A transport of its own to the object's host and port; send failures after
    // the connection was opened are not reported.
    Exchange how =
        shapes::named(command == kCmdSnmpCounterStart ? "sendSnmpCounterStart" : "sendSnmpCounterResult");
    how.sendFailureEnds = false;
    try {
        std::unique_ptr<CTrans> transport = openClientTransport(how);
        if (!transport)
            return 2;
        // The leading record moves into the request and must go first, because it holds the counts
        // by which the receiver reads the rest.
        sendRequest(*transport, command, version, std::move(first), how);
        // The lists go out in the order given, with nothing on the wire between them, so the
        // receiver separates them by the announced counts alone. Null lists are skipped.
        for (const std::vector<CounterObject>* counters : lists)
            sendCounterResults(*transport, counters, withText);
        transport->closeConnection(0);
        return 0;
    } catch (...) {
        return 2;
    }
}

int CTQPPushReader::sendSnmpCounterStart(const std::string& text, char status,
                                        const std::vector<CounterObject>* counters)
{
    // Checked before the record is built, so a list that is too long fails without opening a
    // connection.
    if (!fitsCount(counters))
        return 2;
    // The 2 makes getSnmpCounterStart read the count and the results. At version 1 it stops after
    // the status, so the version and the layout have to change together.
    return sendCounterReport(kCmdSnmpCounterStart, 2, buildRecord(1, [&](CTQPMessage& r) {
                                 r.addString(text);
                                 r.addChar(static_cast<uint8_t>(status));
                                 r.addShort(wire16(static_cast<int>(sizeOf(counters))));
                             }),
                             {counters}, true);
}

int CTQPPushReader::sendSnmpCounterResult(const std::string& text, const std::vector<CounterObject>* counters,
                                         char status)
{
    if (!fitsCount(counters))
        return 2;
    // Version 1 means one count and results without text. getSnmpCounterResult derives both from
    // the version, so the false below belongs to this 1.
    return sendCounterReport(kCmdSnmpCounterResult, 1, buildRecord(1, [&](CTQPMessage& r) {
                                 r.addString(text);
                                 r.addChar(static_cast<uint8_t>(status));
                                 r.addShort(wire16(static_cast<int>(sizeOf(counters))));
                             }),
                             {counters}, false);
}

int CTQPPushReader::sendSnmpCounterResult(const std::string& text, const std::vector<CounterObject>* first,
                                         const std::vector<CounterObject>* second, char status)
{
    // The limit applies to each list separately, as each has a count of its own.
    if (!fitsCount(first) || !fitsCount(second))
        return 2;
    // Both counts precede the first result. With 2 and 3 counters, the leading record is followed
    // by five result records, of which the first two belong to the first list. Version 2 also
    // means results with text.
    return sendCounterReport(kCmdSnmpCounterResult, 2, buildRecord(1, [&](CTQPMessage& r) {
                                 r.addString(text);
                                 r.addChar(static_cast<uint8_t>(status));
                                 r.addShort(wire16(static_cast<int>(sizeOf(first))));
                                 r.addShort(wire16(static_cast<int>(sizeOf(second))));
                             }),
                             {first, second}, true);
}

// ---- server half ----

int CTQPServerSide::sendSnmpCounterRequest(const std::string& host, unsigned short port, int& number1,
                                          int& number2)
{
    return pushForNumbers(host, port, kCmdSnmpCounter, "sendSnmpCounterRequest", number1, number2);
}

int CTQPServerSide::sendSnmpCounterData(const std::string& answerHost, unsigned short answerPort,
                                       const std::string& text1, const std::string& text2, const std::string& text3,
                                       short number3, int number2, int number1,
                                       const std::vector<CounterObject>& counters, char version, bool immediate)
{
    // Works on the connection sendSnmpCounterRequest left open, so that call must have succeeded
    // first. Without a connection, or with too many counters, nothing is sent.
    if (!m_transport || !fitsCount(&counters))
        return 1;
    shapes::sendAlone(*m_transport, buildRecord(1, [&](CTQPMessage& r) {
                          r.addString(text1);
                          // number1 travels before number2, although the parameter list has them
                          // the other way round. Both are int, so the compiler does not notice
                          // swapped arguments.
                          r.addInteger(static_cast<uint32_t>(number1));
                          r.addInteger(static_cast<uint32_t>(number2));
                          r.addString(text2);
                          r.addString(text3);
                          r.addShort(static_cast<uint16_t>(number3));
                          // The workstation stores this host and port as its own target and sends
                          // its later answer there.
                          r.addString(answerHost);
                          r.addShort(answerPort);
                          r.addShort(wire16(static_cast<int>(counters.size())));
                          if (version > 1)
                              r.addChar(immediate ? 1 : 0);
                      }));
    // One record per counter, as many as announced above, because the workstation receives exactly
    // that number.
    for (const CounterObject& counter : counters) {
        shapes::sendAlone(*m_transport, buildRecord(1, [&](CTQPMessage& r) {
                              r.addString(counter.name);
                              r.addShort(wire16(counter.id));
                          }));
    }
    // For an immediate answer the connection must stay open, as getSnmpCounterImmediateReadResult
    // reads from it and then releases it. Otherwise the answer comes on a connection of its own
    // with commands 40 and 41.
    if (!immediate)
        releaseKept();
    return 0;
}

int CTQPServerSide::getSnmpCounterImmediateReadResult(std::string& text, char& status,
                                                     std::vector<CounterObject>* counters)
{
    if (!m_transport)
        return 1;
    // The destructor gives up the connection on each way out below, including an exception from a
    // record that is too short. It is created after the null check, so an early return releases
    // nothing.
    struct Release {
        CTQPServerSide& self;
        ~Release() { self.releaseKept(); }
    } release{*this};
    std::unique_ptr<CTQPMessage> first = shapes::receiveRecord(*m_transport);
    if (!first)
        return 1;
    std::string answerText = first->getString();
    const char answerStatus = static_cast<char>(first->getChar());
    const int count = shapes::announcedCount(first->getsShort());
    // text and status are stored only after the count has been read as well, so a broken leading
    // record leaves both unchanged.
    text = std::move(answerText);
    status = answerStatus;
    std::vector<CounterObject> read;
    // Incomplete results are still handed over. If 3 are announced and 2 arrive, the caller's list
    // grows by 2 and the call returns 1, so a failure code does not mean an unchanged list.
    const bool complete = receiveCounterResults(*m_transport, count, true, read);
    if (counters != nullptr)
        counters->insert(counters->end(), read.begin(), read.end());
    return complete ? 0 : 1;
}

int CTQPServerSide::getSnmpCounterStart(std::string& text, char& status, std::vector<CounterObject>* counters)
{
    return readAccepted(shapes::serverParser(1, 2, false), [&](CTQPMessage& record, uint16_t version) {
        text = record.getString();
        status = static_cast<char>(record.getChar());
        // A version 1 record ends for this reader after the status, so the caller's list is left
        // alone.
        if (version < 2)
            return 0;
        const int count = shapes::announcedCount(record.getsShort());
        std::vector<CounterObject> read;
        // The results follow the leading record on the same connection, so they are read from the
        // kept transport before the parser returns.
        const bool complete = receiveCounterResults(keptTransport(), count, true, read);
        if (counters != nullptr)
            counters->insert(counters->end(), read.begin(), read.end());
        return complete ? 0 : 1;
    });
}

int CTQPServerSide::getSnmpCounterResult(std::string*, std::string& text, std::vector<CounterObject>* first,
                                        std::vector<CounterObject>* second, char& status, char& version)
{
    return readAccepted(shapes::serverParser(1, 2, false), [&](CTQPMessage& record, uint16_t wireVersion) {
        // Stored before the fields are read, so the caller learns the version even if one of them
        // fails.
        version = static_cast<char>(wireVersion);
        text = record.getString();
        status = static_cast<char>(record.getChar());
        // One test settles both differences between the versions: version 2 has text in each
        // result and a second count in the leading record.
        const bool withText = wireVersion == 2;
        const int firstCount = shapes::announcedCount(record.getsShort());
        // For version 1 the second count is 0, so the second receive loop ends at once and nothing
        // is added to the second list. Reading a count here would run past the fields that version
        // sends.
        const int secondCount = withText ? shapes::announcedCount(record.getsShort()) : 0;
        std::vector<CounterObject> readFirst;
        std::vector<CounterObject> readSecond;
        bool complete = receiveCounterResults(keptTransport(), firstCount, withText, readFirst);
        // If the first list broke off, the && skips the second read, since records could no longer
        // be assigned to the right list.
        complete = complete && receiveCounterResults(keptTransport(), secondCount, withText, readSecond);
        // Both lists are appended even when incomplete; the return value 1 tells the caller that
        // results are missing.
        if (first != nullptr)
            first->insert(first->end(), readFirst.begin(), readFirst.end());
        if (second != nullptr)
            second->insert(second->end(), readSecond.begin(), readSecond.end());
        return complete ? 0 : 1;
    });
}

// ---- shared by pushes 34 and 39 ----

std::unique_ptr<CTQPMessage> CTQPPushReader::answerNumbersAndReceive(int number1, int number2)
{
    // Null stands for a failed performCommSet as well as for a missing reply, and getSnmpCounter
    // turns both into 1.
    if (!performCommSet())
        return nullptr;
    CTrans& transport = keptTransport();
    // pushForNumbers reads these two by position, number1 first.
    shapes::sendAlone(transport, buildRecord(1, [&](CTQPMessage& r) {
                          r.addInteger(static_cast<uint32_t>(number1));
                          r.addInteger(static_cast<uint32_t>(number2));
                      }));
    return shapes::receiveRecord(transport);
}

int CTQPServerSide::pushForNumbers(const std::string& host, unsigned short port, TqpCommand command,
                                  const char* operation, int& number1, int& number2)
{
    // On success the connection is left open, because the caller continues on it, for counters
    // with sendSnmpCounterData. A connection that cannot be opened gives 2, a missing or broken
    // answer gives 1.
    CTrans* transport = openKeptConnection(shapes::aimedAt(host, port, operation));
    if (transport == nullptr)
        return 2;
    transport->setMessage(createSeqMessage(command, 1));
    // The outcome of the send is not looked at here. If the push does not get through, no answer
    // arrives and the call returns 1.
    transport->sendMessages(StatusCallback());
    try {
        std::unique_ptr<CTQPMessage> answer = shapes::receiveRecord(*transport);
        if (!answer)
            return 1;
        // Both numbers are read before either is stored, so an answer holding only one leaves the
        // caller's two variables unchanged.
        const int32_t first = answer->getsInteger();
        const int32_t second = answer->getsInteger();
        number1 = first;
        number2 = second;
        return 0;
    } catch (...) {
        // An answer too short for its two numbers is no answer.
        return 1;
    }
}

} // namespace trans
