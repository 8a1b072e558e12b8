// The forms of ids, host names and ports taken from outside.
#include "Common/Identifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Identifiers, OnlyTheIdsForm)
{
    EXPECT_TRUE(IsIdForm("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_TRUE(IsIdForm("q1"));
    EXPECT_TRUE(IsIdForm(std::string(64, 'a')));
    // Marks the edges of the form: 65 characters is one too many, and an underscore, dot, slash or
    // white space is refused. The explicit length keeps the zero byte, so a check that stopped
    // there would wrongly see just a.
    const std::vector<std::string> bads = {std::string(), std::string(65, 'a'), "..", "a/b", "Ip_q", "a b",
                                           "a\nb", "\xC3\xB6", std::string("a\0b", 3)};
    for (const std::string& bad : bads) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(IsIdForm(bad));
    }
}

TEST(Identifiers, HostNamesAndAddresses)
{
    // A label may have 63 characters, and one trailing dot is accepted. The refused list holds the
    // counterparts: 64 characters, and a dot alone.
    for (const std::string& good : std::vector<std::string>{"print.example.test",
        "localhost", "10.20.30.40", "::1", "fe80::1:2",
                                   "a-b.c9.example.", std::string(63, 'a') + ".test"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(IsHostNameOrAddress(good));
    }
    for (const std::string& bad : std::vector<std::string>{"",
        "print server", "host\n", "-lead.test", "trail-.test", "a..b", ".",
                                  "under_score.test", "host:5000", "10.0.0.1/8", "http://x", std::string(64, 'a'),
                                  std::string(300, 'a'), std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(IsHostNameOrAddress(bad));
    }
}

TEST(Identifiers, TcpPorts)
{
    EXPECT_TRUE(IsTcpPort(1));
    EXPECT_TRUE(IsTcpPort(65535));
    EXPECT_FALSE(IsTcpPort(0));
    EXPECT_FALSE(IsTcpPort(65536));
    // The low 16 bits of this number are 16705, a valid port, so the range must be checked before
    // the value is narrowed.
    EXPECT_FALSE(IsTcpPort(4702111234474983745ull));
}

} // namespace
