/*
 * Computes the free-space floor and measures a file system.
 */
#include "Common/FreeSpaceFloor.h"

#include <algorithm>
#include <sys/statvfs.h>

std::uint64_t FreeSpaceFloor(std::uint64_t totalBytes, std::uint64_t minFreeBytes, double minFreeShare)
{
    // At the default 5 percent, 1 GiB gives about 51 MiB, so the 256 MiB minimum wins.
    const auto share = static_cast<std::uint64_t>(static_cast<double>(totalBytes) * minFreeShare);
    return std::max(share, minFreeBytes);
}

std::optional<FreeSpace> MeasureFreeSpace(const std::string& folder)
{
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0)
        return std::nullopt;
    // Block counts are in f_frsize units; widening first keeps the product 64-bit.
    return FreeSpace {static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize,
                      static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize};
}
