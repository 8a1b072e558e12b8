// Managed queues through the real pellorad: a client's download-driver request, the
// server's install and remove pushes, and the print results that reinstall or remove a
// queue; the queues land in a private cupsd whose backend is the built pelloracbe, and
// the clients hear of them through pushes 16 and 17.
#include "tests/support/printroad/PrintRoadFixture.h"
#include "tests/support/testutil/LockedFiles.h"
#include "tests/support/testutil/Programs.h"

#include "tests/daemon/DriverArchives.h"
#include "Common/PacketText.h"
#include "Platform/UniqueFd.h"
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/tqpserver/DriverHandlers.h"
#include "tests/support/tqpserver/ServerPushHandlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace e2e {
namespace {

using testutil::kBackendProgram;

using tqpserver::InstallArrival;
using tqpserver::InstallScript;

const std::string kOtherQueue = "0F3E2D1C-5B6A-4789-8C7D-6E5F4A3B2C1D";
constexpr uint32_t kSession = 7;

// A listening client that reads the daemon's pushes.
class Listener {
public:
    explicit Listener(uint32_t session) : client_(testsupport::RawClient::Connect())
    {
        EXPECT_EQ(client_.listen(session), std::optional<int32_t>(0));
    }

    // The next push of `type`, skipping others.
    template <typename Record>
    std::optional<Record> next(uint32_t type)
    {
        for (;;) {
            const auto packet = client_.readPacket(60s);
            if (!packet)
                return std::nullopt;
            const auto* header = reinterpret_cast<const PacketHeader*>(packet->data());
            if (header->fType != type)
                continue;
            EXPECT_EQ(packet->size(), sizeof(Record));
            Record record {};
            std::memcpy(&record, packet->data(), std::min(packet->size(), sizeof(Record)));
            return record;
        }
    }

private:
    testsupport::RawClient client_;
};

class QueueInstallation : public PrintRoadTest {
protected:
    void SetUp() override
    {
        PrintRoadTest::SetUp();
        testsupport::CupsdOptions options;
        // Mode 0700: CUPS runs the backend as root, as it must to reach the daemon.
        options.extraBackends.push_back({"pelloracbe", kBackendProgram, 0700});
        cupsd = std::make_unique<testsupport::PrivateCupsd>(options);
        // The daemon started later inherits it, and lpadmin with it.
        cupsd->exportServer();
        startServer();
        const std::string ppd = ReadFile(cupsd->testPpd());
        InstallScript script;
        script.model = L"Pellora Test Printer";
        script.driverId = kDriver;
        script.configData.assign(ppd.begin(), ppd.end());
        server->setAnswer(tqpserver::kCmdPrinterInstall, script);
    }

    // A type-15 request on `client`; its reply.
    static std::optional<int32_t> downloadDriver(testsupport::RawClient& client, const std::string& queue,
                                                 const std::string& name = "Floor 2 Colour")
    {
        auto request = testsupport::MakeRequest<PacketDownloadDriver>(kPacketTypeDownloadDriver, 15);
        CopyPacketText(request.fQueueID, queue);
        CopyPacketText(request.fPrinterName, name);
        return client.call(testsupport::BytesOf(request), 30s);
    }

    bool queueExists(const std::string& name) const { return cupsd->run({"lpstat", "-v", name}).status == 0; }

    // The commands 8 and 9 that reached the server, in order.
    std::vector<int> installCommands() const
    {
        std::vector<int> commands;
        for (const tqpserver::Arrival& arrival : server->arrivals())
            if (arrival.command == tqpserver::kCmdPrinterInstall || arrival.command == tqpserver::kCmdPrinterInstallResult)
                commands.push_back(arrival.command);
        return commands;
    }

    void answerPrintRequests(short result)
    {
        tqpserver::PrintRequestAnswer answer;
        answer.result = result;
        server->setAnswer(tqpserver::kCmdPrintRequest, answer);
    }

    // Installs kQueue as Floor_2_Colour and waits until the listener heard of it.
    void installFloorTwo(Listener& listener)
    {
        auto command = testsupport::RawClient::Connect();
        ASSERT_EQ(downloadDriver(command, kQueue), std::optional<int32_t>(0));
        const auto installed =
            listener.next<PacketShoutDidInstallPrinterDriver>(kPacketTypeShoutDidInstallPrinterDriver);
        ASSERT_TRUE(installed);
        ASSERT_EQ(installed->fStatus, 0);
    }

    std::unique_ptr<testsupport::PrivateCupsd> cupsd;
};

TEST_F(QueueInstallation, DownloadDriverMakesTheQueueThatPrintsThroughTheDaemon)
{
    startDaemon();
    Listener listener(0);
    auto command = testsupport::RawClient::Connect();
    ASSERT_EQ(downloadDriver(command, kQueue), std::optional<int32_t>(0));
    const auto installed = listener.next<PacketShoutDidInstallPrinterDriver>(kPacketTypeShoutDidInstallPrinterDriver);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->fStatus, 0);
    EXPECT_EQ(PacketTextValue(installed->fQueueID), kQueue);
    EXPECT_EQ(PacketTextValue(installed->fPrinterName), "Floor_2_Colour");
    EXPECT_EQ(PacketTextValue(installed->fPPDPath), "/var/pellora/ppd/" + kQueue);
    EXPECT_EQ(PacketTextValue(installed->fDriverID), kDriver);
    EXPECT_EQ(PacketTextValue(installed->fModel), "Pellora Test Printer");

    const auto device = cupsd->run({"lpstat", "-v", "Floor_2_Colour"});
    EXPECT_NE(device.output.find("pelloracbe://0.0.0.0/0/" + kQueue + "/" + kDriver), std::string::npos)
        << device.output;
    const auto request = server->waitFor<InstallArrival>(tqpserver::kCmdPrinterInstall);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->printerName, L"Floor 2 Colour");

    const std::string file = cupsd->folder() + "/document.txt";
    WriteFile(file, "printed on the installed queue\n");
    cupsd->submit("Floor_2_Colour", file, {}, "Installed road");
    const auto print = server->waitFor<tqpserver::PrintRequestArrival>(tqpserver::kCmdPrintRequest, 0, 60s);
    ASSERT_TRUE(print) << cupsd->errorLog();
    EXPECT_EQ(print->request.queueId, kQueue);
    EXPECT_EQ(print->request.driverId, kDriver);
    EXPECT_EQ(print->request.documentName, L"Installed road");
}

TEST_F(QueueInstallation, InstallationsRunOneAfterTheOther)
{
    startDaemon();
    Listener listener(0);
    auto command = testsupport::RawClient::Connect();
    ASSERT_EQ(downloadDriver(command, kQueue), std::optional<int32_t>(0));
    ASSERT_EQ(downloadDriver(command, kOtherQueue, "Second"), std::optional<int32_t>(0));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(listener.next<PacketShoutDidInstallPrinterDriver>(kPacketTypeShoutDidInstallPrinterDriver));
    EXPECT_TRUE(WaitUntil([&] { return installCommands().size() == 4; }, 10s));
    EXPECT_EQ(installCommands(), (std::vector<int>{8, 9, 8, 9}));
}

TEST_F(QueueInstallation, PrintResultsReinstallOrRemoveTheQueue)
{
    startDaemon();
    Listener listener(0);
    Listener other(kSession);
    installFloorTwo(listener);
    ASSERT_TRUE(other.next<PacketShoutDidInstallPrinterDriver>(kPacketTypeShoutDidInstallPrinterDriver));
    auto installs = [&] { return ArrivalsOf<InstallArrival>(*server, tqpserver::kCmdPrinterInstall).size(); };

    // 1: the job is dropped and the queue installed anew at once.
    answerPrintRequests(trans::PRINT_RES_WRONG_DRIVER_HARD);
    EXPECT_EQ(BackendClient().printRequest(NewJob("hard")), std::optional<int32_t>(1));
    ASSERT_TRUE(listener.next<PacketShoutDidInstallPrinterDriver>(kPacketTypeShoutDidInstallPrinterDriver));
    EXPECT_TRUE(WaitUntil([&] { return installs() >= 2u; }, 10s));
    EXPECT_EQ(installs(), 2u);
    const auto again = server->waitFor<InstallArrival>(tqpserver::kCmdPrinterInstall, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->printerName, L"Floor 2 Colour");

    // 2: spooled, and reinstalled once the job is held; once, and only for the job
    // whose print request asked for it, whichever connection reports the job.
    answerPrintRequests(trans::PRINT_RES_WRONG_DRIVER_SOFT);
    BackendClient soft;
    const Job softJob = NewJob("soft");
    soft.submit(softJob);
    ASSERT_TRUE(listener.next<PacketShoutDidInstallPrinterDriver>(kPacketTypeShoutDidInstallPrinterDriver));
    EXPECT_TRUE(WaitUntil([&] { return installs() >= 3u; }, 10s));
    EXPECT_EQ(installs(), 3u);
    answerPrintRequests(trans::PRINT_RES_OK);
    const Job elsewhere = NewJob("elsewhere");
    EXPECT_EQ(soft.printRequest(elsewhere), std::optional<int32_t>(0));
    EXPECT_EQ(BackendClient().spoolDone(elsewhere), std::optional<int32_t>(0));
    EXPECT_EQ(soft.spoolDone(elsewhere), std::optional<int32_t>(0));
    EXPECT_EQ(BackendClient().spoolDone(softJob), std::optional<int32_t>(0));
    // Installations run in order: one asked for now comes after any the spool done made.
    auto command = testsupport::RawClient::Connect();
    ASSERT_EQ(downloadDriver(command, kOtherQueue, "Marker"), std::optional<int32_t>(0));
    const auto marker = listener.next<PacketShoutDidInstallPrinterDriver>(kPacketTypeShoutDidInstallPrinterDriver);
    ASSERT_TRUE(marker);
    EXPECT_EQ(PacketTextValue(marker->fQueueID), kOtherQueue);
    EXPECT_TRUE(WaitUntil([&] { return installs() >= 4u; }, 10s));
    EXPECT_EQ(installs(), 4u);

    // 7: the queue goes, and every listening client hears it.
    answerPrintRequests(trans::PRINT_RES_NO_PRINTER_ERASE_QUEUE);
    EXPECT_EQ(BackendClient().printRequest(NewJob("erase")), std::optional<int32_t>(1));
    for (Listener* l : {&listener, &other}) {
        const auto removed = l->next<PacketShoutDidUninstallPrinterDriver>(kPacketTypeShoutDidUninstallPrinterDriver);
        ASSERT_TRUE(removed);
        EXPECT_EQ(PacketTextValue(removed->fPrinterName), "Floor_2_Colour");
    }
    EXPECT_FALSE(queueExists("Floor_2_Colour"));
}

// The reinstall a print request asked for goes with the job, not with the connection
// that asked: the daemon is killed while the backend still writes the job, the backend
// reports the job to the restarted daemon on a new connection, and the queue is
// reinstalled all the same, once.
TEST_F(QueueInstallation, AReinstallAskedForSurvivesARestartBeforeSpoolDone)
{
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
    {
        Listener listener(0);
        installFloorTwo(listener);
    }
    auto installs = [&] { return ArrivalsOf<InstallArrival>(*server, tqpserver::kCmdPrinterInstall).size(); };
    ASSERT_TRUE(WaitUntil([&] { return installs() >= 1u; }, 10s));

    answerPrintRequests(trans::PRINT_RES_WRONG_DRIVER_SOFT);
    const Job job = NewJob("soft across a restart");
    ASSERT_EQ(BackendClient().printRequest(job), std::optional<int32_t>(0));
    const std::string partial = kSpoolFolder + "/." + job.spoolName;
    const platform::UniqueFd backend = testutil::WriteFileStillBeingWritten(partial, job.bytes.substr(0, 100));
    ASSERT_TRUE(backend);
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->waitForExit(10s));
    daemon.reset();

    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
    Listener listener(0);
    std::filesystem::rename(partial, kSpoolFolder + "/" + job.spoolName);
    EXPECT_EQ(BackendClient().spoolDone(job), std::optional<int32_t>(0));
    const auto reinstalled = listener.next<PacketShoutDidInstallPrinterDriver>(kPacketTypeShoutDidInstallPrinterDriver);
    ASSERT_TRUE(reinstalled);
    EXPECT_EQ(PacketTextValue(reinstalled->fQueueID), kQueue);
    EXPECT_TRUE(WaitUntil([&] { return installs() >= 2u; }, 10s));

    // The report sent again reinstalls nothing: installations run in order, so one
    // asked for now comes after any the report made.
    EXPECT_EQ(BackendClient().spoolDone(job), std::optional<int32_t>(0));
    auto command = testsupport::RawClient::Connect();
    ASSERT_EQ(downloadDriver(command, kOtherQueue, "Marker"), std::optional<int32_t>(0));
    const auto marker = listener.next<PacketShoutDidInstallPrinterDriver>(kPacketTypeShoutDidInstallPrinterDriver);
    ASSERT_TRUE(marker);
    EXPECT_EQ(PacketTextValue(marker->fQueueID), kOtherQueue);
    EXPECT_TRUE(WaitUntil([&] { return installs() >= 3u; }, 10s));
    EXPECT_EQ(installs(), 3u);
    // The job is held under its ticket, its flag used up.
    EXPECT_EQ(Value(Value(job.spoolName)), job.spoolName);
    EXPECT_EQ(Value(job.spoolName + ".reinstallAfterSpool"), "");
}

TEST_F(QueueInstallation, ServerPushesInstallAndRemoveOnlyFromTheServer)
{
    const std::string queue = "7c1d5e2a-9b44-4f0e-a3d2-1e5f6a7b8c90";
    startDaemon();
    Listener listener(0);

    {
        SourceAddressRelay relay("127.0.0.2", kListenerPort);
        server->setWorkstation("127.0.0.1", relay.port());
        tqpserver::pushQueueInstall(*server, queue);
        EXPECT_TRUE(daemon->waitForLog("Dropping push 18 from 127.0.0.2: not the configured server."));
        server->setWorkstation("127.0.0.1", kListenerPort);
    }

    tqpserver::pushQueueInstall(*server, queue);
    const auto installed = listener.next<PacketShoutDidInstallPrinterDriver>(kPacketTypeShoutDidInstallPrinterDriver);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->fStatus, 0);
    const auto requests = ArrivalsOf<InstallArrival>(*server, tqpserver::kCmdPrinterInstall);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].queueId, queue);
    EXPECT_EQ(requests[0].printerName, L"");
    EXPECT_TRUE(queueExists("Floor_2_Colour"));
    EXPECT_EQ(Value("Name_" + queue), "Floor 2 Colour");

    // The server sends the id upper-cased.
    tqpserver::pushQueueRemove(*server, queue);
    const auto removed = listener.next<PacketShoutDidUninstallPrinterDriver>(kPacketTypeShoutDidUninstallPrinterDriver);
    ASSERT_TRUE(removed);
    EXPECT_EQ(PacketTextValue(removed->fPrinterName), "Floor_2_Colour");
    EXPECT_FALSE(queueExists("Floor_2_Colour"));
}

// Requests of one client that keep coming while an installation runs: the same queue
// for the same requester waits once, and no uid has more than 8 waiting; the others are
// refused at once. Another uid still queues its own.
TEST_F(QueueInstallation, WaitingInstallationsAreBoundedPerUser)
{
    startDaemon();
    // The first installation stays in its conversation until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    const tqpserver::TestServer::Handler install = server->handler(tqpserver::kCmdPrinterInstall);
    server->setHandler(tqpserver::kCmdPrinterInstall,
                       [install, released, &entered](tqpserver::TestServer& s, trans::CTQPCommClass& c,
                                                     tqpserver::Arrival& a) {
                           entered = true;
                           released.wait();
                           install(s, c, a);
                       });
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void now()
        {
            if (!done)
                promise.set_value();
            done = true;
        }
        ~Release() { now(); }
    } gate{release};

    Listener listener(0);
    auto command = testsupport::RawClient::Connect();
    ASSERT_EQ(downloadDriver(command, kQueue), std::optional<int32_t>(0));
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, 30s));

    // Asked twice, waiting once.
    const auto idOf = [](int n) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
        return std::string(id);
    };
    ASSERT_EQ(downloadDriver(command, idOf(0)), std::optional<int32_t>(0));
    ASSERT_EQ(downloadDriver(command, idOf(0)), std::optional<int32_t>(0));
    std::size_t accepted = 0;
    std::size_t refused = 0;
    for (int n = 1; n <= 10000; ++n) {
        const auto reply = downloadDriver(command, idOf(n));
        ASSERT_TRUE(reply) << n;
        (*reply == 0 ? accepted : refused) += 1;
    }
    EXPECT_EQ(accepted, 7u);
    EXPECT_EQ(refused, 9993u);
    EXPECT_TRUE(daemon->waitForLog("would make more than 8 installations of its user wait.", 30s, 9993));
    // The bound is the uid's: another user's request is queued.
    testsupport::ConnectionAs nobody(testsupport::NobodyIdentity());
    EXPECT_EQ(downloadDriver(nobody.client(), kOtherQueue, "Other"), std::optional<int32_t>(0));

    gate.now();
    const auto asked = [&] {
        std::vector<std::string> ids;
        for (const InstallArrival& arrival : ArrivalsOf<InstallArrival>(*server, tqpserver::kCmdPrinterInstall))
            ids.push_back(arrival.queueId);
        return ids;
    };
    // The other user's came last; once it has started, none of root's waits.
    ASSERT_TRUE(WaitUntil([&] { return asked().size() >= 10; }, 120s)) << asked().size();
    // Installations run in order: nothing else was queued before the marker.
    ASSERT_EQ(downloadDriver(command, idOf(20000), "Marker"), std::optional<int32_t>(0));
    for (;;) {
        const auto installed =
            listener.next<PacketShoutDidInstallPrinterDriver>(kPacketTypeShoutDidInstallPrinterDriver);
        ASSERT_TRUE(installed);
        if (PacketTextValue(installed->fQueueID) == idOf(20000))
            break;
    }
    std::vector<std::string> expected{kQueue};
    for (int n = 0; n <= 7; ++n)
        expected.push_back(idOf(n));
    expected.push_back(kOtherQueue);
    expected.push_back(idOf(20000));
    EXPECT_EQ(asked(), expected);
}

} // namespace
} // namespace e2e
