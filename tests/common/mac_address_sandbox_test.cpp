// The MAC address rule against real interfaces: each test gets a fresh network
// namespace of its own and builds veth pairs in it.
#include "Common/SystemInfo.h"
#include "tests/common/ConfigFixture.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>

using namespace configtest;

namespace {

// Each new namespace starts with nothing but a loopback device, so the tests can reuse interface
// names and need no cleanup of their own. Creating one needs administrator rights; without them
// SetUp fails and the test body does not run.
class MacAddressInNamespace : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno); }

    static void Ip(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        // A failed assertion leaves only this function. The commands after it still run, but the
        // test is marked as failed.
        ASSERT_EQ(RunProgram(argv), 0) << "ip " << testing::PrintToString(args);
    }
    // A veth pair with chosen addresses.
    static void Pair(const std::string& name, const std::string& address, const std::string& peer,
                     const std::string& peerAddress)
    {
        // Both ends are created in one step with addresses of the kernel's choosing, so known ones
        // are set afterwards for the tests to compare.
        Ip({"link", "add", name, "type", "veth", "peer", "name", peer});
        Ip({"link", "set", name, "address", address});
        Ip({"link", "set", peer, "address", peerAddress});
    }
};

TEST_F(MacAddressInNamespace, ReadsEn0InLowerCase)
{
    // The peer comes first in the interface list; en0 still wins.
    Pair("en0", "02:AB:CD:00:00:01", "en0p", "02:00:00:00:00:99");
    EXPECT_EQ(MacAddress(), "02:ab:cd:00:00:01");
}

TEST_F(MacAddressInNamespace, En0MatchesInAnyCase)
{
    // The peer's name begins with en0 as well; only a match of the full name gives the right
    // address.
    Pair("EN0", "02:00:00:00:0E:0E", "en0peer", "02:00:00:00:00:98");
    EXPECT_EQ(MacAddress(), "02:00:00:00:0e:0e");
}

TEST_F(MacAddressInNamespace, WithoutEn0TakesTheDefaultRoutesInterface)
{
    // The default route will go through wb, so neither picking the first interface nor picking the
    // first pair gives the expected answer.
    Pair("va", "02:00:00:00:00:0a", "vb", "02:00:00:00:00:0b");
    Pair("wa", "02:00:00:00:00:1a", "wb", "02:00:00:00:00:1b");
    // A veth end has a carrier only when its peer is up too, and a route needs a device that is
    // up.
    for (const char* name : {"va", "vb", "wa", "wb"})
        Ip({"link", "set", name, "up"});
    Ip({"addr", "add", "10.77.0.1/24", "dev", "wb"});
    Ip({"route", "add", "default", "via", "10.77.0.2", "dev", "wb"});

    EXPECT_EQ(MacAddress(), "02:00:00:00:00:1b");
}

TEST_F(MacAddressInNamespace, WithoutEn0OrDefaultRouteTakesTheFirstInterfaceWithAnAddress)
{
    // Both ends stay down and get no IP address; having a hardware address is enough to be chosen.
    Pair("va", "02:00:00:00:00:0a", "vb", "02:00:00:00:00:0b");
    // The first in the list is the one with the lower index.
    const bool vaFirst = if_nametoindex("va") < if_nametoindex("vb");
    EXPECT_EQ(MacAddress(), vaFirst ? "02:00:00:00:00:0a" : "02:00:00:00:00:0b");
}

TEST_F(MacAddressInNamespace, OnlyLoopbackGivesEmptyText)
{
    // The loopback device is present and up, but it never counts as an answer.
    Ip({"link", "set", "lo", "up"});
    EXPECT_EQ(MacAddress(), "");
}

TEST(ParseDefaultRouteInterface, PrefersIpv4AndTheLowestMetricAndSkipsRejectRoutes)
{
    // eth0 beats eth1 with metric 100 against 600, although it is listed later. eth2 has metric 0
    // but a destination and a mask other than zero, so it is no default route.
    const std::string ipv4 =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth1\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth2\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    EXPECT_EQ(ParseDefaultRouteInterface(ipv4, ""), "eth0");

    // The numbers are hexadecimal. The lo line is a reject route, marked by 0200 in its flags.
    // eth9 has the lower metric, 100 against 400, but a prefix length of 40, so only wlan0 is a
    // default route.
    const std::string ipv6 =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "fe800000000000000000000000000001 00000400 00000001 00000000 00000003   wlan0\n"
        "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000100 00000001 00000000 00000001   eth9\n";
    EXPECT_EQ(ParseDefaultRouteInterface("", ipv6), "wlan0");
    EXPECT_EQ(ParseDefaultRouteInterface(ipv4, ipv6), "eth0");
    // Lines without the expected columns are skipped, and no match gives an empty name.
    EXPECT_EQ(ParseDefaultRouteInterface("garbage\n\n", "x y z\n"), "");
}

TEST(SelectMacAddress, FollowsTheRuleOverAList)
{
    const std::vector<HardwareInterface> list{
        {"lo", true, {0, 0, 0, 0, 0, 0}},
        {"tun0", false, {}},
        {"eth0", false, {0x02, 0, 0, 0, 0, 0x01}},
        {"eth1", false, {0x02, 0, 0, 0, 0, 0x02}},
    };
    EXPECT_EQ(SelectMacAddress(list, "eth1"), "02:00:00:00:00:02");
    // tun0 has no hardware address, so the choice falls back to the first interface that has one
    // and is not loopback: eth0.
    EXPECT_EQ(SelectMacAddress(list, "tun0"), "02:00:00:00:00:01") << "a route via a link without address";
    EXPECT_EQ(SelectMacAddress(list, ""), "02:00:00:00:00:01");
    auto withEn0 = list;
    // The odd case shows that the name is matched without regard to case. Once found, en0 decides
    // the result even when its address is empty, and eth1 is not tried.
    withEn0.push_back({"En0", false, {}});
    EXPECT_EQ(SelectMacAddress(withEn0, "eth1"), "") << "en0 without a hardware address has no answer";
    // Loopback is skipped here too, so its six zero bytes are not returned as an address.
    EXPECT_EQ(SelectMacAddress({{"lo", true, {0, 0, 0, 0, 0, 0}}}, ""), "");
}

} // namespace
