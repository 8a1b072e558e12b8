// A spool file as a backend holds it while it still writes it: the daemon's start
// removes only hidden files that no live backend holds.
#pragma once

#include "Platform/UniqueFd.h"
#include "tests/support/testutil/Files.h"

#include <fcntl.h>
#include <string>
#include <sys/file.h>

namespace testutil {

// Writes `bytes` to `path` and holds an exclusive flock on the file while the
// descriptor lives; none when it cannot.
inline platform::UniqueFd WriteFileStillBeingWritten(const std::string& path, const std::string& bytes)
{
    WriteFile(path, bytes);
    platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd && flock(fd.get(), LOCK_EX) != 0)
        fd.reset();
    return fd;
}

} // namespace testutil
