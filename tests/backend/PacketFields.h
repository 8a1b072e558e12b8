// The text fields of a packet the daemon's stand-in recorded from the backend, read as
// the daemon reads them: C strings of a fixed width, and wide strings of 4-byte
// characters.
#pragma once

#include "tests/support/fakedaemon/FakeDaemon.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace backendtest {

// The NUL-ended text of the `width` bytes at `offset`.
inline std::string Text(const testsupport::RecordedPacket& packet, std::size_t offset, std::size_t width)
{
    const char* field = reinterpret_cast<const char*>(packet.bytes.data()) + offset;
    return std::string(field, strnlen(field, width));
}

// The NUL-ended text of the `count` 4-byte characters at `offset`.
inline std::wstring Wide(const testsupport::RecordedPacket& packet, std::size_t offset, std::size_t count)
{
    std::wstring text;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t c;
        std::memcpy(&c, packet.bytes.data() + offset + 4 * i, 4);
        if (c == 0)
            break;
        text.push_back(static_cast<wchar_t>(c));
    }
    return text;
}

} // namespace backendtest
