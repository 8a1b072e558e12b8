/*
 * Tells the host's byte order and reverses 16- and 32-bit values by shifts alone, so 0x1234
 * becomes 0x3412 on either host.
 */
#include "common/trans/CTQPCommClass/ByteOrder.h"

bool ByteOrder::isBigEndian()
{
    return std::endian::native == std::endian::big;
}

uint16_t ByteOrder::swapUnsignedShort(uint16_t value)
{
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}

uint32_t ByteOrder::swapUnsignedLong(uint32_t value)
{
    return ((value & 0x000000FFu) << 24) | ((value & 0x0000FF00u) << 8) |
           ((value & 0x00FF0000u) >> 8) | ((value & 0xFF000000u) >> 24);
}

