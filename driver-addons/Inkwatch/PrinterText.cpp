/*
 * Parses numbers from text that need not end in a NUL, and masks control bytes for output.
 * IntegerValue and ScanLevels share ReadInteger, which passes the reading position along in `at`;
 * DecimalValue relies on std::from_chars instead.
 */
#include "driver-addons/Inkwatch/PrinterText.h"

#include <charconv>
#include <climits>
#include <system_error>

namespace inkwatch {

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads one integer as scanf's %d does, from `at`; moves `at` past it. Nothing when no
// digit follows the optional sign.
std::optional<int> ReadInteger(std::string_view text, std::size_t& at)
{
    std::size_t i = at;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || !IsDigit(text[i]))
        return std::nullopt;
    long long value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        // Once value is above INT_MAX + 1, further digits are consumed but not added, so long long
        // cannot overflow. For 99999999999 it stops at 9999999999 after ten digits, and the clamp
        // below makes that 2147483647.
        if (value <= static_cast<long long>(INT_MAX) + 1)
            value = value * 10 + (text[i] - '0');
    }
    value = negative ? -value : value;
    if (value > INT_MAX)
        value = INT_MAX;
    if (value < INT_MIN)
        value = INT_MIN;
    // Moved only on success; after a failed read the caller's position is unchanged.
    at = i;
    return static_cast<int>(value);
}

} // namespace

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int IntegerValue(std::string_view text)
{
    std::size_t at = 0;
    return ReadInteger(text, at).value_or(0);
}

int ScanLevels(std::string_view text, std::array<int, 4>& levels)
{
    std::size_t at = 0;
    int count = 0;
    for (; count < 4; ++count) {
        if (count > 0) {
            // The comma must stand right at the position: "80,70 ,60" yields 2, while in "80, 70"
            // ReadInteger skips the blank after the comma.
            if (at >= text.size() || text[at] != ',')
                break;
            ++at;
        }
        const std::optional<int> value = ReadInteger(text, at);
        if (!value)
            break;
        levels[static_cast<std::size_t>(count)] = *value;
    }
    return count;
}

std::optional<double> DecimalValue(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && IsBlank(text[at]))
        ++at;
    // from_chars accepts no plus sign, so it is stepped over here. A minus behind it has to be
    // refused, or "+-5" would be read as -5.
    if (at < text.size() && text[at] == '+') {
        ++at;
        if (at < text.size() && text[at] == '-')
            return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    (void)end;
    if (error != std::errc())
        return std::nullopt;
    return value;
}

std::string WithoutControlBytes(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // replaced too, which would spoil UTF-8 text.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            c = '?';
    }
    return out;
}

} // namespace inkwatch
