// Byte order of the TQP wire: every multi-byte integer and float is little-endian.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

class ByteOrder {
public:
    // True on a big-endian host.
    static bool isBigEndian();

    // Reverse the bytes of a 16- or 32-bit value.
    static uint16_t swapUnsignedShort(uint16_t value);
    static uint32_t swapUnsignedLong(uint32_t value);

    // Little-endian stores and loads at an unaligned byte position, independent
    // of the host order; records are serialised field by field with these.
    static void storeLE16(uint8_t* out, uint16_t value)
    {
        out[0] = static_cast<uint8_t>(value);
        out[1] = static_cast<uint8_t>(value >> 8);
    }
    static void storeLE32(uint8_t* out, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    static void storeLE64(uint8_t* out, uint64_t value)
    {
        for (int i = 0; i < 8; ++i)
            out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    static uint16_t loadLE16(const uint8_t* in)
    {
        return static_cast<uint16_t>(in[0] | (in[1] << 8));
    }
    static uint32_t loadLE32(const uint8_t* in)
    {
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | in[i];
        return value;
    }
    static uint64_t loadLE64(const uint8_t* in)
    {
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = (value << 8) | in[i];
        return value;
    }
};
