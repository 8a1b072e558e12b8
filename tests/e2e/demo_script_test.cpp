// scripts/demo, run by the test in its own sandbox with the programs of this build: it
// runs to its end and its transcript shows the released job, the offline job and the
// upload, each code and count said in words.
#include "tests/support/cupsd/PrivateCupsd.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DemoScript, RunsToTheEndAndShowsTheRoad)
{
    const testsupport::ProgramResult demo = testsupport::RunProgram(
        {PELLORA_SOURCE_DIR "/scripts/demo", "--in-sandbox"}, {"BUILD_DIR=" PELLORA_BINARY_DIR});
    ASSERT_EQ(demo.status, 0) << demo.output;
    for (const char* line : {
             "spool done ticket \"ticket-1\"",
             "release ticket-1: answered 7",
             "answered 7 (7: pellorad took the print order",
             "result 4 (4: printed, the whole job went to the printer)",
             "printing finished ticket \"ticket-1\" result 4",
             "identical to the document",
             "Error in printRequest. (No contact with Pellora server).",
             "(expected: the server is down)",
             "jobType 0: printed",
             "the printer last used for the queue",
             "Offline report",
             "print logs 1 announced, 1 read",
             "print log ticket \"\" document \"Offline report\"",
             "the uploaded row is deleted",
             "Holding Pellora-",
             "again after a restart",
             "the fourth document, printed once after the restart",
             "== done",
         })
        EXPECT_NE(demo.output.find(line), std::string::npos) << line << "\n" << demo.output;
}

} // namespace
