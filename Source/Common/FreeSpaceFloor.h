// What must stay free on the file system that takes spool files, so that a job written
// there can never fill it (nor root's reserved blocks): the daemon's hand-overs and the
// backend's spooling keep the same floor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

inline constexpr std::uint64_t kMinFreeBytes = 256ull * 1024 * 1024;
inline constexpr double kMinFreeShare = 0.05;

// The bytes to keep free on a file system of `totalBytes`: the larger of the two.
std::uint64_t FreeSpaceFloor(std::uint64_t totalBytes, std::uint64_t minFreeBytes = kMinFreeBytes,
                             double minFreeShare = kMinFreeShare);

// The bytes free for an unprivileged writer and the size of the file system `folder`
// is on; none (errno set) when it cannot be measured.
struct FreeSpace {
    std::uint64_t available = 0;
    std::uint64_t total = 0;
};
std::optional<FreeSpace> MeasureFreeSpace(const std::string& folder);
