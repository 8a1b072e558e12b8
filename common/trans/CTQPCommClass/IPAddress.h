// An IPv4 or IPv6 address with parsing, text forms, comparisons and name resolution.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace common {

class IPAddress {
public:
    using Filter = std::function<bool(const IPAddress&)>;

    // The unspecified IPv4 address 0.0.0.0.
    IPAddress() = default;
    // Dotted IPv4 or IPv6 text (with an optional %scope); anything else, host names
    // included, throws boost::system::system_error.
    explicit IPAddress(const std::string& text);
    // The wide text is converted to UTF-8 and parsed as above.
    explicit IPAddress(const std::wstring& text);
    IPAddress(const IPAddress&) = default;
    IPAddress(IPAddress&&) noexcept = default;
    virtual ~IPAddress() = default;

    IPAddress& operator=(const IPAddress&) = default;
    IPAddress& operator=(IPAddress&&) noexcept = default;
    // Parses like the constructor; on a throw the old value stays.
    IPAddress& operator=(const std::string& text);

    std::string to_string() const;
    std::wstring to_wstring() const;
    explicit operator std::string() const { return to_string(); }
    explicit operator std::wstring() const { return to_wstring(); }

    bool is_v4() const { return !m_v6; }
    bool is_v6() const { return m_v6; }
    bool is_unspecified() const;
    // An IPv4 address as a host-order integer (192.0.2.1 -> 0xC0000201); 0 for IPv6.
    unsigned long to_ulong() const;

    // Same family, same bytes and, for IPv6, the same scope id.
    friend bool operator==(const IPAddress& a, const IPAddress& b)
    {
        return a.m_v6 == b.m_v6 && a.m_bytes == b.m_bytes && a.m_scopeId == b.m_scopeId;
    }
    // The text against the address's text form, byte for byte.
    friend bool operator==(const std::string& text, const IPAddress& a) { return text == a.to_string(); }

    // Resolves the host for TCP (families configured on this machine only) and
    // gives the first result that is specified and accepted by the filter; when
    // none is accepted, the last result examined; 0.0.0.0 when the name does not
    // resolve. Never throws for an unknown host.
    static IPAddress resolve(const std::string& host, const Filter& filter);
    static IPAddress resolve(const std::wstring& host, const Filter& filter);
    static IPAddress resolve_any(const std::string& host);
    static IPAddress resolve_any(const std::wstring& host);
    static IPAddress resolve_v4(const std::string& host);
    static IPAddress resolve_v4(const std::wstring& host);
    static IPAddress resolve_v6(const std::string& host);
    static IPAddress resolve_v6(const std::wstring& host);

private:
    // Plain storage keeps the network library out of this widely included header.
    friend struct IPAddressStorage;

    bool m_v6 = false;
    // Network order; an IPv4 address in the first four bytes, the rest zero.
    std::array<std::uint8_t, 16> m_bytes{};
    // IPv6 only; 0 for IPv4.
    unsigned long m_scopeId = 0;
};

// Writes the text form.
std::ostream& operator<<(std::ostream& out, const IPAddress& address);

} // namespace common
