/*
 * Fills a hidden temporary file in the target's own folder and renames it into place last, so
 * readers see the old content or the new.
 */
#include "Common/AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/FdIo.h"
#include "Platform/UniqueFd.h"

bool WriteFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode)
{
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    platform::UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return false;
    // The chain fixes the order: data is on disk before the rename exposes it.
    bool ok = fchmod(fd.get(), mode) == 0 && platform::WriteAll(fd.get(), bytes.data(), bytes.size()) == 0
              && fsync(fd.get()) == 0 && fd.close() == 0 && rename(temp.c_str(), file.c_str()) == 0;
    if (!ok) {
        // unlink may overwrite the errno that the caller reads.
        const int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return false;
    }
    // Best effort: the new content is already in place, so a failed folder sync does not change
    // the result.
    if (const platform::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        fsync(dir.get());
    return true;
}
