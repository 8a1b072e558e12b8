// Push 34: the server asks for the colour and grey pages of a held job. The job's
// spool file is counted by the page counter installed beside the daemon, run as an
// unprivileged user, and the counts go to the answer address the push names.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace trans {
class CTQPCommClass;
}

// The page counter and its arguments: counter "-c" "gcp" "-", the job's spool file its
// standard input.
inline constexpr const char* kPageCounterProgram = "/var/pellora/pkpgcounter/pkpgcounter";
// The counter runs as this user, with no supplementary groups and these limits.
inline constexpr const char* kPageCounterUser = "lp";
inline constexpr unsigned long long kPageCounterAddressSpace = 1ULL << 30;
inline constexpr unsigned long long kPageCounterOpenFiles = 64;
// What it may write beyond the size of the document (Ghostscript's temporary copy of it).
inline constexpr unsigned long long kPageCounterFileSizeRoom = 16ULL << 20;
// Only tickets of this type are counted.
inline constexpr short kCountedTicketType = 2;
// How long the counter may run before it is killed (with its Ghostscript).
inline constexpr std::chrono::seconds kPageCounterTimeLimit{300};
// Test hook: a shorter limit in seconds (fractions allowed).
inline constexpr const char* kTestPageCountSecondsVariable = "PELLORAD_TEST_PAGECOUNT_SECONDS";

// Colour and grey pages of a counter's output that begins "C:%hi G:%hi"; none for
// anything else, and for counts whose total does not fit a short.
struct PageCounts {
    short colour = 0;
    short grey = 0;
};
std::optional<PageCounts> ParsePageCounterOutput(const std::string& output);

// Handles push 34 on an accepted connection. A push worker.
void ServerCountPages(trans::CTQPCommClass& connection);
