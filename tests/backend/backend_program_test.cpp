// The built pelloracbe program against a recording stand-in for the daemon (in the
// sandbox, whose /var/spool/pellora is a private tmpfs).
#include "pelloracbe/pelloracbe/Backend.h"

#include "tests/backend/BackendJob.h"
#include "tests/backend/PacketFields.h"
#include "Common/Configuration.h"
#include "Common/LocalPackets.h"
#include "Common/PropertyList.h"
#include "Platform/UniqueFd.h"
#include "tests/support/fakedaemon/FakeDaemon.h"
#include "tests/support/testutil/Polling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cups/backend.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>

using namespace backendtest;
using testsupport::FakeDaemon;
using testsupport::RecordedPacket;

namespace {

const std::string kQueue = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const std::string kDriver = "9E4CC9A4-443D-11E2-8E0B-000C2958810F";
const std::string kDeviceEnv = "DEVICE_URI=pelloracbe://0.0.0.0/0/" + kQueue + "/" + kDriver;

std::vector<std::string> JobArgs(const std::string& title, const std::string& options, const std::string& file = {})
{
    std::vector<std::string> args {kBackendProgram, "42", "alice", title, "2", options};
    if (!file.empty())
        args.push_back(file);
    return args;
}

// The one spool file's name; fails the test when there is not exactly one, or a hidden
// file is left.
std::string OnlySpoolFile()
{
    const auto entries = SpoolEntries();
    EXPECT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    return entries.empty() ? std::string() : entries[0];
}

} // namespace

TEST(BackendProgram, NoArgumentsPrintsTheDiscoveryLine)
{
    const Finished run = RunBackend({kBackendProgram}, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "network pellora \"Unknown\" \"Pellora\"\n");
}

TEST(BackendProgram, WrongNumberOfArgumentsExits1)
{
    EXPECT_EQ(RunBackend({kBackendProgram, "42", "alice", "t", "1"}, {kDeviceEnv}).status, 1);
    EXPECT_EQ(RunBackend({kBackendProgram, "42", "alice", "t", "1", "", "/dev/null", "extra"}, {kDeviceEnv}).status, 1);
    EXPECT_TRUE(SpoolEntries().empty());
}

TEST(BackendProgram, StatusJobsExit5WithoutContactingTheDaemon)
{
    FakeDaemon daemon;
    for (const char* title : {"Printer Status", "Supplies Levels"}) {
        const Finished run = RunBackend(JobArgs(title, "job-uuid=urn:uuid:1 a=b"), {kDeviceEnv}, "status query");
        EXPECT_EQ(run.status, 5) << title << "\n" << run.output;
    }
    EXPECT_EQ(daemon.acceptedCount(), 0u);
    EXPECT_TRUE(SpoolEntries().empty());
}

// More than four options make it a print job whatever its title.
TEST(BackendProgram, StatusTitleWithManyOptionsIsPrinted)
{
    FakeDaemon daemon;
    const Finished run = RunBackend(JobArgs("Printer Status", "a=1 b=2 c=3 d=4 e=5"), {kDeviceEnv}, "data");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(daemon.packetsOfType(kPacketTypePrintSpoolDone).size(), 1u);
    EXPECT_EQ(SpoolEntries().size(), 1u);
}

TEST(BackendProgram, JobOnStandardInputIsSpooledAndReported)
{
    FakeDaemon daemon;
    const std::string data = JobBytes(100000);
    const Finished run = RunBackend(
        JobArgs("Quarterly r\xC3\xA9port",
                "job-uuid=urn:uuid:5 media=na_letter_8.5x11in sides=two-sided-long-edge job-impressions=3 "
                "print-color-mode=monochrome"),
        {kDeviceEnv}, data);
    ASSERT_EQ(run.status, 0) << run.output;

    const std::string name = OnlySpoolFile();
    EXPECT_TRUE(IsSpoolName(name)) << name;
    EXPECT_TRUE(ReadFile(kSpool + "/" + name) == data);

    const auto requests = daemon.packetsOfType(kPacketTypePrintRequest);
    ASSERT_EQ(requests.size(), 1u);
    const RecordedPacket& request = requests[0];
    EXPECT_EQ(Text(request, 16, 128), name);
    EXPECT_EQ(Wide(request, 144, 1024), L"Quarterly r\u00E9port");
    EXPECT_EQ(Text(request, 4240, 128), kQueue);
    EXPECT_EQ(Text(request, 4368, 128), kDriver);
    EXPECT_EQ(Wide(request, 4496, 1024), L"alice");

    const auto dones = daemon.packetsOfType(kPacketTypePrintSpoolDone);
    ASSERT_EQ(dones.size(), 1u);
    const auto& done = dones[0].as<PacketPrintSpoolDone>();
    EXPECT_EQ(Text(dones[0], 16, 128), kQueue);
    EXPECT_EQ(Wide(dones[0], 144, 1024), L"alice");
    EXPECT_EQ(Wide(dones[0], 4240, 1024), L"Quarterly r\u00E9port");
    EXPECT_EQ(Text(dones[0], 8336, 128), name);
    EXPECT_EQ(Text(dones[0], 8464, 128), kDriver);
    EXPECT_EQ(done.fJobSize, 100000u);
    EXPECT_EQ(done.fPages, 3);
    EXPECT_EQ(done.fCopies, 2u);
    EXPECT_EQ(done.fPaper, 1);   // Letter
    EXPECT_EQ(done.fDuplex, 2);  // two-sided
    EXPECT_EQ(done.fColor, 1);   // monochrome
    // Both requests on one command connection, the listener beside it.
    EXPECT_EQ(dones[0].connection, requests[0].connection);
}

TEST(BackendProgram, FileInArgv6IsTheJob)
{
    FakeDaemon daemon;
    const std::string data = JobBytes(70000);
    WriteFile("/var/tmp/raw-job", data);
    const Finished run = RunBackend(JobArgs("raw", "", "/var/tmp/raw-job"), {kDeviceEnv});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(ReadFile(kSpool + "/" + OnlySpoolFile()) == data);
    const auto dones = daemon.packetsOfType(kPacketTypePrintSpoolDone);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0].as<PacketPrintSpoolDone>().fJobSize, 70000u);
    EXPECT_EQ(dones[0].as<PacketPrintSpoolDone>().fPaper, 9);  // A4 when nothing is said
    EXPECT_EQ(dones[0].as<PacketPrintSpoolDone>().fPages, 1);
    EXPECT_EQ(dones[0].as<PacketPrintSpoolDone>().fColor, 0);
}

TEST(BackendProgram, DroppedJobLeavesNoSpoolFile)
{
    FakeDaemon daemon;
    daemon.answerResult(kPacketTypePrintRequest, 1);
    const Finished run = RunBackend(JobArgs("dropped", ""), {kDeviceEnv}, JobBytes(5000));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(daemon.packetsOfType(kPacketTypePrintRequest).size(), 1u);
    EXPECT_TRUE(daemon.packetsOfType(kPacketTypePrintSpoolDone).empty());
    EXPECT_TRUE(SpoolEntries().empty());
}

// Nothing would ever print a file spooled without the daemon: CUPS keeps the job.
TEST(BackendProgram, NoDaemonAsksCupsToRetry)
{
    const Finished run = RunBackend(JobArgs("later", ""), {kDeviceEnv}, JobBytes(5000));
    EXPECT_EQ(run.status, 6) << run.output;
    EXPECT_TRUE(SpoolEntries().empty());
}

// A daemon that went away with the spool-done report may have recorded the job and told
// the server: the job stays the daemon's (never handed back to CUPS for a second
// announcement) and the report goes again, under the same spool name, to the daemon
// that comes back.
TEST(BackendProgram, DaemonGoingAwayWithSpoolDoneGetsTheReportAgain)
{
    FakeDaemon daemon;
    auto reports = std::make_shared<std::atomic<int>>(0);
    daemon.answer(kPacketTypePrintSpoolDone, [reports](const RecordedPacket& request) {
        if ((*reports)++ == 0)
            return FakeDaemon::Answer {{}, true};
        return FakeDaemon::Answer {{FakeDaemon::ReplyPacket(request.id(), 0)}};
    });
    const Finished run = RunBackend(JobArgs("later", ""), {kDeviceEnv}, JobBytes(5000));
    EXPECT_EQ(run.status, 0) << run.output;
    const auto dones = daemon.packetsOfType(kPacketTypePrintSpoolDone);
    ASSERT_EQ(dones.size(), 2u);
    EXPECT_NE(dones[0].connection, dones[1].connection);
    const std::string name = OnlySpoolFile();
    EXPECT_EQ(Text(dones[0], 8336, 128), name);
    EXPECT_EQ(Text(dones[1], 8336, 128), name);
    EXPECT_EQ(daemon.packetsOfType(kPacketTypePrintRequest).size(), 1u);
    EXPECT_TRUE(ReadFile(kSpool + "/" + name) == JobBytes(5000));
}

TEST(BackendProgram, EmptyJobIsSkipped)
{
    FakeDaemon daemon;
    const Finished run = RunBackend(JobArgs("empty", ""), {kDeviceEnv}, "");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(daemon.acceptedCount(), 0u);
    EXPECT_TRUE(SpoolEntries().empty());
}

TEST(BackendProgram, DeviceUriWithoutIdsSpoolsNothing)
{
    FakeDaemon daemon;
    const Finished run = RunBackend(JobArgs("t", ""), {"DEVICE_URI=pelloracbe://0.0.0.0/0"}, JobBytes(100));
    EXPECT_EQ(run.status, 1);  // CUPS_BACKEND_FAILED: CUPS keeps the job, nothing is lost
    EXPECT_THAT(run.output, ::testing::HasSubstr("Exception when trying to spool print job."));
    EXPECT_TRUE(daemon.packetsOfType(kPacketTypePrintRequest).empty());
    EXPECT_TRUE(SpoolEntries().empty());
}

// A job CUPS could never get through: failing it beats retrying it for ever, and nothing
// of it reaches the daemon.
TEST(BackendProgram, JobFileThatIsNoRegularFileFails)
{
    mkdir("/var/tmp/job-folder", 0755);
    mkfifo("/var/tmp/job-fifo", 0644);
    for (const char* file : {"/var/tmp/job-folder", "/var/tmp/job-fifo", "/dev/null"}) {
        SCOPED_TRACE(file);
        FakeDaemon daemon;
        const Finished run = RunBackend(JobArgs("odd", "", file), {kDeviceEnv});
        EXPECT_EQ(run.status, 1) << run.output;  // CUPS_BACKEND_FAILED
        EXPECT_THAT(run.output, ::testing::HasSubstr("is not a regular file."));
        EXPECT_EQ(daemon.acceptedCount(), 0u);
        EXPECT_TRUE(SpoolEntries().empty());
    }
}

TEST(BackendProgram, DeviceUriIdsOfAnotherFormFailBeforeTheDaemon)
{
    const std::string longId(5000, 'A');
    const struct {
        std::string uri;
        std::string line;
    } cases[] = {
        {"pelloracbe://0.0.0.0/0/../../etc", "queue id '..'"},
        {"pelloracbe://0.0.0.0/0/%2e%2e%2f/" + kDriver, "queue id '../'"},
        {"pelloracbe://0.0.0.0/0/" + longId + "/" + kDriver, "queue id '" + longId.substr(0, 256) + "...'"},
        {"pelloracbe://0.0.0.0/0/" + kQueue + "/Ip_x", "driver id 'Ip_x'"},
        {"pelloracbe://0.0.0.0/0/" + kQueue + "/a%0Ab", "driver id 'a\\x0Ab'"},
        {"pelloracbe://0.0.0.0/0/%00/" + kDriver, "queue id '\\x00'"},
        {"pelloracbe://0.0.0.0/0/" + kQueue + "/", "names no queue id and driver id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        FakeDaemon daemon;
        const Finished run = RunBackend(JobArgs("t", ""), {"DEVICE_URI=" + c.uri}, JobBytes(100));
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_THAT(run.output, ::testing::HasSubstr(c.line));
        EXPECT_EQ(daemon.acceptedCount(), 0u);
        EXPECT_TRUE(SpoolEntries().empty());
    }
}

// The job streams through: a 64 MiB job arrives byte for byte while the backend's
// memory stays far below the job's size. (The test never holds the job either: a child's
// peak memory starts from its parent's.)
TEST(BackendProgram, SixtyFourMiBJobArrivesIntact)
{
    constexpr std::size_t kChunk = 1 << 20;
    constexpr std::size_t kChunks = 64;
    FakeDaemon daemon;
    BackendProcess backend(JobArgs("big", ""), {kDeviceEnv});
    JobStream out;
    for (std::size_t i = 0; i < kChunks; ++i)
        ASSERT_TRUE(backend.write(out.next(kChunk)));
    ASSERT_EQ(backend.wait(), 0) << backend.output();
    EXPECT_LT(backend.maxRssKb(), 48 * 1024);  // holding the job would take 64 MiB

    std::ifstream spooled(kSpool + "/" + OnlySpoolFile(), std::ios::binary);
    JobStream expected;
    std::string chunk(kChunk, '\0');
    for (std::size_t i = 0; i < kChunks; ++i) {
        ASSERT_TRUE(spooled.read(chunk.data(), kChunk)) << "short at chunk " << i;
        ASSERT_TRUE(chunk == expected.next(kChunk)) << "bytes differ in chunk " << i;
    }
    EXPECT_EQ(spooled.get(), EOF) << "longer than the job";
    const auto dones = daemon.packetsOfType(kPacketTypePrintSpoolDone);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0].as<PacketPrintSpoolDone>().fJobSize, kChunk * kChunks);
}

// CUPS cancels a job with SIGTERM: the half-written job goes with it.
TEST(BackendProgram, CancelRemovesTheJobUnderWay)
{
    FakeDaemon daemon;
    BackendProcess backend(JobArgs("cancelled", ""), {kDeviceEnv});
    ASSERT_TRUE(backend.write(JobBytes(1 << 20)));
    testutil::WaitUntil([] { return !SpoolEntries().empty(); });
    ASSERT_EQ(SpoolEntries().size(), 1u);
    EXPECT_EQ(SpoolEntries()[0][0], '.') << "the job is hidden while it arrives";
    backend.signal(SIGTERM);
    EXPECT_EQ(backend.wait(), 128 + SIGTERM);
    EXPECT_TRUE(SpoolEntries().empty());
    EXPECT_TRUE(daemon.packetsOfType(kPacketTypePrintRequest).empty());
}

// While the backend writes a job it holds an exclusive lock on its hidden file, so a
// starting daemon never takes a live backend's file for one a crash left; the lock
// goes with the backend once the job is whole.
TEST(BackendProgram, TheJobUnderWayIsLockedUntilItIsWhole)
{
    FakeDaemon daemon;
    BackendProcess backend(JobArgs("locked", ""), {kDeviceEnv});
    ASSERT_TRUE(backend.write(JobBytes(1 << 20)));
    ASSERT_TRUE(testutil::WaitUntil([] { return !SpoolEntries().empty(); }));
    const std::string hidden = OnlySpoolFile();
    ASSERT_EQ(hidden.front(), '.');
    const auto lockedByOthers = [](const std::string& name) {
        const platform::UniqueFd fd(open((kSpool + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd) << name << ": " << std::strerror(errno);
        return fd && flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    };
    EXPECT_TRUE(lockedByOthers(hidden));
    backend.closeInput();
    ASSERT_EQ(backend.wait(), 0) << backend.output();
    const std::string name = OnlySpoolFile();
    EXPECT_EQ(name, hidden.substr(1));
    EXPECT_FALSE(lockedByOthers(name));
}

// The spool folder's file system is shared with the rest of /var: a job may take at most
// "spoolMaxBytes" of it and must leave 5 % and at least 256 MiB free (on a 300 MiB tmpfs
// that is 256 MiB; the backend measures before each 16 MiB). A job past either is
// cancelled before the daemon hears of it, and its partial file goes.
TEST(BackendProgram, JobsPastTheSpoolLimitsAreCancelled)
{
    constexpr std::size_t kMiB = 1 << 20;
    struct Case {
        const char* name;
        const char* tmpfsOptions;  // a tmpfs of this size over the spool folder, or none
        int spoolMaxBytes;         // 0: not set
        std::size_t jobMiB;
        bool cancelled;
    } const cases[] = {
        {"larger than spoolMaxBytes", nullptr, 3 * kMiB, 4, true},
        {"exactly spoolMaxBytes", nullptr, 3 * kMiB, 3, false},
        {"past the floor", "size=300m,mode=0755", 0, 64, true},
        {"above the floor", "size=300m,mode=0755", 0, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Undo {
            bool mounted = false;
            ~Undo()
            {
                std::filesystem::remove(kServerConfigurationPath);
                if (mounted)
                    umount2(kSpool.c_str(), MNT_DETACH);
            }
        } undo;
        if (c.tmpfsOptions) {
            ASSERT_EQ(mount("tmpfs", kSpool.c_str(), "tmpfs", 0, c.tmpfsOptions), 0) << std::strerror(errno);
            undo.mounted = true;
        }
        if (c.spoolMaxBytes > 0) {
            ASSERT_TRUE(UpdatePropertyListFile(kServerConfigurationPath, 0644, [&](PlistPtr& root) {
                root.reset(plist_new_dict());
                plist_dict_set_item(root.get(), kSpoolMaxBytesKey, plist_new_uint(c.spoolMaxBytes));
                return true;
            }));
        }

        FakeDaemon daemon;
        BackendProcess backend(JobArgs("limits", ""), {kDeviceEnv});
        JobStream out;
        // A cancelled job stops reading: the writes that follow fail.
        for (std::size_t i = 0; i < c.jobMiB && backend.write(out.next(kMiB)); ++i) {
        }
        const int status = backend.wait();
        if (c.cancelled) {
            EXPECT_EQ(status, CUPS_BACKEND_CANCEL) << backend.output();
            EXPECT_THAT(backend.output(), ::testing::HasSubstr("it is cancelled."));
            EXPECT_TRUE(SpoolEntries().empty()) << ::testing::PrintToString(SpoolEntries());
            EXPECT_EQ(daemon.acceptedCount(), 0u);
        } else {
            EXPECT_EQ(status, 0) << backend.output();
            EXPECT_EQ(std::filesystem::file_size(kSpool + "/" + OnlySpoolFile()), c.jobMiB * kMiB);
            EXPECT_EQ(daemon.packetsOfType(kPacketTypePrintSpoolDone).size(), 1u);
            for (const auto& name : SpoolEntries())
                std::filesystem::remove(kSpool + "/" + name);
        }
    }
}

// Data that never starts: the wait ends (scaled down here) and the job is let go.
TEST(BackendMainInProcess, SilentInputTimesOut)
{
    int silent[2];
    ASSERT_EQ(pipe(silent), 0);
    BackendSettings settings;
    settings.inputWait = std::chrono::milliseconds(50);
    settings.standardInput = silent[0];
    setenv("DEVICE_URI", ("pelloracbe://0.0.0.0/0/" + kQueue + "/" + kDriver).c_str(), 1);
    std::vector<std::string> args = JobArgs("waiting", "");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(PelloraBackendMain(static_cast<int>(args.size()), argv.data(), settings), 0);
    EXPECT_TRUE(SpoolEntries().empty());
    close(silent[0]);
    close(silent[1]);
}

// Once the daemon has the job, nothing that fails afterwards hands it back to CUPS: a
// retry would announce and print it a second time. The repeated report throws here as
// an allocation or a re-registration on the loop can.
TEST(BackendMainInProcess, FailureAfterTheHandOverLeavesTheJobWithTheDaemon)
{
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    const Case cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }},
        {"socket error", [] { throw std::system_error(std::make_error_code(std::errc::too_many_files_open)); }},
        {"not an exception class", [] { throw 7; }},
    };
    setenv("DEVICE_URI", ("pelloracbe://0.0.0.0/0/" + kQueue + "/" + kDriver).c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon daemon;
        // The first report is lost with its connection: the backend reports again.
        daemon.answer(kPacketTypePrintSpoolDone, [](const RecordedPacket&) { return FakeDaemon::Answer {{}, true}; });
        int input[2];
        ASSERT_EQ(pipe(input), 0);
        const std::string bytes = JobBytes(5000);
        ASSERT_EQ(write(input[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(input[1]);
        BackendSettings settings;
        settings.standardInput = input[0];
        settings.beforeReportingAgain = c.fail;
        std::vector<std::string> args = JobArgs("handed over", "");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        EXPECT_EQ(PelloraBackendMain(static_cast<int>(args.size()), argv.data(), settings), CUPS_BACKEND_OK);
        close(input[0]);
        EXPECT_EQ(daemon.packetsOfType(kPacketTypePrintRequest).size(), 1u);
        const auto dones = daemon.packetsOfType(kPacketTypePrintSpoolDone);
        ASSERT_EQ(dones.size(), 1u);
        const std::string name = OnlySpoolFile();
        EXPECT_EQ(Text(dones[0], 8336, 128), name);
        EXPECT_TRUE(ReadFile(kSpool + "/" + name) == bytes);
        for (const auto& entry : SpoolEntries())
            std::filesystem::remove(kSpool + "/" + entry);
    }
}
