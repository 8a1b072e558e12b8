// The 16-byte header of every local packet between the daemon and its clients.
#pragma once

#include <cstddef>
#include <cstdint>

// "LPQP" in memory order on the product's little-endian targets.
inline constexpr std::uint32_t kPacketMagic = 0x5051504C;

// Host byte order, no padding.
struct PacketHeader {
    std::uint32_t fMagic; // kPacketMagic
    std::uint32_t fType;  // packet type
    std::uint32_t fID;    // request id when a reply is expected, else 0; a reply carries the request's
    std::uint32_t fSize;  // whole packet including this header, at least 16
};

static_assert(sizeof(PacketHeader) == 16);
static_assert(offsetof(PacketHeader, fMagic) == 0);
static_assert(offsetof(PacketHeader, fType) == 4);
static_assert(offsetof(PacketHeader, fID) == 8);
static_assert(offsetof(PacketHeader, fSize) == 12);

// Fills the header; with `rpc` it takes the next request id of the process (1, 2, ...,
// 0xFFFFFFFF, then 1 again: 0 is never issued), else fID is 0. Any thread.
void InitPacketHeader(PacketHeader* packet, std::uint32_t type, std::uint32_t size, bool rpc);

// Tests only: the id the next rpc packet takes (not 0).
void SetNextPacketIDForTesting(std::uint32_t next);
