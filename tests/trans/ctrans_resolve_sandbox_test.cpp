// Name resolution runs in the sandbox: only loopback exists, so no query leaves the machine.
#include "common/trans/CTQPCommClass/CTrans.h"

#include "tests/trans/TransportPeers.h"

#include <gtest/gtest.h>

TEST(CTransResolve, UnresolvableHostReportsTheLookUpThenTheConnect)
{
    // The .invalid domain is reserved and never resolves, so the failure does not depend on the
    // machine's setup.
    transtest::StatusLog log;
    trans::CTrans client("nonexistent.invalid", 5000);
    EXPECT_FALSE(client.openConnection(1, log.callback()));
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0].text, "resolveDNSl getaddrinfo failed (nonexistent.invalid)");
    EXPECT_EQ(log.entries[0].level, 2);
    // The first entry carries the resolver's error code; the connect that reports after it has
    // none of its own and passes 0.
    EXPECT_NE(log.entries[0].code, 0u);
    EXPECT_EQ(log.entries[1].text, "CTrans::iSocketConnect resolveDNSl failed (nonexistent.invalid)");
    EXPECT_EQ(log.entries[1].code, 0u);
    EXPECT_EQ(log.entries[1].level, 2);
}

TEST(CTransResolve, HostNameIsResolvedBeforeConnecting)
{
    trans::CTrans listener;
    ASSERT_EQ(listener.createListener("127.0.0.1", 0, 0, ""), 0);
    trans::CTrans client("localhost", listener.getBoundPort());
    ASSERT_TRUE(client.openConnection(2, {}));
    trans::CTrans server(listener.getConnection(0));
    EXPECT_EQ(server.getConnectedPeerIP(), "127.0.0.1");
}
