// A managed queue, made with the daemon's own lpadmin command line on a private cupsd,
// takes a job only in its submitter's name: a local user who names another with
// lp -U is refused, and a plain lp of that user is held under its own name with no
// password asked (the scheduler's peer credentials on its local socket).
#include "tests/support/printroad/PrintRoadFixture.h"
#include "tests/support/testutil/Programs.h"

#include "Common/DeviceUri.h"
#include "Common/ManagedQueueCommand.h"
#include "Platform/ProcessRunner.h"
#include "tests/support/cupsd/PrivateCupsd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace e2e {
namespace {

using testutil::kBackendProgram;
using testutil::kNobody;

using tqpserver::PrintRequestArrival;

constexpr gid_t kNogroup = 65534;

// lp with `arguments` as uid 65534, in a session of its own: without a terminal, a
// password prompt fails at once instead of waiting for an answer.
platform::ProcessResult LpAsNobody(const testsupport::PrivateCupsd& cupsd, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {"-w", "/usr/bin/lp"});
    platform::ProcessRunner lp("/usr/bin/setsid", std::move(arguments));
    lp.environment = {{"CUPS_SERVER", cupsd.server()}, {"HOME", "/nonexistent"}};
    lp.runAs = platform::ProcessIdentity{kNobody, kNogroup};
    lp.output = platform::ProcessStream::Capture;
    lp.errorOutput = platform::ProcessStream::ToOutput;
    lp.timeLimit = 60s;
    return lp.run();
}

using JobOwner = PrintRoadTest;

TEST_F(JobOwner, AManagedQueueHoldsAJobOnlyInItsSubmittersName)
{
    testsupport::CupsdOptions options;
    // Mode 0700: CUPS runs the backend as root, as it must to reach the daemon.
    options.extraBackends.push_back({"pelloracbe", kBackendProgram, 0700});
    testsupport::PrivateCupsd cupsd(options);
    std::vector<std::string> lpadmin = ManagedQueueCreationArguments(
        {"managed", "managed", DeviceUriText({"0.0.0.0", "0", kQueue, kDriver}), cupsd.testPpd()});
    lpadmin.insert(lpadmin.begin(), kLpadminProgram);
    const testsupport::ProgramResult made = cupsd.run(lpadmin);
    ASSERT_EQ(made.status, 0) << made.output;
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=3600"});
    const std::string file = cupsd.folder() + "/document";
    WriteFile(file, JobBytes("printed by nobody", 2000));

    struct Borrowed {
        const char* what;
        const char* name;
    };
    for (const Borrowed& borrowed : {Borrowed{"another account", "daemon"}, Borrowed{"root", "root"},
                                     Borrowed{"no account at all", "someoneelse"}}) {
        SCOPED_TRACE(borrowed.what);
        const platform::ProcessResult result =
            LpAsNobody(cupsd, {"-U", borrowed.name, "-d", "managed", "-t", "borrowed", file});
        EXPECT_EQ(result.error, 0);
        EXPECT_FALSE(result.timedOut) << "lp waited for a password";
        EXPECT_TRUE(result.exited);
        EXPECT_NE(result.exitStatus, 0) << result.output;
        EXPECT_EQ(result.output.find("request id is"), std::string::npos) << result.output;
    }
    const testsupport::ProgramResult jobs = cupsd.run({"lpstat", "-W", "all", "-o"});
    EXPECT_EQ(jobs.output, "") << "a job in a borrowed name was taken";

    const platform::ProcessResult own = LpAsNobody(cupsd, {"-d", "managed", "-t", "own", file});
    ASSERT_TRUE(own.succeeded()) << own.output;
    const std::string marker = "request id is managed-";
    const auto at = own.output.find(marker);
    ASSERT_NE(at, std::string::npos) << own.output;
    const int cupsJob = std::atoi(own.output.c_str() + at + marker.size());
    ASSERT_EQ(cupsd.waitForJob(cupsJob, 120s), IPP_JSTATE_COMPLETED) << cupsd.errorLog();

    // The first print request the server gets is that job, in the submitter's name.
    const auto request = server->waitFor<PrintRequestArrival>(tqpserver::kCmdPrintRequest, 0);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request.documentName, L"own");
    EXPECT_EQ(request->request.userName, L"nobody");
    EXPECT_EQ(request->request.queueId, kQueue);
}

} // namespace
} // namespace e2e
