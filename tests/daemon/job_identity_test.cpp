// A job's identity in the daemon's store: the reinstall flag a print request may add
// to the ticket, which a restart keeps and a finished job's keys take with them.
#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"

#include "Common/Configuration.h"
#include "Common/SystemInfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

std::optional<std::string> Key(const std::string& key)
{
    return PelloraFindValueForKey(key.c_str());
}

std::string NewName()
{
    return "Pellora-" + UUIDCreate();
}

TEST(JobIdentity, AReinstallIsTakenOnceAndOnlyWhereThePrintRequestAskedForIt)
{
    struct Case {
        const char* name;
        bool asked;
        bool oldStore; // written by a daemon that kept no flag
    };
    for (const Case c : {Case{"asked", true, false}, Case{"not asked", false, false}, Case{"old store", false, true}}) {
        SCOPED_TRACE(c.name);
        const std::string spool = NewName();
        const std::string ticket = std::string("ticket-") + c.name;
        if (c.oldStore)
            PelloraWriteKeyValue(spool.c_str(), ticket.c_str());
        else
            RememberTicketOfSpoolFile(spool, ticket, c.asked);
        EXPECT_EQ(TicketOfSpoolFile(spool), ticket);
        EXPECT_EQ(Key(ReinstallAfterSpoolKey(spool)).has_value(), c.asked);
        EXPECT_EQ(TakeReinstallAfterSpool(spool), c.asked);
        EXPECT_FALSE(TakeReinstallAfterSpool(spool));
        EXPECT_FALSE(Key(ReinstallAfterSpoolKey(spool)));
        EXPECT_EQ(TicketOfSpoolFile(spool), ticket);
        ForgetJobKeys(spool, ticket);
    }
}

TEST(JobIdentity, ForgettingAJobTakesItsFlagAndLeavesAReusedTicket)
{
    const std::string spool = NewName();
    RememberTicketOfSpoolFile(spool, "ticket-forgotten", true);
    RememberSpoolFileOfTicket("ticket-forgotten", spool);
    ForgetJobKeys(spool, "ticket-forgotten", {{"Ip_queue-forgotten", std::string("10.0.0.9")}});
    EXPECT_FALSE(Key(spool));
    EXPECT_FALSE(Key("ticket-forgotten"));
    EXPECT_FALSE(Key(ReinstallAfterSpoolKey(spool)));
    EXPECT_EQ(Key("Ip_queue-forgotten"), std::optional<std::string>("10.0.0.9"));

    // A received job reuses the ticket: forgetting the old job keeps the ticket's key.
    const std::string old = NewName();
    const std::string received = NewName();
    RememberTicketOfSpoolFile(old, "ticket-reused", true);
    RememberReceivedJob("ticket-reused", received);
    ForgetJobKeys(old, "ticket-reused");
    EXPECT_FALSE(Key(old));
    EXPECT_FALSE(Key(ReinstallAfterSpoolKey(old)));
    EXPECT_EQ(SpoolFileOfTicket("ticket-reused"), received);
    ForgetJobKeys(received, "ticket-reused");
    EXPECT_FALSE(Key("ticket-reused"));
}

TEST(JobIdentity, TheFlagOfAJobWhoseFileWentGoesWithItsKeys)
{
    const std::string spool = NewName();
    RememberTicketOfSpoolFile(spool, "ticket-gone", true);
    RememberSpoolFileOfTicket("ticket-gone", spool);
    EXPECT_GE(DropKeysOfMissingSpoolFiles(), 3u);
    EXPECT_FALSE(Key(spool));
    EXPECT_FALSE(Key("ticket-gone"));
    EXPECT_FALSE(Key(ReinstallAfterSpoolKey(spool)));
    EXPECT_TRUE(IsTicketOfLostJob("ticket-gone"));
}

} // namespace
