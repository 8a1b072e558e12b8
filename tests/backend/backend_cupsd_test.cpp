// The backend as CUPS runs it: a private cupsd with managed queues whose device address
// is pelloracbe://0.0.0.0/0/<queue id>/<driver id>, and the recording stand-in for the
// daemon. Jobs take both roads: raw (the file in argv[6]) and through a filter (standard
// input).
#include "tests/backend/BackendJob.h"
#include "tests/backend/PacketFields.h"
#include "Common/LocalPackets.h"
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/fakedaemon/FakeDaemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace backendtest;
using namespace std::chrono_literals;
using testsupport::FakeDaemon;
using testsupport::PrivateCupsd;
using testsupport::RecordedPacket;

namespace {

const std::string kQueue = "42D062F7-443E-11E2-8E0B-000C2958810F";
const std::string kDriver = "9E4CC9A4-443D-11E2-8E0B-000C2958810F";
const std::string kDeviceURI = "pelloracbe://0.0.0.0/0/" + kQueue + "/" + kDriver;

// Printable lines, so that CUPS types the document as text for the filtered queue.
std::string TextJob(std::size_t lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines; ++i)
        text += "Line " + std::to_string(i) + " of a job that must arrive byte for byte.\n";
    return text;
}

class BackendUnderCupsd : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::CupsdOptions options;
        // Mode 0700: CUPS runs the backend as root, the owner of the spool folder.
        options.extraBackends.push_back({"pelloracbe", kBackendProgram, 0700});
        cupsd = std::make_unique<PrivateCupsd>(options);
        cupsd->addQueue("managed_raw", kDeviceURI);
        cupsd->addQueue("managed_filtered", kDeviceURI, cupsd->testPpd());
    }

    // Submits `bytes` and waits for the job to end; returns its final state.
    ipp_jstate_t print(const std::string& queue, const std::string& bytes, const std::vector<std::string>& options,
                       const std::string& title)
    {
        const std::string file = cupsd->folder() + "/submitted-" + std::to_string(++submitted);
        WriteFile(file, bytes);
        const int job = cupsd->submit(queue, file, options, title);
        return cupsd->waitForJob(job, 60s);
    }

    // The job reached the daemon as a print request and a spool-done report, and the
    // spool folder holds exactly its bytes under the name it reported.
    void expectSpooled(FakeDaemon& daemon, const std::string& bytes, const std::wstring& title)
    {
        const auto requests = daemon.packetsOfType(kPacketTypePrintRequest);
        const auto dones = daemon.packetsOfType(kPacketTypePrintSpoolDone);
        ASSERT_EQ(requests.size(), 1u);
        ASSERT_EQ(dones.size(), 1u);
        const std::string name = Text(dones[0], 8336, 128);
        EXPECT_TRUE(IsSpoolName(name)) << name;
        EXPECT_EQ(Text(requests[0], 16, 128), name);
        EXPECT_EQ(Text(requests[0], 4240, 128), kQueue);
        EXPECT_EQ(Text(requests[0], 4368, 128), kDriver);
        EXPECT_EQ(Wide(requests[0], 4496, 1024), L"root");
        EXPECT_EQ(Wide(requests[0], 144, 1024), title);
        EXPECT_EQ(Text(dones[0], 16, 128), kQueue);
        EXPECT_EQ(Text(dones[0], 8464, 128), kDriver);
        EXPECT_EQ(Wide(dones[0], 144, 1024), L"root");
        EXPECT_EQ(Wide(dones[0], 4240, 1024), title);
        EXPECT_EQ(dones[0].as<PacketPrintSpoolDone>().fJobSize, bytes.size());
        EXPECT_THAT(SpoolEntries(), ::testing::ElementsAre(name));
        EXPECT_TRUE(ReadFile(kSpool + "/" + name) == bytes) << "the spooled bytes differ";
    }

    std::unique_ptr<PrivateCupsd> cupsd;
    int submitted = 0;
};

TEST_F(BackendUnderCupsd, RawJobArrivesFromTheFileCupsNames)
{
    FakeDaemon daemon;
    const std::string bytes = JobBytes(300000);
    ASSERT_EQ(print("managed_raw", bytes, {"raw"}, "Raw report"), IPP_JSTATE_COMPLETED) << cupsd->errorLog();
    expectSpooled(daemon, bytes, L"Raw report");
}

TEST_F(BackendUnderCupsd, FilteredJobArrivesOnStandardInput)
{
    FakeDaemon daemon;
    const std::string bytes = TextJob(5000);
    ASSERT_EQ(print("managed_filtered", bytes, {"media=iso_a5_148x210mm"}, "Filtered report"), IPP_JSTATE_COMPLETED)
        << cupsd->errorLog();
    expectSpooled(daemon, bytes, L"Filtered report");
    EXPECT_EQ(daemon.packetsOfType(kPacketTypePrintSpoolDone).at(0).as<PacketPrintSpoolDone>().fPaper, 11);
}

TEST_F(BackendUnderCupsd, DroppedJobLeavesNothingInTheSpoolFolder)
{
    FakeDaemon daemon;
    daemon.answerResult(kPacketTypePrintRequest, 1);
    ASSERT_EQ(print("managed_raw", JobBytes(10000), {"raw"}, "Refused"), IPP_JSTATE_COMPLETED) << cupsd->errorLog();
    EXPECT_EQ(daemon.packetsOfType(kPacketTypePrintRequest).size(), 1u);
    EXPECT_TRUE(daemon.packetsOfType(kPacketTypePrintSpoolDone).empty());
    EXPECT_TRUE(SpoolEntries().empty());
}

// Without the daemon the job stays with CUPS, to be tried again, and nothing is spooled.
TEST_F(BackendUnderCupsd, WithoutTheDaemonTheJobStaysQueued)
{
    const std::string file = cupsd->folder() + "/waiting";
    WriteFile(file, JobBytes(10000));
    const int job = cupsd->submit("managed_raw", file, {"raw"}, "Waiting");
    // The backend ran and asked for a retry: the job is held for the retry interval.
    ASSERT_TRUE(cupsd->waitForJobState(job, IPP_JSTATE_HELD, 60s))
        << "job state " << cupsd->jobState(job) << "\n" << cupsd->errorLog();
    EXPECT_TRUE(SpoolEntries().empty());
}

} // namespace
