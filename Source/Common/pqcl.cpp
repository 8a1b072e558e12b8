/*
 * Fills packet headers and draws request ids from one atomic counter per process.
 */
#include "Common/pqcl.h"

#include "Common/Log.h"

#include <atomic>

namespace {

std::atomic<std::uint32_t> sNextID{1};

std::uint32_t TakeNextID()
{
    // A failed exchange reloads id, so each retry works from the current counter and no two
    // callers take the same step. Relaxed order is enough because the counter guards no other
    // data.
    std::uint32_t id = sNextID.load(std::memory_order_relaxed);
    // 0 marks "no reply expected", so the counter skips it when it wraps.
    while (!sNextID.compare_exchange_weak(id, id == 0xFFFFFFFFu ? 1u : id + 1u, std::memory_order_relaxed)) {
    }
    return id;
}

} // namespace

void InitPacketHeader(PacketHeader* packet, std::uint32_t type, std::uint32_t size, bool rpc)
{
    PELLORA_CHECK(packet != nullptr);
    const std::size_t packetSize = size;
    PELLORA_CHECK(packetSize >= sizeof(PacketHeader));
    packet->fMagic = kPacketMagic;
    packet->fType = type;
    packet->fID = rpc ? TakeNextID() : 0;
    packet->fSize = size;
}

void SetNextPacketIDForTesting(std::uint32_t next)
{
    PELLORA_CHECK(next != 0);
    sNextID.store(next);
}
