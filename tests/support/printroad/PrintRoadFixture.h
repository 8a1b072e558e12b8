// The print road inside the sandbox: the real pellorad, the test TQP server as the
// print-management server on 127.0.0.1:5000 (pushing to the daemon's listener on
// 5001), a raw printer, the backend's two requests sent as raw packets, and the
// daemon's print-log database read back with SQLite.
#pragma once

#include "Common/Configuration.h"
#include "Common/PacketText.h"
#include "Common/SystemInfo.h"
#include "Common/LocalPackets.h"
#include "Platform/FdIo.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/daemon/RawClient.h"
#include "tests/support/printers/RawReceiver.h"
#include "tests/support/printers/TcpListener.h"
#include "tests/support/tqpserver/HandoverHandlers.h"
#include "tests/support/tqpserver/PrintHandlers.h"
#include "tests/support/tqpserver/PrintLogHandlers.h"
#include "tests/support/tqpserver/ReleaseHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/Polling.h"
#include "tests/support/testutil/PrintLogRows.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

inline constexpr const char* kServerAddress = "127.0.0.1";
inline constexpr uint16_t kServerPort = 5000;
inline constexpr uint16_t kListenerPort = 5001;
inline constexpr uint16_t kPrinterPort = 9100;
inline const std::string kQueue = "42D062F7-443E-11E2-8E0B-000C2958810F";
inline const std::string kDriver = "9E4CC9A4-443D-11E2-8E0B-000C2958810F";
inline const std::string kSpoolFolder = "/var/spool/pellora";
inline const std::string kPrintLogDatabase = "/var/pellora/pellora.db";

using testutil::WaitUntil;

using testutil::ReadFile;
using testutil::WriteFile;

using testutil::IsSpoolName;

inline bool SpoolFileExists(const std::string& name)
{
    return std::filesystem::exists(kSpoolFolder + "/" + name);
}

// The files of the spool folder, hidden ones included.
inline std::vector<std::string> SpoolEntries()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(kSpoolFolder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Bytes no other job of the test has: a label, then `size` bytes of a pattern.
inline std::string JobBytes(const std::string& label, std::size_t size = 20000)
{
    std::string bytes = "%%job " + label + "\n";
    bytes.reserve(bytes.size() + size);
    for (std::size_t i = 0; i < size; ++i)
        bytes.push_back(static_cast<char>('A' + (i * 7 + label.size()) % 26));
    return bytes;
}

inline std::string Value(const std::string& key)
{
    return PelloraGetValueForKey(key.c_str());
}

inline void SetValue(const std::string& key, const std::string& value)
{
    PelloraWriteKeyValue(key.c_str(), value.c_str());
}

// The printer the daemon prints a queue's jobs to when the server is silent.
inline void SetQueuePrinter(const std::string& queue, const std::string& address, uint16_t port)
{
    SetValue("Ip_" + queue, address);
    SetValue("Port_" + queue, std::to_string(port));
}

// One job as the backend announces it.
struct Job {
    std::string spoolName = "Pellora-" + UUIDCreate();
    std::string bytes;
    std::wstring document = L"Quarterly report";
    std::wstring user = L"alice";
    std::string queue = kQueue;
    std::string driver = kDriver;
};

// A job whose document name is `label` (the test finds its ticket by it).
inline Job NewJob(const std::string& label, std::size_t size = 20000)
{
    Job job;
    job.bytes = JobBytes(label, size);
    job.document = std::wstring(label.begin(), label.end());
    return job;
}

// The backend's side of the local socket: print request and spool done on one command
// connection (as root, like the backend under CUPS).
class BackendClient {
public:
    BackendClient() : client_(testsupport::RawClient::Connect()) {}

    std::optional<int32_t> printRequest(const Job& job)
    {
        const uint32_t id = sendPrintRequest(job);
        return id != 0 ? client_.readReply(id, 30s) : std::nullopt;
    }

    // Sends the print request without waiting for its reply; its id (0: not sent).
    uint32_t sendPrintRequest(const Job& job)
    {
        auto request = testsupport::MakeRequest<PacketPrintRequest>(kPacketTypePrintRequest, ++id_);
        CopyPacketText(request.fSpoolFileName, job.spoolName);
        CopyPacketWideText(request.fDocumentName, job.document);
        CopyPacketText(request.fQueueID, job.queue);
        CopyPacketText(request.fDriverID, job.driver);
        CopyPacketWideText(request.fUsername, job.user);
        return client_.send(testsupport::BytesOf(request)) ? id_ : 0;
    }

    std::optional<int32_t> readReply(uint32_t id, std::chrono::milliseconds timeout)
    {
        return client_.readReply(id, timeout);
    }
    // Bytes of replies received and not read yet.
    std::size_t queuedBytes() const { return client_.queuedBytes(); }

    // Writes the spool file, then reports it.
    std::optional<int32_t> spoolDone(const Job& job)
    {
        WriteFile(kSpoolFolder + "/" + job.spoolName, job.bytes);
        auto done = testsupport::MakeRequest<PacketPrintSpoolDone>(kPacketTypePrintSpoolDone, ++id_);
        CopyPacketText(done.fQueueID, job.queue);
        CopyPacketWideText(done.fUsername, job.user);
        CopyPacketWideText(done.fDocumentName, job.document);
        CopyPacketText(done.fSpoolFileName, job.spoolName);
        CopyPacketText(done.fDriverID, job.driver);
        done.fJobSize = static_cast<uint32_t>(job.bytes.size());
        done.fPages = 3;
        done.fCopies = 1;
        done.fPaper = 9;
        done.fDuplex = 2;
        done.fColor = 1;
        return client_.call(testsupport::BytesOf(done), 30s);
    }

    // Both, as the backend does: spool done only when the print request said go (0).
    void submit(const Job& job)
    {
        ASSERT_EQ(printRequest(job), std::optional<int32_t>(0));
        ASSERT_EQ(spoolDone(job), std::optional<int32_t>(0));
    }

private:
    testsupport::RawClient client_;
    uint32_t id_ = 0;
};

using testutil::PrintLogRow;

// Every row of the print log; none while the database or its table does not exist.
inline std::vector<PrintLogRow> PrintLogRows()
{
    return testutil::PrintLogRowsOf(kPrintLogDatabase);
}

inline std::optional<PrintLogRow> PrintLogRowOfTicket(const std::string& ticket)
{
    for (const PrintLogRow& row : PrintLogRows()) {
        if (row.ticketId == ticket)
            return row;
    }
    return std::nullopt;
}

// The values the server read for `command`, in arrival order.
template <typename T>
std::vector<T> ArrivalsOf(const tqpserver::TestServer& server, int command)
{
    std::vector<T> values;
    for (const tqpserver::Arrival& arrival : server.arrivals()) {
        if (arrival.command != command)
            continue;
        if (const T* value = std::any_cast<T>(&arrival.value))
            values.push_back(*value);
    }
    return values;
}

// Whether something accepts TCP connections at 127.0.0.1:port (the probe connection
// closes at once without sending anything).
inline bool Accepts(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// A TCP connection from `source` to 127.0.0.1:`port` (with SOCK_NONBLOCK in
// `socketFlags`: under way); none when it cannot be made.
inline platform::UniqueFd ConnectFrom(const std::string& source, uint16_t port, int socketFlags = 0)
{
    platform::UniqueFd out(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, 0));
    sockaddr_in from {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (!out || bind(out.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        (connect(out.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS))
        return {};
    return out;
}

// Forwards the TCP connections it accepts on 127.0.0.1 to a target, opening each
// outgoing connection from `source`: the target sees them come from that address.
// Connections are served one after the other.
class SourceAddressRelay {
public:
    SourceAddressRelay(std::string source, uint16_t targetPort)
        : source_(std::move(source)), targetPort_(targetPort),
          listener_(testsupport::ListenTcp("127.0.0.1", 0)), thread_([this] { run(); })
    {
    }
    ~SourceAddressRelay()
    {
        stopping_ = true;
        wake_.wake();
        thread_.join();
    }
    SourceAddressRelay(const SourceAddressRelay&) = delete;
    SourceAddressRelay& operator=(const SourceAddressRelay&) = delete;

    uint16_t port() const { return listener_.port; }

private:
    // Copies both ways until both sides have finished sending.
    void pump(int a, int b)
    {
        bool open[2] = {true, true};
        const int ends[2] = {a, b};
        char buffer[16384];
        while ((open[0] || open[1]) && !stopping_) {
            pollfd fds[3] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}, {wake_.readFd(), POLLIN, 0}};
            if (poll(fds, 3, 30000) <= 0)
                return;
            for (int side = 0; side < 2; ++side) {
                if (!open[side] || fds[side].revents == 0)
                    continue;
                const ssize_t got = read(ends[side], buffer, sizeof buffer);
                if (got <= 0) {
                    open[side] = false;
                    shutdown(ends[1 - side], SHUT_WR);
                    continue;
                }
                if (platform::WriteAll(ends[1 - side], buffer, static_cast<std::size_t>(got)) != 0)
                    return;
            }
        }
    }

    void run()
    {
        while (!stopping_) {
            pollfd fds[2] = {{listener_.fd.get(), POLLIN, 0}, {wake_.readFd(), POLLIN, 0}};
            if (poll(fds, 2, -1) <= 0 || stopping_)
                continue;
            platform::UniqueFd in(accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!in)
                continue;
            platform::UniqueFd out = ConnectFrom(source_, targetPort_);
            if (out)
                pump(in.get(), out.get());
        }
    }

    std::string source_;
    uint16_t targetPort_;
    testsupport::TcpListener listener_;
    testsupport::WakePipe wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The daemon, the test server and a raw printer in one sandbox; the managed queue
// kQueue prints offline to that printer.
class PrintRoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PelloraWriteConfiguration(kServerAddress, kServerPort, kListenerPort, 8089);
        printer = std::make_unique<testsupport::RawReceiver>("127.0.0.1", kPrinterPort);
        SetQueuePrinter(kQueue, "127.0.0.1", kPrinterPort);
    }

    // The daemon shuts down on its own; in sanitizer builds its leak check runs then.
    void TearDown() override
    {
        if (!daemon)
            return;
        EXPECT_TRUE(daemon->stop());
        EXPECT_TRUE(daemon->sanitizerClean());
        if (HasFailure())
            std::cerr << "---- pellorad log ----\n" << daemon->log() << "----\n";
    }

    void startServer()
    {
        server = std::make_unique<tqpserver::TestServer>(kServerAddress, kServerPort);
        server->setWorkstation("127.0.0.1", kListenerPort);
        server->start();
    }

    // Starts pellorad (logging everything) with extra "NAME=value" environment and
    // waits until its socket and its listener port take connections.
    void startDaemon(std::vector<std::string> environment = {})
    {
        testsupport::DaemonOptions options;
        options.arguments = {"7"};
        options.environment = std::move(environment);
        daemon = std::make_unique<testsupport::DaemonProcess>(options);
        ASSERT_TRUE(daemon->waitForSocket());
        ASSERT_TRUE(WaitUntil([] { return Accepts(kListenerPort); }, 10s)) << "the listener port stays closed";
    }

    // The server's liveness check carrying `text`, answered by the daemon.
    void expectHeartbeatAnswered(const std::string& text)
    {
        using Answer = tqpserver::HeartbeatAnswerArrival;
        const size_t seen = ArrivalsOf<Answer>(*server, tqpserver::kCmdHeartbeatAnswer).size();
        ASSERT_EQ(tqpserver::pushHeartbeatRequest(*server, text), 0);
        const auto answer = server->waitFor<Answer>(tqpserver::kCmdHeartbeatAnswer, seen, 20s);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->text, text);
    }

    // Waits until the daemon has handled every push sent before: a liveness check is
    // answered to the server (so every push sent earlier has been taken), the log the
    // test reads has caught up with that check's end (so it holds the beginning of every
    // push before), then every push that began has also finished (pushes run side by
    // side on the listener's workers).
    void settlePushes()
    {
        static std::atomic<int> serial{0};
        const std::size_t from = daemon->logSize();
        expectHeartbeatAnswered("settle-" + std::to_string(++serial));
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_TRUE(daemon->waitForLog("Server push done (43).", 60s, 1, from)) << "the liveness check never ended";
        const auto allDone = [this] {
            return daemon->countInLog("Server push begins") == daemon->countInLog("Server push done");
        };
        ASSERT_TRUE(WaitUntil(allDone, 60s)) << "a push never finished";
    }

    // The ticket the server gave the job's print request. The server records a request
    // once it has answered it, so the daemon may have the answer first: wait for it.
    std::string ticketOf(const Job& job) const
    {
        std::string ticket;
        WaitUntil([&] {
            for (const auto& request :
                 ArrivalsOf<tqpserver::PrintRequestArrival>(*server, tqpserver::kCmdPrintRequest)) {
                if (request.request.documentName == job.document)
                    ticket = request.ticketId;
            }
            return !ticket.empty();
        }, 10s);
        return ticket;
    }

    // Orders the job printed on the test printer.
    tqpserver::PushOutcome release(const std::string& ticket, uint16_t printerPort = kPrinterPort)
    {
        tqpserver::PrintCommenceOrder order;
        order.queueId = kQueue;
        order.printerAddress = "127.0.0.1";
        order.printerPort = printerPort;
        order.ticketId = ticket;
        order.userName = L"alice";
        order.documentName = L"Released";
        return tqpserver::pushPrintCommence(*server, order);
    }

    std::unique_ptr<testsupport::RawReceiver> printer;
    std::unique_ptr<tqpserver::TestServer> server;
    std::unique_ptr<testsupport::DaemonProcess> daemon;
};

} // namespace e2e
