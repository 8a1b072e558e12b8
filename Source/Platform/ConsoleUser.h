// The user at the machine: the one of seat0's active login session (systemd-logind).
#pragma once

#include <optional>
#include <sys/types.h>

// The user of seat0's active session; none when there is none.
std::optional<uid_t> ConsoleUserId();
