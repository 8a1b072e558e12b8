// Other hosts cannot keep the server's pushes waiting, with the real pellorad: while
// many peers trickle bytes into their batches the server's liveness check (43), print
// order (3) and delete order (12) are answered; and a large hand-over from another host,
// which takes long but keeps coming, completes.
#include "tests/support/printroad/HandOverPeer.h"
#include "tests/support/printroad/PrintRoadFixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace e2e {
namespace {

using PushIsolation = PrintRoadTest;

// Connections to the listener from the given source addresses, each sending the next
// byte of a batch that would be long (a count, a size of 1000, a checksum, then the
// records) every half second, and connecting again once the daemon closed it.
class TricklingPeers {
public:
    explicit TricklingPeers(std::vector<std::string> sources) : sources_(std::move(sources))
    {
        batch_ = {2, 0xE8, 0x03, 0, 0, 0, 0, 0, 0};  // 2 records, 1000 bytes, checksum 0
        batch_.resize(batch_.size() + 1000, 'x');
        peers_.resize(sources_.size());
        thread_ = std::thread([this] { run(); });
    }
    ~TricklingPeers()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    TricklingPeers(const TricklingPeers&) = delete;
    TricklingPeers& operator=(const TricklingPeers&) = delete;

    // Waits until every peer has had `rounds` turns (each is connected and trickling).
    bool waitForRounds(int rounds)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return rounds_ >= rounds; });
    }
    int reconnects() const { return reconnects_.load(); }

private:
    struct Peer {
        platform::UniqueFd fd;
        std::size_t sent = 0;
    };

    // One byte more, or a new connection when the daemon closed this one.
    void trickle(Peer& peer, const std::string& source)
    {
        char probe;
        if (peer.fd && recv(peer.fd.get(), &probe, 1, MSG_DONTWAIT) == 0)
            peer.fd.reset();
        if (!peer.fd) {
            peer.fd = ConnectFrom(source, kListenerPort, SOCK_NONBLOCK);
            peer.sent = 0;
            ++reconnects_;
            return;
        }
        const ssize_t sent = send(peer.fd.get(), &batch_[peer.sent % batch_.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == 1)
            ++peer.sent;
        else if (errno != EAGAIN && errno != ENOTCONN)
            peer.fd.reset();
    }

    void run()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            for (std::size_t i = 0; i < peers_.size(); ++i)
                trickle(peers_[i], sources_[i]);
            lock.lock();
            ++rounds_;
            changed_.notify_all();
            // The pace of the trickle, not a wait for something.
            changed_.wait_for(lock, 500ms, [this] { return stopping_; });
        }
    }

    std::vector<std::string> sources_;
    std::vector<uint8_t> batch_;
    std::vector<Peer> peers_;
    std::atomic<int> reconnects_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int rounds_ = 0;
    std::thread thread_;
};

TEST_F(PushIsolation, ServersPushesAreAnsweredWhileManyPeersTrickle)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
    const Job printed = NewJob("released");
    const Job deleted = NewJob("deleted");
    BackendClient backend;
    backend.submit(printed);
    backend.submit(deleted);

    // 80 peers on one host, and two each on 20 more hosts: more than the workers that
    // serve hosts other than the server.
    std::vector<std::string> sources(80, "127.0.0.2");
    for (int host = 1; host <= 20; ++host)
        sources.insert(sources.end(), 2, "127.0.1." + std::to_string(host));
    TricklingPeers peers(sources);
    ASSERT_TRUE(peers.waitForRounds(3));

    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    using Answer = tqpserver::HeartbeatAnswerArrival;
    ASSERT_EQ(tqpserver::pushHeartbeatRequest(*server, "still there?"), 0);
    const auto answer = server->waitFor<Answer>(tqpserver::kCmdHeartbeatAnswer, 0, 30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "still there?");
    const double heartbeat = seconds();
    EXPECT_EQ(release(ticketOf(printed)).answer, 7);
    const double release = seconds();
    EXPECT_EQ(tqpserver::pushDeleteJob(*server, ticketOf(deleted), CFollowPrintData{}).answer, 1);
    const double deletion = seconds();
    // For the record only: how long the answers took.
    std::printf("answered after %.3f s (43), %.3f s (3), %.3f s (12); %d connections of other peers\n", heartbeat,
                release, deletion, peers.reconnects());
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    EXPECT_TRUE(printer->received()[0] == printed.bytes);
    EXPECT_FALSE(SpoolFileExists(deleted.spoolName));
    EXPECT_GT(daemon->countInLog("Dropping a push connection from 127.0.0.2: it has 2 open."), 0u);
}

TEST_F(PushIsolation, LargeHandOverFromAnotherHostCompletes)
{
#if PELLORA_SANITIZE
    // Under the sanitizers every byte costs: the optimised build sends the 200 MiB.
    constexpr uint32_t kSize = 16u << 20;
#else
    constexpr uint32_t kSize = 200u << 20;
#endif
    startServer();
    startDaemon();
    HandOverPeer peer("127.0.0.2", kListenerPort, "ticket-large", kSize);
    ASSERT_EQ(peer.accepted(), std::optional<int>(1));
    ASSERT_TRUE(peer.sendFile(kSize, kSize));
    EXPECT_EQ(peer.transferAnswer(), std::optional<int>(trans::kTransferReceived));
    EXPECT_EQ(peer.result(), std::optional<int>(1));
    settlePushes();
    const std::string spoolName = Value("ticket-large");
    ASSERT_TRUE(IsSpoolName(spoolName)) << spoolName;
    std::ifstream stored(kSpoolFolder + "/" + spoolName, std::ios::binary);
    std::vector<char> piece(1u << 20);
    uint64_t offset = 0;
    while (stored.read(piece.data(), static_cast<std::streamsize>(piece.size())) || stored.gcount() > 0) {
        const auto got = static_cast<std::size_t>(stored.gcount());
        for (std::size_t i = 0; i < got; ++i)
            ASSERT_EQ(piece[i], HandOverPeer::ContentByte(offset + i)) << "at byte " << offset + i;
        offset += got;
    }
    EXPECT_EQ(offset, kSize);
}

} // namespace
} // namespace e2e
