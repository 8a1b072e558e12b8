/*
 * Builds and parses the address of a managed queue. Parsing checks the scheme, splits the path
 * into decoded elements and picks the port and ids from them by index, while the host is cut from
 * the text undecoded. Building joins the parts without escaping them.
 */
#include "Common/DeviceUri.h"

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
        // An escape counts only when two hex digits follow; otherwise the "%" is kept as it
        // stands. "%2F" gives 2 * 16 + 15 = 47, a "/".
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

std::string DeviceUriText(const DeviceUri& uri)
{
    return std::string(kDeviceUriScheme) + "://" + uri.host + "/" + uri.port + "/" + uri.queueId + "/" +
           uri.driverId;
}

std::vector<std::string> DeviceUriPathComponents(const std::string& text)
{
    const std::size_t scheme = text.find("://");
    if (scheme == std::string::npos || scheme == 0)
        return {};
    const std::size_t pathStart = text.find('/', scheme + 3);
    if (pathStart == std::string::npos)
        return {};
    std::string path = text.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));

    std::vector<std::string> components;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // Splitting comes before decoding, so an escaped "%2F" stays inside its element.
        // "/9100/q1/d1" gives "", "9100", "q1", "d1".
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

std::optional<DeviceUri> ParseDeviceUri(const std::string& text)
{
    const std::string prefix = std::string(kDeviceUriScheme) + "://";
    if (text.rfind(prefix, 0) != 0)
        return std::nullopt;
    const std::vector<std::string> components = DeviceUriPathComponents(text);
    // Index 2 must exist, so at least three elements are needed: "/9100/q1" passes, "/9100/" does
    // not.
    if (components.size() <= kQueueIdComponent)
        return std::nullopt;
    DeviceUri uri;
    // This slash exists, since a text without a path gave no components above.
    uri.host = text.substr(prefix.size(), text.find('/', prefix.size()) - prefix.size());
    uri.port = components[1];
    uri.queueId = components[kQueueIdComponent];
    if (components.size() > kDriverIdComponent)
        uri.driverId = components[kDriverIdComponent];
    return uri;
}
