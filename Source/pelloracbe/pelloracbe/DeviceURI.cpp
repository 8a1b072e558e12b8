/*
 * Finds the queue's address: an empty DEVICE_URI counts as unset, and argv0 counts only with "://"
 * in it, so a plain program path is refused.
 */
#include "pelloracbe/pelloracbe/DeviceURI.h"

#include "Common/Log.h"

#include <cstdlib>

std::optional<std::string> DeviceURL(const char* argv0)
{
    if (const char* fromEnvironment = std::getenv("DEVICE_URI"); fromEnvironment && *fromEnvironment)
        return std::string(fromEnvironment);
    if (argv0 && std::string(argv0).find("://") != std::string::npos)
        return std::string(argv0);
    Log(kLogError, "Device URI missing from both environment and from argv[1].");
    return std::nullopt;
}
