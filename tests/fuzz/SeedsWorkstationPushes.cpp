// Seeds of the workstation readers' target: the reader's number, then what a
// server sends for it, written with the record builder and batch head that
// the library's senders use.
#include "tests/fuzz/Seeds.h"
#include "tests/fuzz/WorkstationReaders.h"

#include "common/trans/CTQPCommClass/ByteOrder.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPExchange.h"
#include "common/trans/CTQPCommClass/CTQPMessage.h"

#include <functional>
#include <memory>
#include <utility>

namespace seeds {

namespace {

using trans::CTQPMessage;
using Fill = std::function<void(CTQPMessage&)>;

// The bytes of one batch holding these records.
void AppendBatch(std::vector<uint8_t>& out, const std::vector<std::unique_ptr<CTQPMessage>>& records)
{
    // The records are joined first because the head, which goes out before them, carries their
    // total size and a checksum over these bytes.
    std::vector<uint8_t> body;
    for (const auto& record : records)
        body.insert(body.end(), record->getMessageBuffer(), record->getMessageBuffer() + record->getMessageLen());
    uint8_t head[trans::BatchHeader::kWireSize];
    // The count is cast to one byte, so a batch of more than 255 records would get a wrong count;
    // the callers here pass one or two. The size and checksum cover the records alone, not the
    // head itself.
    trans::BatchHeader{static_cast<uint8_t>(records.size()), static_cast<uint32_t>(body.size()),
                       trans::batchChecksum(body.data(), body.size())}
        .writeTo(head);
    out.insert(out.end(), head, head + sizeof(head));
    out.insert(out.end(), body.begin(), body.end());
}

// Record 0 (command, version) and a record 1 filled by `fill` (none when empty).
void AppendRequest(std::vector<uint8_t>& out, uint16_t command, uint16_t version, const Fill& fill)
{
    std::vector<std::unique_ptr<CTQPMessage>> records;
    records.push_back(trans::createSeqMessage(command, version));
    // A caller that passes nullptr gives an empty function, and the batch then holds record 0
    // alone with a count of 1.
    if (fill)
        records.push_back(trans::CTQPCommClass::buildRecord(1, fill));
    AppendBatch(out, records);
}

// Appends a batch of its own with a single record of index 1 and no record 0, for data that
// follows a request's batch. Unlike AppendRequest it does not test `fill`, so callers must pass a
// real function.
void AppendRecord(std::vector<uint8_t>& out, const Fill& fill)
{
    std::vector<std::unique_ptr<CTQPMessage>> records;
    records.push_back(trans::CTQPCommClass::buildRecord(1, fill));
    AppendBatch(out, records);
}

// Taken from the enum the target reads, so a renumbered reader changes the first byte of its seeds
// as well.
constexpr uint8_t kPushInstall = fuzz::kReaderPushInstall;
constexpr uint8_t kDirectMessage = fuzz::kReaderDirectMessage;
constexpr uint8_t kParseTicket = fuzz::kReaderParseTicket;
constexpr uint8_t kTokenForTicket = fuzz::kReaderTokenForTicket;
constexpr uint8_t kCounters = fuzz::kReaderCounters;
constexpr uint8_t kPrintOrder = fuzz::kReaderPrintOrder;
constexpr uint8_t kPrintOrderNoData = fuzz::kReaderPrintOrderNoData;

Seed Make(const char* name, uint8_t reader, const std::function<void(std::vector<uint8_t>&)>& body)
{
    // The braces make a vector of one byte holding the reader's number, not a vector of that
    // length. `body` must only append, or the input would pick another reader.
    Seed seed{"workstation_readers", name, {reader}};
    body(seed.bytes);
    return seed;
}

// Appends a request batch and, outside any batch, a raw block: a four-byte length and then the
// data. `blockSize` goes into the record and the block's length alike, so the two agree.
void PrintOrder(std::vector<uint8_t>& out, uint32_t blockSize)
{
    AppendRequest(out, trans::kCmdPrintOrder, 1, [&](CTQPMessage& r) {
        r.addString("order-1");
        r.addShort(2);
        r.addWString(L"Dokument \u00fc");
        // This character lies outside the basic plane, so UTF-16 needs a surrogate pair for it.
        r.addWString(L"\U0001F600");
        r.addWString(L"five");
        r.addString("127.0.0.1");
        r.addShort(5000);
        r.addInteger(blockSize);
    });
    uint8_t head[4];
    // Lowest byte first: 300 is 0x12C and is written as 2C 01 00 00.
    ByteOrder::storeLE32(head, blockSize);
    out.insert(out.end(), head, head + 4);
    // The cast keeps the low eight bits, so i = 37 gives 259 - 256 = 3. As 7 is odd, the pattern
    // repeats only after 256 bytes, and a block of 300 holds every byte value.
    for (uint32_t i = 0; i < blockSize; ++i)
        out.push_back(static_cast<uint8_t>(i * 7));
}

} // namespace

// Adds one seed for each of the readers 12 to 18. Make runs each lambda before it returns, so a
// seed is complete when it is added.
void AddWorkstationPushSeeds(std::vector<Seed>& out)
{
    out.push_back(Make("push-install-remove", kPushInstall, [](std::vector<uint8_t>& b) {
        AppendRequest(b, trans::kCmdPushInstall, 1, [](CTQPMessage& r) {
            r.addString("Q1A");
            r.addShort(1);
        });
    }));
    out.push_back(Make("direct-message", kDirectMessage, [](std::vector<uint8_t>& b) {
        AppendRequest(b, trans::kCmdDirectMessage, 1, [](CTQPMessage& r) {
            r.addWString(L"Gr\u00fc\u00dfe");
            r.addWString(L"\U0001F600");
            r.addInteger(7);
        });
    }));
    out.push_back(Make("parse-ticket", kParseTicket, [](std::vector<uint8_t>& b) {
        // Record 0 travels alone here; the ticket's fields come in a second batch.
        AppendRequest(b, trans::kCmdParseTicket, 1, nullptr);
        AppendRecord(b, [](CTQPMessage& r) {
            r.addString("ticket-1");
            r.addInteger(0);
            r.addShort(2);
            r.addString("127.0.0.1");
            r.addShort(5000);
        });
    }));
    out.push_back(Make("token-for-ticket", kTokenForTicket, [](std::vector<uint8_t>& b) {
        AppendRequest(b, trans::kCmdTokenForTicket, 1, [](CTQPMessage& r) {
            r.addString("ticket-1");
            r.addString("127.0.0.1");
            r.addShort(5000);
        });
    }));
    out.push_back(Make("counters", kCounters, [](std::vector<uint8_t>& b) {
        AppendRequest(b, trans::kCmdSnmpCounter, 1, nullptr);
        AppendRecord(b, [](CTQPMessage& r) {
            r.addString("one");
            r.addInteger(1);
            r.addInteger(2);
            r.addString("two");
            r.addString("three");
            r.addShort(3);
            r.addString("127.0.0.1");
            r.addShort(5000);
            r.addShort(2);
            r.addChar(1);
        });
        // Each name gets its own batch, again with index 1, so this seed holds four batches in
        // all.
        for (const char* name : {"pages", "toner"}) {
            AppendRecord(b, [&](CTQPMessage& r) {
                r.addString(name);
                r.addShort(1);
            });
        }
    }));
    out.push_back(Make("print-order", kPrintOrder, [](std::vector<uint8_t>& b) { PrintOrder(b, 300); }));
    // The same bytes as for the reader above, but with a shorter block: its 4 + 40 bytes stay in
    // the input although this reader leaves them unread.
    out.push_back(
        Make("print-order-unread-block", kPrintOrderNoData, [](std::vector<uint8_t>& b) { PrintOrder(b, 40); }));
}

} // namespace seeds
