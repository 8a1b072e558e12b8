// The device address of a managed queue:
// "pelloracbe://" host "/" port "/" queue id "/" driver id.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The device address: $DEVICE_URI, else the program's argv[0] when CUPS put the address
// there (it does so for every backend). None, with a level-4 line, when neither has one.
std::optional<std::string> DeviceURL(const char* argv0);

// The elements of the address's path split at "/", percent escapes decoded: the first
// is empty, then port, queue id (index 2) and driver id (index 3). Empty when the text
// is not an address with a scheme.
std::vector<std::string> DevicePathComponents(const std::string& deviceURL);

inline constexpr std::size_t kQueueIdComponent = 2;
inline constexpr std::size_t kDriverIdComponent = 3;
