// The form of the ids the server hands out for queues and drivers. They travel in
// device URIs and local packets and become parts of store keys, so anything else is
// refused where it enters.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kMaxIdLength = 64;

// 1 to 64 characters of [0-9A-Za-z-] (a UUID's text form among them).
bool IsIdForm(std::string_view id);

// A server text the configuration may hold: an IPv4 or IPv6 address in numeric form,
// or a host name of at most 253 characters whose dot-separated labels are 1 to 63 of
// [0-9A-Za-z-], not beginning or ending with "-" (a final dot is allowed).
bool IsHostNameOrAddress(std::string_view text);

// A TCP port the configuration may hold: 1 to 65535.
inline bool IsTcpPort(unsigned long long port)
{
    return port >= 1 && port <= 65535;
}
