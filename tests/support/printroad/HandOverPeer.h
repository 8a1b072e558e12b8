// Another workstation handing a job over to the daemon (push 24), step by step, from a
// source address of its own: the request and its answer first, the file later, so
// that tests can hold transfers under way, stall them or stream large ones.
#pragma once

#include "common/trans/CTQPCommClass/CTQPExchange.h"
#include "common/trans/CTQPCommClass/CTrans.h"
#include "common/trans/CTQPCommClass/DataTransfer.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class HandOverPeer {
public:
    // Connects from `source` to the daemon's listener on 127.0.0.1:`port` and sends a
    // request for `ticket` announcing `size` bytes; accepted() tells the answer.
    HandOverPeer(const std::string& source, uint16_t port, const std::string& ticket, uint32_t size)
        : transport_(source)
    {
        transport_.setClientAddress("127.0.0.1");
        transport_.setClientPort(port);
        if (!transport_.openConnection(5, trans::StatusCallback()))
            return;
        transport_.setMessage(trans::createSeqMessage(24, 1));
        transport_.setMessage(trans::CTQPCommClass::buildRecord(1, [&](trans::CTQPMessage& r) {
            r.addString(ticket);
            r.addInteger(static_cast<int>(size));
            r.addString(std::string("127.0.0.1"));
            r.addShort(static_cast<short>(5000));
            r.addWString(std::wstring(L"bob"));
            r.addWString(std::wstring(L"Handed over"));
        }));
        if (!transport_.sendMessages(trans::StatusCallback()) ||
            !transport_.getMessages(trans::StatusCallback(), nullptr))
            return;
        if (auto answer = transport_.getMessageIX(1))
            accept_ = answer->getChar();
    }

    // The accept byte, none when no answer came.
    std::optional<int> accepted() const { return accept_; }

    // The byte at `offset` of every file a peer sends: no two nearby pieces alike.
    static char ContentByte(uint64_t offset) { return static_cast<char>((offset * 131) ^ (offset >> 16)); }

    // Sends the file header announcing `announced` bytes (no name), then, unless the
    // daemon declines, the first `count` bytes of the content in pieces. False when the
    // daemon declined or a send failed.
    bool sendFile(uint32_t announced, uint64_t count)
    {
        uint8_t head[trans::FileTransferHeader::kWireSize];
        trans::FileTransferHeader{announced, 0}.writeTo(head);
        if (transport_.iSendData(head, sizeof head) != static_cast<int>(sizeof head))
            return false;
        uint8_t answer = 0;
        if (transport_.iGetData(&answer, 1, 30000) != 1 || answer == trans::kTransferDeclined)
            return false;
        return sendContent(0, count);
    }

    // The content's `count` bytes from `offset` on, in pieces; false when a send failed.
    bool sendContent(uint64_t offset, uint64_t count)
    {
        std::vector<char> piece(1u << 16);
        for (uint64_t sent = 0; sent < count;) {
            const auto size = static_cast<uint32_t>(std::min<uint64_t>(piece.size(), count - sent));
            for (uint32_t i = 0; i < size; ++i)
                piece[i] = ContentByte(offset + sent + i);
            if (transport_.iSendData(piece.data(), size) != static_cast<int>(size))
                return false;
            sent += size;
        }
        return true;
    }

    // The final byte of the file transfer, none when it did not come.
    std::optional<int> transferAnswer()
    {
        uint8_t final = 0;
        if (transport_.iGetData(&final, 1, 60000) != 1)
            return std::nullopt;
        return final;
    }

    // The result record of the hand-over (1 stored, 0 not), none when it did not come.
    std::optional<int> result()
    {
        if (!transport_.getMessages(trans::StatusCallback(), nullptr))
            return std::nullopt;
        auto record = transport_.getMessageIX(1);
        if (!record)
            return std::nullopt;
        return record->getChar();
    }

private:
    trans::CTrans transport_;
    std::optional<int> accept_;
};

} // namespace e2e
