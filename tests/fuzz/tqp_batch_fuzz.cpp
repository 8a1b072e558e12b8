// The TQP batch decoder: the bytes a peer sends on a connection are read by
// CTrans::getMessages (batch head, size and checksum checks, cutting into records),
// then a raw-data block that may follow a batch, and every getter runs over the
// received records. Records are read the way the operations read them: decoding
// faults are the plain texts the library throws; anything else escapes and counts
// as a fault. A batch that was received whole is also sent on (as a peer forwards
// a job) and must arrive with the same records.
#include "tests/fuzz/FuzzHarness.h"

#include "common/trans/CTQPCommClass/CTQPMessage.h"
#include "common/trans/CTQPCommClass/CTrans.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

volatile uint64_t gSink;  // keeps the reads from being optimised away

// Every read ends at end of stream; the bound only matters if one did not.
constexpr int kReadTimeoutMs = 100;
// What a caller of receiveData allows here (the default is larger, and an input
// announcing more is read away unallocated either way).
constexpr uint32_t kMaxDataBlock = 1u << 20;

enum Getter {
    kChar, kBool, kShort, kSShort, kInteger, kSInteger, kInteger64, kFloat,
    kString, kWString, kCharString, kGetterCount
};

// One getter; the values are only produced (the sanitizers watch the reads).
void Get(trans::CTQPMessage& record, int getter, uint64_t& sink)
{
    switch (getter) {
    case kChar: sink += record.getChar(); break;
    case kBool: sink += record.getBool(); break;
    case kShort: sink += record.getShort(); break;
    case kSShort: sink += static_cast<uint64_t>(record.getsShort()); break;
    case kInteger: sink += record.getInteger(); break;
    case kSInteger: sink += static_cast<uint64_t>(record.getsInteger()); break;
    case kInteger64: sink += static_cast<uint64_t>(record.getsInteger64()); break;
    case kFloat: sink += static_cast<uint64_t>(record.getFloat() != 0.0f); break;
    case kString: sink += record.getString().size(); break;
    case kWString: {
        for (const wchar_t c : record.getWString())
            sink += static_cast<uint32_t>(c);
        break;
    }
    case kCharString: {
        char text[64];
        record.getCharString(text, sizeof text);
        sink += static_cast<unsigned char>(text[0]);
        break;
    }
    default: break;
    }
}

// A fresh read of `received` from its first payload byte.
trans::CTQPMessage Reread(const trans::CTQPMessage& received)
{
    trans::CTQPMessage record;
    record.copyCreateMessage(received.getMessageBuffer(), received.getMessageLen());
    return record;
}

// Reads the record to its end: once with each getter alone, then with getters in an
// order the record's own bytes choose. Every pass ends with a thrown text.
void ReadEveryWay(const trans::CTQPMessage& received, uint64_t& sink)
{
    sink += received.peekIndex() + received.peekSize() + received.getMessageLen();
    for (int getter = 0; getter < kGetterCount; ++getter) {
        trans::CTQPMessage record = Reread(received);
        try {
            for (;;)
                Get(record, getter, sink);
        } catch (const char*) {
        }
    }
    trans::CTQPMessage record = Reread(received);
    const uint8_t* bytes = received.getMessageBuffer();
    const uint32_t length = received.getMessageLen();
    try {
        for (uint32_t at = trans::MessageFrameHeader::kWireSize;; ++at)
            Get(record, at < length ? bytes[at] % kGetterCount : kChar, sink);
    } catch (const char*) {
    }
}

using RecordBytes = std::vector<std::vector<uint8_t>>;

std::vector<uint8_t> BytesOf(const trans::CTQPMessage& record)
{
    return std::vector<uint8_t>(record.getMessageBuffer(), record.getMessageBuffer() + record.getMessageLen());
}

// Every record of the transport's list, in index order.
RecordBytes TakeAll(trans::CTrans& transport)
{
    RecordBytes taken;
    for (int index = 0; index <= 255; ++index) {
        while (auto record = transport.getMessageIX(static_cast<uint8_t>(index)))
            taken.push_back(BytesOf(*record));
    }
    return taken;
}

// Sends the records as one batch and receives it on the other end.
void Forward(const RecordBytes& records)
{
    platform::UniqueFd receiving;
    platform::UniqueFd sending;
    fuzz::SocketPair(receiving, sending);
    {
        trans::CTrans sender(sending.release());
        for (const auto& bytes : records) {
            auto record = std::make_unique<trans::CTQPMessage>();
            record->copyCreateMessage(bytes.data(), static_cast<uint32_t>(bytes.size()));
            sender.setMessage(std::move(record));
        }
        if (!sender.sendMessages(nullptr)) {
            std::fprintf(stderr, "tqp_batch: a received batch cannot be sent on\n");
            std::abort();
        }
    }  // closes the sending end
    trans::CTrans receiver(receiving.release());
    receiver.setReadTimeouts(kReadTimeoutMs, kReadTimeoutMs);
    bool received = false;
    try {
        received = receiver.getMessages(nullptr, nullptr);
    } catch (const char*) {
    }
    RecordBytes sent = records;
    RecordBytes arrived = TakeAll(receiver);
    std::sort(sent.begin(), sent.end());
    std::sort(arrived.begin(), arrived.end());
    if (!received || sent != arrived) {
        std::fprintf(stderr, "tqp_batch: a batch sent on arrives %s\n", received ? "changed" : "not at all");
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Stream stream = fuzz::FeedStream(data, size);
    trans::CTrans transport(stream.reader.release());
    transport.setReadTimeouts(kReadTimeoutMs, kReadTimeoutMs);
    uint64_t sink = 0;
    const trans::StatusCallback callback = [&sink](const std::string& text, unsigned int code, int level) {
        sink += text.size() + code + static_cast<unsigned>(level);
    };

    // A record that does not fit ends the cutting with a text; the records cut so
    // far are used, as the push listener does.
    bool whole = false;
    try {
        whole = transport.getMessages(callback, "fuzz");
    } catch (const char*) {
    }
    // The header record first, as every receiver takes it, then the data records.
    RecordBytes received;
    if (std::unique_ptr<trans::CTQPMessage> head = transport.getMessageIX(0)) {
        try {
            sink += head->getShort();  // version
            sink += head->getShort();  // command
        } catch (const char*) {
        }
        ReadEveryWay(*head, sink);
        received.push_back(BytesOf(*head));
    }
    for (int index = 1; index <= 255; ++index) {
        while (transport.hasMessageIX(static_cast<uint8_t>(index))) {
            std::unique_ptr<trans::CTQPMessage> record = transport.getMessageIX(static_cast<uint8_t>(index));
            ReadEveryWay(*record, sink);
            received.push_back(BytesOf(*record));
        }
    }
    if (whole)
        Forward(received);

    // Some commands follow their batch with a raw-data block on the same connection.
    std::unique_ptr<uint8_t[]> block;
    uint32_t blockSize = 0;
    try {
        if (transport.receiveData(block, blockSize, kMaxDataBlock) && blockSize > 0)
            sink += block[blockSize - 1];
    } catch (const char*) {
    }
    fuzz::Drain(stream.writer.get());
    gSink = sink;
    return 0;
}
