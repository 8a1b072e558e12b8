#include "trans/CTQPCommClass/ByteOrder.h"

namespace {

template <typename T>
T toLittle(T value)
{
    if constexpr (std::endian::native == std::endian::little)
        return value;
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (size_t i = 0; i < sizeof(T) / 2; ++i) {
        uint8_t t = bytes[i];
        bytes[i] = bytes[sizeof(T) - 1 - i];
        bytes[sizeof(T) - 1 - i] = t;
    }
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

} // namespace

bool ByteOrder::isBigEndian()
{
    return std::endian::native == std::endian::big;
}

int16_t ByteOrder::convertNetworkShort(int16_t value) { return toLittle(value); }
uint16_t ByteOrder::convertNetworkUnsignedShort(uint16_t value) { return toLittle(value); }
int32_t ByteOrder::convertNetworkInt(int32_t value) { return toLittle(value); }
uint32_t ByteOrder::convertNetworkUnsignedInt(uint32_t value) { return toLittle(value); }
int32_t ByteOrder::convertNetworkLong(int32_t value) { return toLittle(value); }
uint32_t ByteOrder::convertNetworkUnsignedLong(uint32_t value) { return toLittle(value); }
int64_t ByteOrder::convertNetworkLongLong(int64_t value) { return toLittle(value); }
float ByteOrder::convertNetworkFloat(float value) { return toLittle(value); }

uint16_t ByteOrder::swapUnsignedShort(uint16_t value)
{
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}

uint32_t ByteOrder::swapUnsignedLong(uint32_t value)
{
    return ((value & 0x000000FFu) << 24) | ((value & 0x0000FF00u) << 8) |
           ((value & 0x00FF0000u) >> 8) | ((value & 0xFF000000u) >> 24);
}

uint64_t ByteOrder::swapUnsignedLongLong(uint64_t value)
{
    return (static_cast<uint64_t>(swapUnsignedLong(static_cast<uint32_t>(value))) << 32) |
           swapUnsignedLong(static_cast<uint32_t>(value >> 32));
}
