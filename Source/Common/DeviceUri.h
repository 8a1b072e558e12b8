// The device address of a managed queue, as lpadmin gets it and the backend reads it:
// "pelloracbe://" host "/" port "/" queue id "/" driver id.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kDeviceUriScheme = "pelloracbe";

struct DeviceUri {
    std::string host;
    std::string port;
    std::string queueId;
    std::string driverId;
};

// The address as written, the parts taken as they are (ids are checked where they come in).
std::string DeviceUriText(const DeviceUri& uri);

// The elements of an address's path (any scheme) split at "/", percent escapes decoded:
// the first is empty, then port, queue id (index 2) and driver id (index 3). A trailing
// "/" adds none; "?" or "#" ends the path. Empty when the text is not an address with a
// scheme and a path.
std::vector<std::string> DeviceUriPathComponents(const std::string& text);

inline constexpr std::size_t kQueueIdComponent = 2;
inline constexpr std::size_t kDriverIdComponent = 3;

// An address of our scheme that names at least a queue id (the driver id is empty when
// the path ends before it). None for any other text.
std::optional<DeviceUri> ParseDeviceUri(const std::string& text);
