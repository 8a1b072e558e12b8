/*
 * Converts between text, host names and the stored address bytes, leaving parsing, formatting and
 * lookup to Boost.Asio. Text goes through make_address and IPAddressStorage::assign into the
 * bytes; output goes back through toAsio to Asio's formatter. Wide text is turned into UTF-8 first
 * and then takes the narrow path. A lookup builds its own io_context, so calls share no state, but
 * it blocks the calling thread until the resolver answers.
 */
#include "common/trans/CTQPCommClass/IPAddress.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

namespace common {

// Between the plain storage and Boost.Asio's address, which parses and writes the
// text forms.
struct IPAddressStorage {
    static boost::asio::ip::address toAsio(const IPAddress& a)
    {
        if (!a.m_v6) {
            boost::asio::ip::address_v4::bytes_type bytes;
            std::copy_n(a.m_bytes.begin(), bytes.size(), bytes.begin());
            return boost::asio::ip::address_v4(bytes);
        }
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy_n(a.m_bytes.begin(), bytes.size(), bytes.begin());
        return boost::asio::ip::address_v6(bytes, a.m_scopeId);
    }

    static void assign(IPAddress& a, const boost::asio::ip::address& address)
    {
        // Equality compares all sixteen bytes, so the twelve that IPv4 does not use must be zero
        // even when the object held an IPv6 address before.
        a.m_bytes.fill(0);
        a.m_v6 = address.is_v6();
        if (a.m_v6) {
            const auto bytes = address.to_v6().to_bytes();
            std::copy(bytes.begin(), bytes.end(), a.m_bytes.begin());
            a.m_scopeId = address.to_v6().scope_id();
        } else {
            const auto bytes = address.to_v4().to_bytes();
            std::copy(bytes.begin(), bytes.end(), a.m_bytes.begin());
            // Cleared for the same reason: a scope id left from an IPv6 value would make two equal
            // IPv4 addresses compare as different.
            a.m_scopeId = 0;
        }
    }
};

namespace {

// UTF-8 of a wide text (values past U+10FFFF become U+FFFD).
std::string toUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto c = static_cast<char32_t>(wc);
        // A negative wchar_t also lands here, as the cast to char32_t turns it into a value above
        // the limit.
        if (c >= 0x110000)
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+20AC gives E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end()); // address texts are ASCII
}

} // namespace

IPAddress::IPAddress(const std::string& text)
{
    IPAddressStorage::assign(*this, boost::asio::ip::make_address(text));
}

IPAddress::IPAddress(const std::wstring& text)
    : IPAddress(toUtf8(text))
{
}

IPAddress& IPAddress::operator=(const std::string& text)
{
    // Parsed before anything changes: a throw leaves the old value.
    IPAddressStorage::assign(*this, boost::asio::ip::make_address(text));
    return *this;
}

std::string IPAddress::to_string() const
{
    return IPAddressStorage::toAsio(*this).to_string();
}

std::wstring IPAddress::to_wstring() const
{
    return widen(to_string());
}

bool IPAddress::is_unspecified() const
{
    return IPAddressStorage::toAsio(*this).is_unspecified();
}

unsigned long IPAddress::to_ulong() const
{
    return m_v6 ? 0 : IPAddressStorage::toAsio(*this).to_v4().to_uint();
}

IPAddress IPAddress::resolve(const std::string& host, const Filter& filter)
{
    IPAddress current;
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    // The overload with an error code reports a failed lookup through ec instead of throwing; the
    // synchronous call needs no io.run().
    const auto results = resolver.resolve(host, "", boost::asio::ip::tcp::resolver::address_configured, ec);
    if (ec)
        return IPAddress();
    for (const auto& entry : results) {
        IPAddressStorage::assign(current, entry.endpoint().address());
        // An empty filter accepts the first specified address. Because current is overwritten on
        // each pass, running off the end leaves the last result in it.
        if (!current.is_unspecified() && (!filter || filter(current)))
            break;
    }
    return current;
}

IPAddress IPAddress::resolve(const std::wstring& host, const Filter& filter)
{
    return resolve(toUtf8(host), filter);
}

IPAddress IPAddress::resolve_any(const std::string& host)
{
    return resolve(host, [](const IPAddress&) { return true; });
}

IPAddress IPAddress::resolve_any(const std::wstring& host)
{
    return resolve_any(toUtf8(host));
}

// The filter is a preference, not a guarantee: for a host with IPv6 results only, the last of
// those comes back. Check is_v4() where the family matters; the same holds for resolve_v6 and
// is_v6().
IPAddress IPAddress::resolve_v4(const std::string& host)
{
    return resolve(host, [](const IPAddress& a) { return a.is_v4(); });
}

IPAddress IPAddress::resolve_v4(const std::wstring& host)
{
    return resolve_v4(toUtf8(host));
}

IPAddress IPAddress::resolve_v6(const std::string& host)
{
    return resolve(host, [](const IPAddress& a) { return a.is_v6(); });
}

IPAddress IPAddress::resolve_v6(const std::wstring& host)
{
    return resolve_v6(toUtf8(host));
}

std::ostream& operator<<(std::ostream& out, const IPAddress& address)
{
    // Writing one finished string makes a width set on the stream apply to the whole address.
    return out << address.to_string();
}

} // namespace common
