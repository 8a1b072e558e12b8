// The typed readers of the message namespace: UntranslatedString (nested, with typed
// arguments), ClientMessage in both layouts and the client-billing records, read from
// one record as the operations read them. A value that was read is then resolved
// (fallback form and the built-in English table) and written back in every layout,
// and what was written must read again without a complaint.
#include "tests/fuzz/FuzzHarness.h"
#include "tests/fuzz/TypedMessages.h"

#include "common/trans/CTQPCommClass/CTQPMessage.h"
#include "common/trans/CTQPCommClass/ClientBilling.h"
#include "common/trans/CTQPCommClass/ClientMessage.h"
#include "common/trans/CTQPCommClass/MessageHead.h"
#include "common/trans/CTQPCommClass/MessageSerialisation.h"
#include "common/trans/CTQPCommClass/MessageTexts.h"
#include "common/trans/CTQPCommClass/UntranslatedString.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The first input byte, modulo the number of kinds, picks a helper, and the remaining bytes become
// the payload of a framed record. The helper reads a typed value, and for all kinds but
// MessageHead hands a writer and a reader to RoundTrip, which writes the value into a fresh record
// and reads that back. A text thrown while the input is read ends the run quietly; the same text
// thrown while our own bytes are reread aborts. The helpers add sizes and lengths to a local sum
// that ends in this volatile, so the compiler cannot drop the work as unused.
volatile uint64_t gSink;

// A received record (read position at its payload) holding `payload`.
trans::CTQPMessage Received(const uint8_t* payload, size_t size)
{
    // The frame length counts header and payload together, so an empty payload still gives a
    // complete record of kWireSize bytes.
    std::vector<uint8_t> bytes(trans::MessageFrameHeader::kWireSize + size);
    trans::MessageFrameHeader{1, static_cast<uint32_t>(bytes.size())}.writeTo(bytes.data());
    std::copy(payload, payload + size, bytes.begin() + trans::MessageFrameHeader::kWireSize);
    trans::CTQPMessage record;
    record.copyCreateMessage(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return record;
}

// What a writer produced, as a receiver gets it.
trans::CTQPMessage Reread(const trans::CTQPMessage& written)
{
    trans::CTQPMessage record;
    // Buffer and length are taken as they stand at this moment, so the writer must have finished
    // the record before this call.
    record.copyCreateMessage(written.getMessageBuffer(), written.getMessageLen());
    return record;
}

[[noreturn]] void Fail(const char* what, const char* text)
{
    std::fprintf(stderr, "typed_messages: %s (%s)\n", what, text);
    // abort makes libFuzzer report a crash and keep the input, which a plain return would not.
    std::abort();
}

void Resolve(const UntranslatedString& value, uint64_t& sink)
{
    sink += value.resolve().size();
    sink += value.resolve(i18n::getMsg).size();
}

// Writes `value` with `write`, then reads it back with `read`: a complaint is a fault.
template <typename Write, typename Read>
void RoundTrip(const char* what, Write write, Read read)
{
    trans::CTQPMessage written;
    written.createMessage(64);
    // This call is outside the try: a text thrown by the writer passes to LLVMFuzzerTestOneInput
    // and is swallowed there, so only the reread is judged.
    write(written);
    written.messageStore();
    trans::CTQPMessage again = Reread(written);
    // Only plain texts are caught. Any other exception passes both handlers and ends the process
    // as a crash.
    try {
        read(again);
    } catch (const char* text) {
        Fail(what, text);
    }
}

void UntranslatedValue(trans::CTQPMessage& record, uint64_t& sink)
{
    UntranslatedString value;
    message::getFromMessage(record, value);
    Resolve(value, sink);
    RoundTrip("an UntranslatedString written by us does not read back",
              [&](trans::CTQPMessage& r) { message::addToMessage(r, value); },
              [](trans::CTQPMessage& r) {
                  UntranslatedString copy;
                  message::getFromMessage(r, copy);
              });
}

void ClientMessageValue(trans::CTQPMessage& record, uint16_t version, uint64_t& sink)
{
    // The version tells the reader which layout the input has; it does not limit the layouts
    // written below.
    const auto value = message::getFromMessage<trans::ClientMessage>(record, version);
    Resolve(value.captionMessage, sink);
    Resolve(value.textMessage, sink);
    // Both layouts are written whichever one was read, so a value from layout 1 must also survive
    // layout 2. The reader is given the same layout number as the writer.
    for (const uint16_t layout : {uint16_t(1), uint16_t(2)}) {
        RoundTrip("a ClientMessage written by us does not read back",
                  [&](trans::CTQPMessage& r) { message::addToMessage(r, value, layout); },
                  [&](trans::CTQPMessage& r) { (void)message::getFromMessage<trans::ClientMessage>(r, layout); });
    }
}

void BillingCaptionValue(trans::CTQPMessage& record, uint64_t& sink)
{
    trans::ClientBillingCaption value;
    message::getFromMessage(record, value);
    Resolve(value.caption, sink);
    Resolve(value.codeText, sink);
    Resolve(value.resultText, sink);
    // Version 1 peers get resolved texts; their readers are not ours.
    RoundTrip("a ClientBillingCaption written by us does not read back",
              [&](trans::CTQPMessage& r) { message::addToMessage(r, value, 2); },
              [](trans::CTQPMessage& r) {
                  trans::ClientBillingCaption copy;
                  message::getFromMessage(r, copy);
              });
    // The version 1 form is only written, never reread. A crash in the writer is what this step
    // can show, and the length keeps its result in use.
    trans::CTQPMessage old;
    old.createMessage(64);
    message::addToMessage(old, value, 1);
    sink += old.getMessageLen();
}

void BillingCodeReplyValue(trans::CTQPMessage& record, uint64_t& sink)
{
    trans::SetClientBillingCodeReply value;
    message::getFromMessage(record, value);
    Resolve(value.firstMessage, sink);
    Resolve(value.secondMessage, sink);
    RoundTrip("a SetClientBillingCodeReply written by us does not read back",
              [&](trans::CTQPMessage& r) { message::addToMessage(r, value, 2); },
              [](trans::CTQPMessage& r) {
                  trans::SetClientBillingCodeReply copy;
                  message::getFromMessage(r, copy);
              });
    trans::CTQPMessage old;
    old.createMessage(64);
    message::addToMessage(old, value, 1);
    sink += old.getMessageLen();
}

void SetBillingCodeValue(trans::CTQPMessage& record, uint64_t& sink)
{
    trans::SetClientBillingCode value;
    message::getFromMessage(record, value);
    // These fields are plain strings without a message to resolve, so their sizes stand in for the
    // Resolve calls of the other kinds.
    sink += value.sessionToken.size() + value.billingCode.size() + value.ticketId.size() + value.validTime.size();
    RoundTrip("a SetClientBillingCode written by us does not read back",
              [&](trans::CTQPMessage& r) { message::addToMessage(r, value); },
              [](trans::CTQPMessage& r) {
                  trans::SetClientBillingCode copy;
                  message::getFromMessage(r, copy);
              });
}

void MessageHeadValue(trans::CTQPMessage& record, uint64_t& sink)
{
    trans::MessageHead value;
    message::getFromMessage(record, value);
    sink += value.version + value.command;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Without a first byte there is no kind to pick, and data[0] would be read out of range.
    if (size == 0)
        return 0;
    // The modulo gives every byte a valid kind: with a count of 7, byte 9 picks kind 2.
    const auto kind = static_cast<fuzz::TypedKind>(data[0] % fuzz::kTypedKindCount);
    // Framing happens outside the try, so an exception from it counts as a fault and not as
    // malformed input.
    trans::CTQPMessage record = Received(data + 1, size - 1);
    uint64_t sink = 0;
    try {
        // A remainder is below the count, so the kTypedKindCount case is never reached.
        switch (kind) {
        case fuzz::kTypedUntranslatedString: UntranslatedValue(record, sink); break;
        case fuzz::kTypedClientMessageV1: ClientMessageValue(record, 1, sink); break;
        case fuzz::kTypedClientMessageV2: ClientMessageValue(record, 2, sink); break;
        case fuzz::kTypedBillingCaption: BillingCaptionValue(record, sink); break;
        case fuzz::kTypedBillingCodeReply: BillingCodeReplyValue(record, sink); break;
        case fuzz::kTypedSetBillingCode: SetBillingCodeValue(record, sink); break;
        case fuzz::kTypedMessageHead: MessageHeadValue(record, sink); break;
        case fuzz::kTypedKindCount: break;
        }
    } catch (const char*) {
        // A short or malformed record: the operation reports it and fails.
    }
    // This also runs after a caught text, with whatever was summed before the throw.
    gSink = sink;
    return 0;
}
