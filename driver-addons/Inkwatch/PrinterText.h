// Numbers and texts that come from the printer (device ID, SNMP answers, PostScript
// answers) or from the PPD. Printer text is outside input: integers saturate instead of
// overflowing, and nothing here reads past the given length.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace inkwatch {

// The integer at the start of `text` as atoi reads it (leading white space, a sign,
// digits; 0 when there are none), saturated to the int range.
int IntegerValue(std::string_view text);

// Reads "%d,%d,%d,%d" as scanf does: each number may follow white space, the commas
// must follow the numbers directly. Returns how many numbers were read (0 to 4);
// levels after the last one read are left as they were. Numbers saturate.
int ScanLevels(std::string_view text, std::array<int, 4>& levels);

// A decimal floating number at the start of `text` (after white space), read the same
// whatever the process locale; nothing when there is none or it is out of range.
std::optional<double> DecimalValue(std::string_view text);

// `text` with every control byte (below 0x20, and 0x7f) replaced by '?', so that it
// stays one line of the scheduler's protocol.
std::string WithoutControlBytes(std::string_view text);

// True for ' ', '\t', '\n', '\v', '\f', '\r' (the C locale's white space).
bool IsBlank(char c);

} // namespace inkwatch
