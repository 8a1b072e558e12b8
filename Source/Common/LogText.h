// The printable form of outside text in a log line: whatever a client, a peer or a job
// sends, each text ends up as one line of visible characters that cannot pose as
// another line or steer a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Texts longer than this many bytes are cut (and marked with "...").
inline constexpr std::size_t kLogTextLimit = 256;

// `text` with well-formed UTF-8 kept, and every control byte (below 0x20, 0x7F, the C1
// range U+0080..U+009F), every byte that is not part of well-formed UTF-8 and the
// backslash written as "\xNN" (backslash as "\\"). At most `limit` bytes of the input
// are shown, cut on a character boundary; a cut text ends with "...".
std::string PrintableForLog(std::string_view text, std::size_t limit = kLogTextLimit);

// The same for a wide text: characters that are not Unicode scalar values are written
// as "\u{N}" in hexadecimal; `limit` counts characters.
std::string PrintableForLog(std::wstring_view text, std::size_t limit = kLogTextLimit);
