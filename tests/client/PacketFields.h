// Helpers shared by the client library tests: reading packet fields at their wire
// offsets and running a run loop until something happened.
#pragma once

#include "Platform/RunLoop.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace clienttest {

inline std::string TextAt(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width)
{
    const char* field = reinterpret_cast<const char*>(bytes.data()) + offset;
    return std::string(field, strnlen(field, width));
}

inline std::wstring WideAt(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t count)
{
    std::wstring text;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t c;
        std::memcpy(&c, bytes.data() + offset + 4 * i, 4);
        if (c == 0)
            break;
        text.push_back(static_cast<wchar_t>(c));
    }
    return text;
}

template <class T>
T ValueAt(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Runs `loop` on this thread until `done` holds (checked after each event, at least every
// 10 ms) or `timeout` passed. Returns whether `done` held; may be called again.
inline bool RunLoopUntil(platform::RunLoop& loop, const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    // One event at a time, never stop(): a stopped loop stays stopped, so a later call in
    // the same test would return at once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        loop.runOneFor(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace clienttest
