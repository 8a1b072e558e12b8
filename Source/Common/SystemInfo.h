// Facts about the machine and the process: names, OS version, session, MAC address,
// fresh UUIDs and the temporary folder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The computer's host name; "Unknown" when it has none.
std::string ComputerName();
// The host name in UTF-8 (at most 1023 bytes) and as a wide text; "" when unknown.
std::string GetComputerNameUTF8();
std::wstring GetComputerName();

// The OS version from VERSION_ID of /etc/os-release (or /usr/lib/os-release), read
// once per process: its first three dot-separated numbers; missing or non-numeric
// parts are 0. Returns the third number.
unsigned GetSystemVersion(unsigned& major, unsigned& minor, unsigned& third);
// The three numbers of the VERSION_ID in the text of an os-release file.
std::array<unsigned, 3> ParseOsReleaseVersion(std::string_view osRelease);

// The audit session id of the calling process (/proc/self/sessionid); 0xFFFFFFFF when
// it is unset or cannot be read.
inline constexpr uint32_t kNoSessionId = 0xFFFFFFFFu;
uint32_t SessionId();
// The id in the text of /proc/<pid>/sessionid; none when it is not a 32-bit number.
std::optional<uint32_t> ParseSessionId(std::string_view text);

// The hardware address of the workstation's primary interface, as lower-case
// "xx:xx:xx:xx:xx:xx": the interface named "en0" (in any case) when there is one, else
// the interface of the default route, else the first interface that is not loopback
// and has a hardware address. "" when there is no answer.
std::string MacAddress();

// One network interface as the MAC address rule sees it.
struct HardwareInterface {
    std::string name;
    bool loopback = false;
    std::vector<uint8_t> address;  // empty when it has none
};
// The system's interfaces in index order.
std::vector<HardwareInterface> ListHardwareInterfaces();
// The name of the interface of the default route with the lowest metric, from the
// texts of /proc/net/route and /proc/net/ipv6_route (IPv4 first); "" when none.
std::string ParseDefaultRouteInterface(std::string_view ipv4Routes, std::string_view ipv6Routes);
// The MAC address rule over a list of interfaces and the default route's interface.
std::string SelectMacAddress(const std::vector<HardwareInterface>& interfaces,
                             const std::string& defaultRouteInterface);

// A new random UUID: 36 characters, upper-case hexadecimal, groups 8-4-4-4-12.
std::string UUIDCreate();

// The user's temporary folder ($TMPDIR, else /tmp), ending with "/".
std::string getTempDirectory();
