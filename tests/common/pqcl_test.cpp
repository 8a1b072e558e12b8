/*
 * Pins down the 16-byte header that InitPacketHeader fills in, and the ids it hands out. An id is
 * drawn from a counter shared by the whole process only when the last argument is true; otherwise
 * the field is 0 and the counter stays put. Tests that expect exact ids therefore set the counter
 * first with SetNextPacketIDForTesting, or run in a new process.
 */
#include "Common/pqcl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::array<unsigned char, 16> Bytes(const PacketHeader& header)
{
    // Copying the raw memory shows the byte order as it would be sent. The header must not be
    // larger than 16 bytes, or the copy would overrun the array.
    std::array<unsigned char, 16> bytes{};
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

std::uint32_t NextID()
{
    // Each call uses up one id.
    PacketHeader header{};
    InitPacketHeader(&header, 1, 16, true);
    return header.fID;
}

} // namespace

TEST(PacketHeader, GoldenBytes)
{
    PacketHeader header{};
    InitPacketHeader(&header, 0x01020304, 16, false);
    // Four different bytes in the type show the little-endian order: 0x01020304 is stored as 04 03
    // 02 01.
    const std::array<unsigned char, 16> expected{'L', 'P', 'Q', 'P', 0x04, 0x03, 0x02, 0x01,
                                                 0,   0,   0,   0,   0x10, 0,    0,    0};
    EXPECT_EQ(Bytes(header), expected);
    EXPECT_EQ(Bytes(header)[0], 0x4C);
    EXPECT_EQ(Bytes(header)[3], 0x50);

    SetNextPacketIDForTesting(0xA1B2C3D4);
    // 4 << 20 is 0x00400000, stored as 00 00 40 00.
    InitPacketHeader(&header, 25, 4u << 20, true);
    const std::array<unsigned char, 16> rpc{0x4C, 0x50, 0x51, 0x50, 25,   0,    0,    0,
                                            0xD4, 0xC3, 0xB2, 0xA1, 0x00, 0x00, 0x40, 0x00};
    EXPECT_EQ(Bytes(header), rpc);
}

// A fresh process starts at 1; run in a child so earlier tests cannot have moved the counter.
TEST(PacketHeaderDeathTest, FreshProcessIssuesOneTwoThree)
{
    // The threadsafe style runs the test binary again for the child; a plain fork would inherit
    // the counter as earlier tests left it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::uint32_t a = NextID();
            const std::uint32_t b = NextID();
            const std::uint32_t c = NextID();
            std::exit(a == 1 && b == 2 && c == 3 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PacketHeader, WithoutReplyIdIsZeroAndCounterStays)
{
    SetNextPacketIDForTesting(7);
    EXPECT_EQ(NextID(), 7u);
    PacketHeader header{};
    InitPacketHeader(&header, 7, 16, false);
    EXPECT_EQ(header.fID, 0u);
    EXPECT_EQ(header.fType, 7u);
    EXPECT_EQ(header.fSize, 16u);
    EXPECT_EQ(header.fMagic, kPacketMagic);
    EXPECT_EQ(NextID(), 8u);
}

TEST(PacketHeader, WrapsFromMaximumToOne)
{
    SetNextPacketIDForTesting(0xFFFFFFFE);
    EXPECT_EQ(NextID(), 0xFFFFFFFEu);
    EXPECT_EQ(NextID(), 0xFFFFFFFFu);
    // The counter skips 0, which marks a packet that wants no reply.
    EXPECT_EQ(NextID(), 1u);
    EXPECT_EQ(NextID(), 2u);
}

// Ids taken on several threads at once, across the wrap, are all distinct and never 0.
TEST(PacketHeader, ConcurrentIdsAreUnique)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    // Starting 40,000 below the maximum puts the wrap about halfway through the 80,000 ids.
    SetNextPacketIDForTesting(0xFFFFFFFFu - kThreads * kEach / 2);
    // Sized before the threads start, so each appends to its own list without a lock.
    std::vector<std::vector<std::uint32_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&taken, t] {
            for (int i = 0; i < kEach; ++i)
                taken[t].push_back(NextID());
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::vector<std::uint32_t> all;
    for (const auto& ids : taken)
        all.insert(all.end(), ids.begin(), ids.end());
    std::sort(all.begin(), all.end());
    // Sorting puts equal ids side by side and a 0 at the front.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_NE(all.front(), 0u);
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(PacketHeaderDeathTest, BrokenPreconditionsAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PacketHeader header{};
    // 15 is one byte short of the header. The pattern is a regular expression, so the parentheses
    // are escaped.
    EXPECT_DEATH(InitPacketHeader(&header, 1, 15, false), "packetSize >= sizeof\\(PacketHeader\\)");
    EXPECT_DEATH(InitPacketHeader(nullptr, 1, 16, true), "packet != nullptr");
    EXPECT_DEATH(SetNextPacketIDForTesting(0), "next != 0");
}
