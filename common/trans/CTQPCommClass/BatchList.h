// Lists that travel as one batch per item after a batch holding their count
// (client messages, billing codes): both ends of such a list.
#pragma once

#include "common/trans/CTQPCommClass/CTQPMessage.h"
#include "common/trans/CTQPCommClass/CTrans.h"

#include <cstdint>
#include <memory>

namespace trans {

// Reads `count` batches after the count and hands record 1 of each to
// read(CTQPMessage&). False at the first batch without a record 1 (the items
// read so far stay read). Nothing is reserved from the count.
template <typename Read>
bool readListBatches(CTrans& transport, uint32_t count, Read&& read)
{
    for (uint32_t i = 0; i < count; ++i) {
        transport.getMessages(StatusCallback(), nullptr);
        std::unique_ptr<CTQPMessage> record = transport.getMessageIX(1);
        if (!record)
            return false;
        read(*record);
    }
    return true;
}

// Sends `head` as one batch, then one batch holding record(item) per item.
template <typename Items, typename MakeRecord>
void sendListBatches(CTrans& transport, std::unique_ptr<CTQPMessage> head, const Items& items, MakeRecord&& record)
{
    transport.setMessage(std::move(head));
    transport.sendMessages(StatusCallback());
    for (const auto& item : items) {
        transport.setMessage(record(item));
        transport.sendMessages(StatusCallback());
    }
}

} // namespace trans
