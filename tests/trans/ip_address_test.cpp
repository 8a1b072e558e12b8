/*
 * Checks how an address value is parsed from narrow and wide text, turned back into text or a
 * number, compared, copied and streamed. Construction and assignment from text share one rule: a
 * text that is not a complete numeric address throws boost::system::system_error, and names are
 * not looked up. Comparing with a string works differently, as it matches the printed form and
 * does not parse. The tests share no state and need no network.
 */
#include "common/trans/CTQPCommClass/IPAddress.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <sstream>

using common::IPAddress;

TEST(IPAddress, DefaultIsUnspecifiedV4)
{
    const IPAddress a;
    EXPECT_TRUE(a.is_v4());
    EXPECT_TRUE(a.is_unspecified());
    EXPECT_EQ(a.to_string(), "0.0.0.0");
    EXPECT_EQ(a.to_ulong(), 0u);
}

TEST(IPAddress, ParsesTextForms)
{
    struct Case {
        const char* text;
        bool v6;
        unsigned long ulong;
        const char* form;
        bool unspecified;
    };
    const Case cases[] = {
        {"10.0.0.1", false, 167772161ul, "10.0.0.1", false},
        {"192.0.2.1", false, 0xC0000201ul, "192.0.2.1", false},
        {"255.255.255.255", false, 0xFFFFFFFFul, "255.255.255.255", false},
        {"0.0.0.0", false, 0ul, "0.0.0.0", true},
        {"::1", true, 0ul, "::1", false},
        {"2001:0db8:0:0::1", true, 0ul, "2001:db8::1", false},
        {"::", true, 0ul, "::", true},
        {"fe80::1%1", true, 0ul, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IPAddress a{std::string(c.text)};
        EXPECT_EQ(a.is_v6(), c.v6);
        EXPECT_EQ(a.is_v4(), !c.v6);
        EXPECT_EQ(a.to_ulong(), c.ulong);
        EXPECT_EQ(a.is_unspecified(), c.unspecified);
        // The scoped address has no fixed text here, since a platform may print an interface name
        // instead of the scope number. The round trip below still covers it.
        if (c.form) {
            EXPECT_EQ(a.to_string(), c.form);
            EXPECT_EQ(static_cast<std::string>(a), c.form);
            EXPECT_EQ(a.to_wstring(), std::wstring(c.form, c.form + std::char_traits<char>::length(c.form)));
        }
        EXPECT_EQ(IPAddress(a.to_string()), a) << "text form parses back";
    }
}

TEST(IPAddress, RejectsTextsThatAreNotAddresses)
{
    // Includes near misses: an octet above 255, a leading space and an address with three parts.
    // None of them is trimmed or completed.
    for (const char* text : {"10.0.0.256", "localhost", "print.example.com", "", " 10.0.0.1", "10.0.0", "::g"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(IPAddress{std::string(text)}, boost::system::system_error);
    }
    EXPECT_THROW(IPAddress{std::wstring(L"10.0.0.256")}, boost::system::system_error);
    // A wide text that only narrows to an address (U+0131 has low byte 0x31) is not one.
    EXPECT_THROW(IPAddress{std::wstring(L"\u0131.0.0.1")}, boost::system::system_error);
}

TEST(IPAddress, WideTextParsesLikeNarrow)
{
    EXPECT_EQ(IPAddress(std::wstring(L"10.0.0.1")), IPAddress(std::string("10.0.0.1")));
    EXPECT_EQ(IPAddress(std::wstring(L"::1")).to_string(), "::1");
}

TEST(IPAddress, FailedAssignmentKeepsTheOldValue)
{
    IPAddress a{std::string("10.0.0.1")};
    // The text is parsed before the old value is given up, so a caller that catches the exception
    // still holds a usable address.
    EXPECT_THROW(a = std::string("10.0.0.256"), boost::system::system_error);
    EXPECT_EQ(a.to_string(), "10.0.0.1");
    a = std::string("::1");
    EXPECT_TRUE(a.is_v6());
}

TEST(IPAddress, Comparisons)
{
    const IPAddress a{std::string("10.0.0.1")};
    EXPECT_TRUE(std::string("10.0.0.1") == a);
    // A text that would be refused by the constructor just compares unequal here and does not
    // throw.
    EXPECT_FALSE(std::string(" 10.0.0.1") == a);
    EXPECT_TRUE(std::string(" 10.0.0.1") != a);
    EXPECT_TRUE(std::string("10.000.0.1") != a) << "text compared byte for byte";
    EXPECT_EQ(a, IPAddress(std::string("10.0.0.1")));
    EXPECT_NE(a, IPAddress(std::string("10.0.0.2")));
    // Same bytes in another family, and the same IPv6 bytes with another scope, differ.
    EXPECT_NE(IPAddress(std::string("0.0.0.0")), IPAddress(std::string("::")));
    // The scope number takes part in equality, as the same link-local address on two interfaces
    // means two different hosts.
    EXPECT_NE(IPAddress(std::string("fe80::1%1")), IPAddress(std::string("fe80::1%2")));
}

TEST(IPAddress, CopyMoveAndStreamOutput)
{
    IPAddress a{std::string("2001:db8::1")};
    IPAddress b(a);
    // `a` is not looked at after the move; the copy made before serves as the reference for `c`.
    IPAddress c(std::move(a));
    EXPECT_EQ(b, c);
    std::ostringstream out;
    out << c;
    EXPECT_EQ(out.str(), "2001:db8::1");
}
