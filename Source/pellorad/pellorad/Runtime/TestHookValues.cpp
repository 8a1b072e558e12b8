#include "pellorad/pellorad/Runtime/TestHookValues.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

constexpr long kLongestHeartbeatSeconds = 3600;

} // namespace

std::optional<double> ParseTestHoldSeconds(const char* text)
{
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || !(value > 0))
        return std::nullopt;
    return value;
}

std::optional<int> ParseTestHeartbeatSeconds(const char* text)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > kLongestHeartbeatSeconds)
        return std::nullopt;
    return static_cast<int>(value);
}
