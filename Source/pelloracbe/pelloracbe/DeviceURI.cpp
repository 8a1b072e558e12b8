#include "pelloracbe/pelloracbe/DeviceURI.h"

#include "Common/Log.h"

#include <cstdlib>

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string PercentDecoded(const std::string& text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

} // namespace

std::optional<std::string> DeviceURL(const char* argv0)
{
    if (const char* fromEnvironment = std::getenv("DEVICE_URI"); fromEnvironment && *fromEnvironment)
        return std::string(fromEnvironment);
    if (argv0 && std::string(argv0).find("://") != std::string::npos)
        return std::string(argv0);
    Log(kLogError, "Device URI missing from both environment and from argv[1].");
    return std::nullopt;
}

std::vector<std::string> DevicePathComponents(const std::string& deviceURL)
{
    const std::size_t scheme = deviceURL.find("://");
    if (scheme == std::string::npos || scheme == 0)
        return {};
    const std::size_t pathStart = deviceURL.find('/', scheme + 3);
    if (pathStart == std::string::npos)
        return {};
    std::string path = deviceURL.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));

    std::vector<std::string> components;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        components.push_back(PercentDecoded(path.substr(start, slash == std::string::npos ? path.npos : slash - start)));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    // "/0/q/d/" names the same elements as "/0/q/d".
    if (components.size() > 1 && components.back().empty())
        components.pop_back();
    return components;
}
