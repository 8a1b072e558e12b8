// Seeds of the protocol library's decoders: whole batches as the transport sends
// them, and typed record payloads as the typed writers make them.
#include "tests/fuzz/Seeds.h"
#include "tests/fuzz/TypedMessages.h"
#include "tests/support/testutil/SocketPair.h"

#include "common/trans/CTQPCommClass/CTQPMessage.h"
#include "common/trans/CTQPCommClass/CTrans.h"
#include "common/trans/CTQPCommClass/ClientBilling.h"
#include "common/trans/CTQPCommClass/ClientMessage.h"
#include "common/trans/CTQPCommClass/MessageSerialisation.h"
#include "common/trans/CTQPCommClass/UntranslatedString.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace seeds {

namespace {

using Records = std::vector<std::unique_ptr<trans::CTQPMessage>>;

} // namespace

// Runs the real sender over a socket pair and collects what arrives at the other end, so the seeds
// follow the transport's own framing. Sending is finished before reading starts, on the same
// thread, so a batch has to fit into the socket's buffer.
std::vector<uint8_t> Batch(Records records)
{
    testutil::SocketPair pair;
    {
        // release() hands the descriptor over to the sender. The inner scope then ends the sender
        // before the read loop starts; were that end still open, the last read would wait for more
        // data instead of reporting the end.
        trans::CTrans sender(pair.ours.release());  // closes its end
        for (auto& record : records)
            sender.setMessage(std::move(record));
        sender.sendMessages(nullptr);
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = read(pair.peer.get(), chunk, sizeof chunk);
        // A read may return any part of the batch, so chunks are joined until the end of the
        // stream. An interrupted read is repeated; any other error ends the loop with the bytes so
        // far.
        if (n > 0) {
            bytes.insert(bytes.end(), chunk, chunk + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    return bytes;
}

namespace {

// A stored record with the given index, filled by `fill`.
template <typename Fill>
std::unique_ptr<trans::CTQPMessage> Record(uint8_t index, Fill fill)
{
    auto record = std::make_unique<trans::CTQPMessage>();
    record->createMessage(64);
    fill(*record);
    // The index and the store step come after `fill`, once all the fields are in the record.
    record->embedIndex(index);
    record->messageStore();
    return record;
}

// The payload of a record filled by `fill`, behind the typed target's kind byte.
template <typename Fill>
std::vector<uint8_t> Typed(fuzz::TypedKind kind, Fill fill)
{
    trans::CTQPMessage record;
    record.createMessage(64);
    fill(record);
    // Stored before the buffer and its length are read below.
    record.messageStore();
    // The braces make a vector of one element, the kind itself. Round brackets would make a vector
    // of that many zeros.
    std::vector<uint8_t> bytes{kind};
    // Skips the frame header, so the seed is 1 + getMessageLen() - kWireSize bytes long. Unlike
    // Record(), no index is embedded.
    bytes.insert(bytes.end(), record.getMessageBuffer() + trans::MessageFrameHeader::kWireSize,
                 record.getMessageBuffer() + record.getMessageLen());
    return bytes;
}

// The outer format has five placeholders and gets five arguments in their order: wide string, int,
// nested value, float, wide string. The nested one adds a narrow string and a short.
UntranslatedString PrinterMessage()
{
    // Every kind of argument, one of them a nested value with arguments of its own.
    UntranslatedString printer(UntranslatedString::kOwnTextMsgId, L"Printer %1% (%2%)", 0);
    printer.addArgument(std::string("Floor 2"));
    // The cast picks the short overload; a plain 7 would be added as an int, like the 42 below.
    printer.addArgument(static_cast<short>(7));
    UntranslatedString value(UntranslatedString::kOwnTextMsgId, L"%1% has printed %2% pages on %3%, %4% %5%", 0);
    // U+1F600 lies above U+FFFF, so in UTF-16 it takes two units and the text is longer in units
    // than in characters.
    value.addArgument(std::wstring(L"J\u00f6rg \U0001F600"));
    value.addArgument(42);
    value.addArgument(UntranslatedString::Argument(printer));
    value.addArgument(1.5f);
    // A percent sign inside an argument, which must come through as text and not be taken for a
    // placeholder.
    value.addArgument(std::wstring(L"100%"));
    return value;
}

// The counterpart of PrinterMessage(): the value names its text by id and leaves the format empty,
// but still carries arguments.
UntranslatedString TableMessage(MsgId id)
{
    UntranslatedString value(id, L"", 0);
    value.addArgument(std::wstring(L"Accounting"));
    value.addArgument(3);
    return value;
}

// Fills the plain caption and text as well as their translatable forms, so the same message serves
// for versions 1 and 2 below.
trans::ClientMessage MessageBox()
{
    trans::ClientMessage box;
    box.type = 1;
    box.narrowText = "msg-0042";
    box.caption = L"Pellora";
    box.text = L"Your job is waiting at the printer.";
    box.narrowText2 = "";
    box.boxType = 3;
    box.answerRequired = true;
    box.captionMessage = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Pellora", 0);
    box.textMessage = PrinterMessage();
    box.trailingValue = 30;
    return box;
}

} // namespace

void AddTqpBatchSeeds(std::vector<Seed>& out)
{
    // No record is handed to the sender, so the seed is just what sendMessages() writes for an
    // empty batch.
    out.push_back({"tqp_batch", "empty-batch", Batch({})});

    // A print request: header record, then the request fields.
    {
        Records records;
        records.push_back(trans::createSeqMessage(1, 1));
        // Uses every kind of field the writers in this file add, with edge values among them: a
        // negative 64-bit number and 0xFF, the highest value of a byte.
        records.push_back(Record(1, [](trans::CTQPMessage& r) {
            r.addWString(L"alice");
            r.addWString(L"EXAMPLE");
            r.addWString(L"Quarterly report \u00e9t\u00e9.pdf");
            r.addString("00:11:22:33:44:55");
            r.addString("queue-1");
            r.addString("driver-7");
            r.addShort(3);
            r.addInteger(12);
            r.addInteger64(-5);
            r.addFloat(0.25f);
            r.addBool(true);
            r.addChar(0xFF);
        }));
        out.push_back({"tqp_batch", "print-request", Batch(std::move(records))});
    }

    // A reply of repeated items (indexes 1, 2, 2) without a header record.
    {
        Records records;
        records.push_back(Record(1, [](trans::CTQPMessage& r) {
            r.addShort(0);
            r.addString("ticket-1234");
        }));
        for (int i = 0; i < 2; ++i) {
            records.push_back(Record(2, [i](trans::CTQPMessage& r) {
                r.addWString(i == 0 ? L"Brand" : L"Mod\u00e8le");
                r.addInteger(static_cast<uint32_t>(i));
            }));
        }
        out.push_back({"tqp_batch", "repeated-records", Batch(std::move(records))});
    }

    // A push of a client message (typed record), then a raw-data block after the batch.
    {
        Records records;
        records.push_back(trans::createSeqMessage(18, 2));
        records.push_back(message::createMessage(MessageBox(), 2));
        std::vector<uint8_t> bytes = Batch(std::move(records));
        // The size as four bytes, lowest first, then that many bytes: 5, 0, 0, 0 and "hello". It
        // is appended after Batch() because it is not a record and has no frame.
        const uint8_t block[] = {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
        bytes.insert(bytes.end(), block, block + sizeof block);
        out.push_back({"tqp_batch", "client-message-then-data", std::move(bytes)});
    }

    // A batch whose record count is one short of its records: the rest is ignored.
    {
        Records records;
        records.push_back(trans::createSeqMessage(43, 1));
        records.push_back(Record(1, [](trans::CTQPMessage& r) { r.addString("peer"); }));
        std::vector<uint8_t> bytes = Batch(std::move(records));
        // Two records were sent, and the count at the front of the batch now says one, which
        // leaves the "peer" record beyond the counted part.
        bytes[0] = 1;
        out.push_back({"tqp_batch", "count-short", std::move(bytes)});
    }
}

// The kind byte tells the target which decoder to run, so it has to agree with the type written in
// the lambda, and for client messages also with the version passed to addToMessage().
void AddTypedMessageSeeds(std::vector<Seed>& out)
{
    using namespace fuzz;
    out.push_back({"typed_messages", "untranslated-own-text", Typed(kTypedUntranslatedString, [](auto& r) {
                       message::addToMessage(r, PrinterMessage());
                   })});
    out.push_back({"typed_messages", "untranslated-table", Typed(kTypedUntranslatedString, [](auto& r) {
                       message::addToMessage(r, TableMessage(5));
                   })});
    out.push_back({"typed_messages", "client-message-v1", Typed(kTypedClientMessageV1, [](auto& r) {
                       message::addToMessage(r, MessageBox(), 1);
                   })});
    out.push_back({"typed_messages", "client-message-v2", Typed(kTypedClientMessageV2, [](auto& r) {
                       message::addToMessage(r, MessageBox(), 2);
                   })});
    out.push_back({"typed_messages", "billing-caption", Typed(kTypedBillingCaption, [](auto& r) {
                       trans::ClientBillingCaption caption;
                       caption.caption = TableMessage(10);
                       caption.narrowText = "T-77";
                       caption.codeText = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Code", 0);
                       caption.resultText = PrinterMessage();
                       message::addToMessage(r, caption, 2);
                   })});
    out.push_back({"typed_messages", "billing-code-reply", Typed(kTypedBillingCodeReply, [](auto& r) {
                       trans::SetClientBillingCodeReply reply;
                       reply.accepted = true;
                       reply.firstMessage = TableMessage(11);
                       reply.secondMessage = UntranslatedString();
                       message::addToMessage(r, reply, 2);
                   })});
    out.push_back({"typed_messages", "set-billing-code", Typed(kTypedSetBillingCode, [](auto& r) {
                       trans::SetClientBillingCode code;
                       // The length is explicit because the token is binary. The literal has 8
                       // characters (two control bytes, "token", 0xFF), so 9 takes in its
                       // terminating NUL as well, and the token ends with a zero byte.
                       code.sessionToken = std::string("\x01\x02token\xff", 9);
                       code.billingCode = L"P-42";
                       code.ticketId = "T-77";
                       code.validTime = L"2026-12-31";
                       message::addToMessage(r, code);
                   })});
    out.push_back({"typed_messages", "message-head", Typed(kTypedMessageHead, [](auto& r) {
                       message::addToMessage(r, trans::MessageHead{2, 27});
                   })});
}

} // namespace seeds
