// Name resolution runs in the sandbox: only loopback exists, so no query leaves the machine.
#include "common/trans/CTQPCommClass/IPAddress.h"

#include <gtest/gtest.h>

using common::IPAddress;

TEST(IPAddressResolve, NumericHosts)
{
    EXPECT_EQ(IPAddress::resolve_any("127.0.0.1").to_string(), "127.0.0.1");
    EXPECT_EQ(IPAddress::resolve_v4("127.0.0.1").to_string(), "127.0.0.1");
    EXPECT_EQ(IPAddress::resolve_any(std::wstring(L"127.0.0.2")).to_string(), "127.0.0.2");
}

// A caller of resolve_v6 must check the family of the result, since it can be an IPv4 address.
TEST(IPAddressResolve, NoAcceptedAddressGivesTheLastOneExamined)
{
    // A host with only an IPv4 address asked for IPv6.
    EXPECT_EQ(IPAddress::resolve_v6("127.0.0.1").to_string(), "127.0.0.1");
}

TEST(IPAddressResolve, FilterChoosesAmongResults)
{
    int calls = 0;
    const IPAddress a = IPAddress::resolve("127.0.0.1", [&calls](const IPAddress& candidate) {
        ++calls;
        return candidate.to_string() == "127.0.0.1";
    });
    EXPECT_EQ(a.to_string(), "127.0.0.1");
    // A resolver may list one address several times, for instance per socket type, so the exact
    // number of calls is left open.
    EXPECT_GE(calls, 1);
}

TEST(IPAddressResolve, UnspecifiedResultsAreNeverAccepted)
{
    int calls = 0;
    // The filter would accept anything, so zero calls show that unspecified addresses are skipped
    // before it is asked.
    const IPAddress a = IPAddress::resolve("0.0.0.0", [&calls](const IPAddress&) {
        ++calls;
        return true;
    });
    EXPECT_TRUE(a.is_unspecified());
    EXPECT_EQ(calls, 0);
}

TEST(IPAddressResolve, UnknownHostGivesUnspecifiedWithoutThrowing)
{
    for (const char* host : {"no-such-host.invalid", "", "10.0.0.256"}) {
        SCOPED_TRACE(host);
        // Starts from a real address, so the checks prove that the assignment replaced it.
        IPAddress a{std::string("10.0.0.1")};
        ASSERT_NO_THROW(a = IPAddress::resolve_any(host));
        EXPECT_TRUE(a.is_v4());
        EXPECT_TRUE(a.is_unspecified());
    }
}
