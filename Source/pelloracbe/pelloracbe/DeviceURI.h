// Where the backend finds the device address of its queue (Common/DeviceUri.h reads it).
#pragma once

#include <optional>
#include <string>

// The device address: $DEVICE_URI, else the program's argv[0] when CUPS put the address
// there (it does so for every backend). None, with a level-4 line, when neither has one.
std::optional<std::string> DeviceURL(const char* argv0);
