// Single records as bytes, for the tests of the record and its field
// serialisers: the stored bytes of a record, the payload a writer produces,
// a record received with a given payload, and the text a reader throws.
#pragma once

#include "common/trans/CTQPCommClass/ByteOrder.h"
#include "common/trans/CTQPCommClass/CTQPMessage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace recordtest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const trans::CTQPMessage& record)
{
    return Bytes(record.getMessageBuffer(), record.getMessageBuffer() + record.getMessageLen());
}

// The payload of a record whose fields `write` adds (the 5-byte frame header cut).
template <typename Write>
Bytes payloadOf(Write write)
{
    trans::CTQPMessage record;
    record.createMessage(0);
    write(record);
    record.messageStore();
    const Bytes all = bytesOf(record);
    return Bytes(all.begin() + 5, all.end());
}

// A received record with the given payload.
inline trans::CTQPMessage received(const Bytes& payload, uint8_t index = 1)
{
    Bytes record(5);
    record[0] = index;
    ByteOrder::storeLE32(record.data() + 1, static_cast<uint32_t>(payload.size() + 5));
    record.insert(record.end(), payload.begin(), payload.end());
    trans::CTQPMessage message;
    message.copyCreateMessage(record.data(), static_cast<uint32_t>(record.size()));
    return message;
}

// The text `call` throws, or "" when nothing was thrown.
template <typename Call>
std::string thrownText(Call call)
{
    try {
        call();
    } catch (const char* text) {
        return text;
    }
    return "";
}

} // namespace recordtest
