// The rules of the monitors that need no system state: the local address text and the
// domain of a login name.
#include "PelloraHelper/PelloraHelper/OpenDirectoryBrowser.h"
#include "PelloraHelper/PelloraHelper/SystemConfigurationMonitor.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <optional>
#include <string>

namespace {

InterfaceAddress Address(const char* interface, int family, const char* text, bool up = true, bool loopback = false,
                         bool linkLocal = false)
{
    // The values go in by position, and the last three are all bools, so a reordering of the
    // struct's members would still compile here while swapping flags such as loopback and
    // linkLocal.
    return InterfaceAddress {interface, family, text, up, loopback, linkLocal};
}

TEST(LocalAddressText, SortsWithinAndAcrossServices)
{
    struct Case {
        const char* name;
        std::vector<InterfaceAddress> addresses;
        const char* expected;
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"two services", {Address("eth1", AF_INET, "192.168.1.7"), Address("eth0", AF_INET, "10.0.0.5")},
         "10.0.0.5, 192.168.1.7"},
        {"one service sorted inside",
         {Address("eth0", AF_INET, "10.0.0.9"), Address("eth0", AF_INET, "10.0.0.10")},
         "10.0.0.10, 10.0.0.9"},
        {"families are services of their own",
         {Address("eth0", AF_INET6, "2001:db8::1"), Address("eth0", AF_INET, "192.0.2.1")},
         "192.0.2.1, 2001:db8::1"},
        {"services sorted by their joined text",
         {Address("b", AF_INET, "10.0.0.2"), Address("b", AF_INET, "9.9.9.9"), Address("a", AF_INET, "10.0.0.3")},
         "10.0.0.2, 9.9.9.9, 10.0.0.3"},
        {"loopback, link-local and down interfaces do not count",
         {Address("lo", AF_INET, "127.0.0.1", true, true), Address("lo", AF_INET6, "::1", true, true),
          Address("eth0", AF_INET6, "fe80::1", true, false, true), Address("eth1", AF_INET, "10.1.1.1", false),
          Address("eth0", AF_INET, "10.0.0.5")},
         "10.0.0.5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocalAddressText(c.addresses), c.expected) << c.name;
}

// A backslash is looked for first and the text before it is the domain; otherwise the text after
// the last @ counts, so two @ signs give example.com. If either side of the separator is empty,
// there is no domain.
TEST(DomainFromLoginName, Rules)
{
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"alice", std::nullopt},
        {"CORP\\alice", "CORP"},
        {"alice@corp.example.com", "corp.example.com"},
        {"first.last@sub@example.com", "example.com"},
        {"CORP\\alice@x", "CORP"},  // the backslash form wins
        {"\\alice", std::nullopt},
        {"CORP\\", std::nullopt},
        {"@example.com", std::nullopt},
        {"alice@", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [login, expected] : cases)
        EXPECT_EQ(OpenDirectoryBrowser::DomainFromLoginName(login), expected) << login;
}

TEST(OpenDirectoryBrowser, WithoutWinbindTheLoginNameDecides)
{
    // No winbindd runs here: the login name's own form is the answer.
    OpenDirectoryBrowser browser;
    EXPECT_EQ(browser.findDomainForUser("CORP\\alice"), std::optional<std::string>("CORP"));
    // A name with neither separator yields nullopt, not an empty string.
    EXPECT_EQ(browser.findDomainForUser("root"), std::nullopt);
}

} // namespace
