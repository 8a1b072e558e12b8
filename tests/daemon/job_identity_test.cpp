// A job's identity in the daemon's store: the reinstall flag a print request may add
// to the ticket, which a restart keeps and a finished job's keys take with them; the
// mark of a ticket given to a local print request until the server took the job's
// spool done; the finished tickets kept for the hand-over expiry.
#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"

#include "Common/Configuration.h"
#include "Common/SystemInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
    EXPECT_FALSE(IsLocalTicketAwaitingSpoolDone("ticket-gone"));
    EXPECT_TRUE(IsTicketOfLostJob("ticket-gone"));

    // A mark no job names (a damaged journal lost the write that took it) goes too; the
    // mark of a job still here stays.
    PelloraWriteKeyValue(LocalTicketKey("ticket-orphan").c_str(), "1");
    const std::string here = NewName();
    mkdir(kPelloraSpoolFolder, 0755);
    std::ofstream(SpoolFilePath(here)) << "job";
    RememberTicketOfSpoolFile(here, "ticket-here", false);
    DropKeysOfMissingSpoolFiles();
    EXPECT_FALSE(IsLocalTicketAwaitingSpoolDone("ticket-orphan"));
    EXPECT_TRUE(IsLocalTicketAwaitingSpoolDone("ticket-here"));
    unlink(SpoolFilePath(here).c_str());
    ForgetJobKeys(here, "ticket-here", {}, TicketAfterJob::Free);
}

TEST(JobIdentity, ALocalTicketIsMarkedUntilTheServerTookItsSpoolDoneOrItsJobEnds)
{
    struct Case {
        const char* name;
        bool spoolDone;  // the ticket's key was written
        bool taken;      // the server took the spool done
    };
    for (const Case c : {Case{"answered only", false, false}, Case{"spool done not taken", true, false},
                         Case{"spool done taken", true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string spool = NewName();
        const std::string ticket = std::string("ticket-local ") + c.name;
        RememberTicketOfSpoolFile(spool, ticket, false);
        EXPECT_TRUE(IsLocalTicketAwaitingSpoolDone(ticket));
        if (c.spoolDone)
            RememberSpoolFileOfTicket(ticket, spool);
        if (c.taken)
            NoteSpoolDoneTaken(ticket);
        EXPECT_EQ(IsLocalTicketAwaitingSpoolDone(ticket), !c.taken);
        ForgetJobKeys(spool, ticket, {}, TicketAfterJob::Free);
        EXPECT_FALSE(Key(LocalTicketKey(ticket)));
        EXPECT_FALSE(Key(spool));
        EXPECT_FALSE(Key(ticket));
    }
    // The same file asked for again under a new ticket: only the new one is marked.
    const std::string again = NewName();
    RememberTicketOfSpoolFile(again, "ticket-first-answer", false);
    RememberTicketOfSpoolFile(again, "ticket-second-answer", false);
    EXPECT_FALSE(IsLocalTicketAwaitingSpoolDone("ticket-first-answer"));
    EXPECT_TRUE(IsLocalTicketAwaitingSpoolDone("ticket-second-answer"));
    ForgetJobKeys(again, "ticket-second-answer", {}, TicketAfterJob::Free);
    EXPECT_FALSE(IsLocalTicketAwaitingSpoolDone("ticket-second-answer"));
    // A job without a ticket marks nothing.
    const std::string none = NewName();
    RememberTicketOfSpoolFile(none, "", false);
    EXPECT_FALSE(Key(LocalTicketKey("")));
    ForgetJobKeys(none, "");
}

TEST(JobIdentity, AFinishedTicketIsKnownForTheExpiryThenForgotten)
{
    const std::chrono::seconds expiry(3600);
    const std::int64_t now = std::time(nullptr);
    const struct {
        const char* ticket;
        TicketAfterJob after;
        bool finished;
    } cases[] = {
        {"ticket-printed", TicketAfterJob::Finished, true},
        {"ticket-handed-on", TicketAfterJob::Free, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticket);
        const std::string spool = NewName();
        RememberTicketOfSpoolFile(spool, c.ticket, false);
        RememberSpoolFileOfTicket(c.ticket, spool);
        ForgetJobKeys(spool, c.ticket, {}, c.after);
        EXPECT_FALSE(Key(c.ticket));
        EXPECT_EQ(IsRecentlyFinishedTicket(c.ticket, now, expiry), c.finished);
        EXPECT_EQ(IsRecentlyFinishedTicket(c.ticket, now + expiry.count() - 5, expiry), c.finished);
        EXPECT_FALSE(IsRecentlyFinishedTicket(c.ticket, now + expiry.count() + 5, expiry));
    }
    // Within the expiry it stays; after it, it goes from the store.
    EXPECT_EQ(DropFinishedTicketsOlderThan(now, expiry), 0u);
    EXPECT_TRUE(IsRecentlyFinishedTicket("ticket-printed", now, expiry));
    EXPECT_GE(DropFinishedTicketsOlderThan(now + expiry.count() + 5, expiry), 1u);
    for (const auto& [key, value] : StoredJobKeys())
        EXPECT_EQ(key.find("ticket-printed"), std::string::npos) << key << " = " << value;
}

} // namespace
