// The values of the daemon's test hooks (environment variables that shorten its
// timings for tests), read the same way by every room that has one.
#pragma once

#include <optional>

// A hook's value: a finite number above 0 (seconds), none for anything else.
std::optional<double> ParseTestHoldSeconds(const char* text);
// A whole number of seconds from 1 to 3600, none for anything else.
std::optional<int> ParseTestHeartbeatSeconds(const char* text);
