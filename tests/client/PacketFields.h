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

// Runs `loop` on this thread until `done` holds (checked every 10 ms) or `timeout`
// passed, then stops it. Returns whether `done` held. A loop runs once only.
inline bool RunLoopUntil(platform::RunLoop& loop, const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    bool reached = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const platform::RunLoop::TimerId look =
        loop.addTimer(std::chrono::milliseconds(0), std::chrono::milliseconds(10), [&] {
            if (done()) {
                reached = true;
                loop.stop();
            } else if (std::chrono::steady_clock::now() > deadline) {
                loop.stop();
            }
        });
    loop.run();
    // The look refers to this call's frame: a later run of the loop must not meet it.
    loop.cancelTimer(look);
    return reached || done();
}

} // namespace clienttest
