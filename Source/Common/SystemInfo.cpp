/*
 * Gathers facts about the machine from libc calls and from text files of the system and the
 * kernel. Parsing and choosing are kept apart from fetching: those functions work only on their
 * arguments, and thin callers supply the input. MacAddress, for example, reads both route tables
 * and the interface list, then lets ParseDefaultRouteInterface and SelectMacAddress decide. A
 * source that cannot be read leads to an empty text, zeros or a fixed fallback value, not to an
 * error. The OS version alone is kept between calls.
 */
#include "Common/SystemInfo.h"

#include "Common/StringUtil.h"
#include "Common/Utf8.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <ifaddrs.h>
#include <limits>
#include <memory>
#include <linux/if_packet.h>
#include <mutex>
#include <net/if.h>
#include <sstream>
#include <unistd.h>

namespace {

std::optional<std::string> ReadTextFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    // Copies to the end of the stream rather than asking for a size first, because files under
    // /proc report a size of 0. For an empty file this sets the fail bit of text, not of in, so
    // the result is an empty text and not a failure.
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return text.str();
}

std::string HostName()
{
    // Zeroed, and the last byte is kept out of the call, so the name stays terminated even if
    // gethostname cuts it without adding a terminator.
    char name[1024] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// The value of an os-release assignment: quotes removed, backslash escapes resolved.
std::string OsReleaseValue(std::string_view raw)
{
    // Quotes go only as a matching pair around the whole value. Backslashes are resolved within
    // double quotes and kept within single ones; a backslash that ends the value has nothing to
    // escape and stays.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        const bool escapes = raw.front() == '"';
        raw = raw.substr(1, raw.size() - 2);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (escapes && raw[i] == '\\' && i + 1 < raw.size())
                ++i;
            value.push_back(raw[i]);
        }
        return value;
    }
    return std::string(raw);
}

// A version piece: its leading digits as a number; 0 when there are none.
unsigned VersionNumber(std::string_view piece)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    (void)end;
    // Text behind the digits is no error, so "10rc1" gives 10, but a number too large for unsigned
    // is one and gives 0.
    return error == std::errc() ? value : 0;
}

// Two digits per byte, high half first: the bytes 10 and 255 give "0a:ff". An empty address gives
// an empty text.
std::string FormatAddress(const std::vector<uint8_t>& address)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : address) {
        if (!text.empty())
            text.push_back(':');
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 15]);
    }
    return text;
}

// An empty address fails as well as one of zeros only, since any_of finds nothing in an empty
// range.
bool IsUsableAddress(const std::vector<uint8_t>& address)
{
    return std::any_of(address.begin(), address.end(), [](uint8_t b) { return b != 0; });
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Runs of white space count as one gap, so padded columns make no empty fields and a blank line
// has none. The pieces are views into the line and stay valid only as long as its text does.
std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// The whole text must be hexadecimal digits without a "0x" prefix; a leftover character or an
// overflow gives none.
std::optional<unsigned long> Hex(std::string_view text)
{
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

constexpr unsigned long kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned long kRouteReject = 0x0200;  // RTF_REJECT

// Lines of a /proc/net route table, each split into fields.
template <typename Visit>
void ForEachRoute(std::string_view table, Visit visit)
{
    while (!table.empty()) {
        const std::size_t end = table.find('\n');
        visit(Fields(table.substr(0, end)));
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    }
}

} // namespace

std::string ComputerName()
{
    const std::string name = HostName();
    return name.empty() ? "Unknown" : name;
}

std::string GetComputerNameUTF8()
{
    return HostName();
}

// A host name that cannot be decoded gives the same empty text as a missing one.
std::wstring GetComputerName()
{
    return Utf8ToWide(HostName()).value_or(std::wstring());
}

std::array<unsigned, 3> ParseOsReleaseVersion(std::string_view osRelease)
{
    std::array<unsigned, 3> version{0, 0, 0};
    std::istringstream lines{std::string(osRelease)};
    for (std::string line; std::getline(lines, line);) {
        constexpr std::string_view kKey = "VERSION_ID=";
        if (line.compare(0, kKey.size(), kKey) != 0)
            continue;
        std::string_view raw(line);
        raw.remove_prefix(kKey.size());
        // Trailing blanks must go before the quotes are handled, because OsReleaseValue expects
        // the closing quote to be the last character.
        while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back())))
            raw.remove_suffix(1);
        const auto pieces = splitString(OsReleaseValue(raw), '.');
        // Clears what an earlier VERSION_ID line set, so the last one counts alone: "22.04.3"
        // followed by "9" gives 9, 0, 0.
        version = {0, 0, 0};
        std::size_t i = 0;
        for (auto piece = pieces.begin(); piece != pieces.end() && i < version.size(); ++piece, ++i)
            version[i] = VersionNumber(*piece);
    }
    return version;
}

unsigned GetSystemVersion(unsigned& major, unsigned& minor, unsigned& third)
{
    static std::once_flag once;
    static std::array<unsigned, 3> version{0, 0, 0};
    // Concurrent first callers wait until the one read is done; afterwards version no longer
    // changes and needs no lock. The second path is tried only when the first file cannot be read,
    // not when it lacks a version. A failed read leaves zeros for the life of the process.
    std::call_once(once, [] {
        auto text = ReadTextFile("/etc/os-release");
        if (!text)
            text = ReadTextFile("/usr/lib/os-release");
        if (text)
            version = ParseOsReleaseVersion(*text);
    });
    major = version[0];
    minor = version[1];
    third = version[2];
    return third;
}

std::optional<uint32_t> ParseSessionId(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    uint32_t id = 0;
    // from_chars accepts no sign or leading blanks here and reports values above 4294967295 as an
    // error, so such texts give none.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return id;
}

uint32_t SessionId()
{
    const auto text = ReadTextFile("/proc/self/sessionid");
    if (!text)
        return kNoSessionId;
    // The kernel's "unset" session is the same value as our failure value.
    return ParseSessionId(*text).value_or(kNoSessionId);
}

std::vector<HardwareInterface> ListHardwareInterfaces()
{
    std::vector<HardwareInterface> interfaces;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return interfaces;
    // Frees the whole list on leaving the function. The results hold copies of names and
    // addresses, so they outlive it.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);
    // Each link appears once with an AF_PACKET entry, in index order.
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may report an interface with a null address, so that is tested before the
        // family is read. The family in turn justifies the cast to sockaddr_ll below.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !entry->ifa_name)
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        HardwareInterface item;
        item.name = entry->ifa_name;
        item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // sll_addr holds 8 bytes while sll_halen may state more; the smaller value keeps the copy
        // inside the array, cutting longer addresses.
        const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
        item.address.assign(link->sll_addr, link->sll_addr + length);
        interfaces.push_back(std::move(item));
    }
    return interfaces;
}

std::string ParseDefaultRouteInterface(std::string_view ipv4Routes, std::string_view ipv6Routes)
{
    std::string best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    const auto consider = [&](std::string_view name, unsigned long flags, unsigned long metric) {
        // The empty test lets the first suitable route in whatever its metric. The strict
        // comparison keeps the earlier line when metrics are equal.
        if ((flags & kRouteUp) && !(flags & kRouteReject) && name != "lo" && (best.empty() || metric < bestMetric)) {
            best = std::string(name);
            bestMetric = metric;
        }
    };
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    ForEachRoute(ipv4Routes, [&](const std::vector<std::string_view>& f) {
        if (f.size() < 8)
            return;
        // The heading line drops out here, as "Destination" is not a hexadecimal number. A default
        // route is one whose destination and mask are both 0.
        const auto destination = Hex(f[1]), flags = Hex(f[3]), metric = Hex(f[6]), mask = Hex(f[7]);
        if (destination && flags && metric && mask && *destination == 0 && *mask == 0)
            consider(f[0], *flags, *metric);
    });
    // An IPv4 default route wins whatever its metric, so the metrics of the two tables are never
    // compared with each other.
    if (!best.empty())
        return best;
    // destination prefix-length source prefix-length next-hop metric refcnt use flags device
    ForEachRoute(ipv6Routes, [&](const std::vector<std::string_view>& f) {
        if (f.size() < 10)
            return;
        const auto prefix = Hex(f[1]), metric = Hex(f[5]), flags = Hex(f[8]);
        // An IPv6 destination has 32 digits, more than an unsigned long can hold in general, so it
        // is tested as text for being all zeros.
        if (prefix && metric && flags && *prefix == 0 && f[0].find_first_not_of('0') == std::string_view::npos)
            consider(f[9], *flags, *metric);
    });
    return best;
}

std::string SelectMacAddress(const std::vector<HardwareInterface>& interfaces,
                             const std::string& defaultRouteInterface)
{
    for (const auto& item : interfaces) {
        // The first interface with this name settles the answer, even if its address is empty; the
        // later rules are then not tried.
        if (EqualsIgnoringCase(item.name, "en0"))
            return FormatAddress(item.address);
    }
    if (!defaultRouteInterface.empty()) {
        for (const auto& item : interfaces) {
            // A default route over an interface without a hardware address, such as a tunnel,
            // falls through to the search below.
            if (item.name == defaultRouteInterface && !item.loopback && IsUsableAddress(item.address))
                return FormatAddress(item.address);
        }
    }
    for (const auto& item : interfaces) {
        if (!item.loopback && IsUsableAddress(item.address))
            return FormatAddress(item.address);
    }
    return {};
}

std::string MacAddress()
{
    // A table that cannot be read counts as empty. Without both, no default route is found and the
    // choice rests on the interface list alone.
    const auto ipv4 = ReadTextFile("/proc/net/route").value_or("");
    const auto ipv6 = ReadTextFile("/proc/net/ipv6_route").value_or("");
    return SelectMacAddress(ListHardwareInterfaces(), ParseDefaultRouteInterface(ipv4, ipv6));
}

std::string UUIDCreate()
{
    boost::uuids::random_generator generate;
    std::string text = boost::uuids::to_string(generate());
    // Boost writes lower-case digits; toupper leaves the hyphens and decimal digits as they are.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string getTempDirectory()
{
    std::string folder = "/tmp";
    // An empty TMPDIR counts as unset, which also keeps folder from being empty when back() is
    // called below.
    if (const char* tmp = getenv("TMPDIR"); tmp && *tmp)
        folder = tmp;
    if (folder.back() != '/')
        folder.push_back('/');
    return folder;
}
