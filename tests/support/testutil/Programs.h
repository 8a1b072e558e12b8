// The programs of this build that tests run, and the user they run others as.
#pragma once

#include <string>
#include <sys/types.h>

namespace testutil {

// The CUPS backend as this build made it.
inline const std::string kBackendProgram = PELLORA_BINARY_DIR "/bin/pelloracbe";

// "nobody": the unprivileged user of the tests' other processes and sockets.
inline constexpr uid_t kNobody = 65534;

} // namespace testutil
