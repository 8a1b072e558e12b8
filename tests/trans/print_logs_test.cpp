// Print-log uploads (command 14): the batches on the wire, the read-back at
// the test server, uploads larger than one count can announce, and failures
// that must keep the records for a later attempt.
#include "tests/trans/OnePeer.h"

#include "tests/support/tqpserver/PrintLogHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <thread>

namespace {

using trans::CRPrintJob;
using trans::CTQPCommClass;

// The same n gives an equal job, so a test can compare what arrived with a fresh sampleJob(n). The
// n goes into names, ids, pages, size and creation time, which makes mixed-up records visible: n =
// 2 gives "printer-2", 3 pages and size 100002. The accented letter and the character beyond
// U+FFFF exercise the text encoding.
CRPrintJob sampleJob(int n)
{
    CRPrintJob job;
    job.userName = L"user\u00e9" + std::to_wstring(n);
    job.domain = L"DOMAIN";
    job.documentName = L"Doc \U0001F600 " + std::to_wstring(n);
    job.macAddress = "00:11:22:33:44:55";
    job.printerId = "printer-" + std::to_string(n);
    job.driverId = "driver";
    job.configId = "config";
    job.platformCode = 1;
    job.value9 = 1;
    job.value10 = 1;
    job.value11 = 0;
    job.value12 = 0;
    job.value13 = 9;
    job.languageCode = L"en-us";
    job.ticketId = "t" + std::to_string(n);
    job.pages = static_cast<uint16_t>(n + 1);
    job.jobSize = 100000u + static_cast<uint32_t>(n);
    job.paper = 9;
    job.duplex = 1;
    job.colour = 0;
    job.timeCreated = 1700000000u + static_cast<uint32_t>(n);
    job.timeBegan = 1700000010u;
    job.timeFinished = 1700000020u;
    job.value24 = 1;
    job.jobType = trans::EPrintJobType(2);
    job.value26 = "";
    return job;
}

// Counts by asking for index 0, 1, 2 and so on until the client refuses one, which leaves the
// queue as it is. The bound stops the loop before index 65536, which the cast would turn into 0
// and so count the same records forever; a longer queue is therefore reported as 65536.
size_t queued(CTQPCommClass& client)
{
    size_t count = 0;
    CRPrintJob* job = nullptr;
    while (count <= 0xFFFF && client.getNextPrintLog(job, static_cast<unsigned short>(count)) == 0)
        ++count;
    return count;
}

// A listening socket becomes readable once a connection waits in its backlog. The zero timeout
// makes this a look at the present state, and nothing is accepted.
bool connectionWaiting(int listening)
{
    pollfd entry{listening, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

// Accepts one connection and keeps every batch until the peer closes.
class BatchRecorder {
public:
    BatchRecorder()
        : m_listen(commtest::listenLoopback(m_port))
    {
        // Started in the body, when the members the thread uses are already constructed. The 20
        // second limit lets the thread end, and a later join return, even if no client connects.
        m_thread = std::thread([this] {
            pollfd entry{m_listen.get(), POLLIN, 0};
            if (::poll(&entry, 1, 20000) <= 0)
                return;
            transtest::Fd peer(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            for (;;) {
                std::vector<uint8_t> batch = commtest::readBatch(peer.get());
                if (batch.empty())
                    return;
                m_batches.push_back(std::move(batch));
            }
        });
    }
    // Joins only if batches() has not done so, since destroying a joinable thread would terminate
    // the program.
    ~BatchRecorder()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    uint16_t port() const { return m_port; }
    // Every batch, once the peer has closed.
    const std::vector<std::vector<uint8_t>>& batches()
    {
        // The join waits for the peer to close and makes the vector safe to read from this thread.
        // It can be done once only, so a test calls batches() a single time and keeps the
        // reference.
        m_thread.join();
        return m_batches;
    }

private:
    // Must stay above m_listen: members are initialised in declaration order, and listenLoopback
    // stores the chosen port here. Declared later, the initialiser would set it back to 0.
    uint16_t m_port = 0;
    transtest::Fd m_listen;
    std::vector<std::vector<uint8_t>> m_batches;
    std::thread m_thread;
};

TEST(PrintLogs, ThreeRecordsTravelAsFourBatches)
{
    BatchRecorder peer;
    CTQPCommClass client("127.0.0.1", peer.port());
    for (int n = 0; n < 3; ++n)
        ASSERT_EQ(client.addPrintLog(sampleJob(n)), 0);
    EXPECT_EQ(client.sendPrintLogs(), 0);
    EXPECT_EQ(queued(client), 0u);

    const auto& batches = peer.batches();
    ASSERT_EQ(batches.size(), 4u);
    const auto head = commtest::recordsOf(batches[0]);
    ASSERT_EQ(head.size(), 2u);
    // Record 0: version 3, command 14; record 1: the i16 count 3.
    EXPECT_EQ(head[0], std::vector<uint8_t>({0x00, 0x09, 0, 0, 0, 0x03, 0x00, 0x0E, 0x00}));
    // A record starts with a one-byte index and a four-byte little-endian length that includes
    // these five bytes: 5 + 2 = 7 here, and 5 + 4 = 9 for the head.
    EXPECT_EQ(head[1], std::vector<uint8_t>({0x01, 0x07, 0, 0, 0, 0x03, 0x00}));
    for (int n = 0; n < 3; ++n) {
        const auto records = commtest::recordsOf(batches[static_cast<size_t>(n) + 1]);
        ASSERT_EQ(records.size(), 1u);
        // The index does not rise from record to record, because each one travels in a batch of
        // its own after the head's records 0 and 1.
        EXPECT_EQ(records[0][0], 2) << "record index";
        trans::CTQPMessage record;
        record.copyCreateMessage(records[0].data(), static_cast<uint32_t>(records[0].size()));
        CRPrintJob job;
        trans::readPrintLogRecord(record, 3, job);
        EXPECT_EQ(job, sampleJob(n));
    }
}

TEST(PrintLogs, JobTypeTravelsAfterFieldTwentyFourAndBeforeFieldTwentySix)
{
    BatchRecorder peer;
    CTQPCommClass client("127.0.0.1", peer.port());
    CRPrintJob job = sampleJob(0);
    job.value24 = 0x77;
    job.jobType = trans::EPrintJobType(2);
    job.value26 = "ab";
    ASSERT_EQ(client.addPrintLog(job), 0);
    ASSERT_EQ(client.sendPrintLogs(), 0);
    const auto& batches = peer.batches();
    ASSERT_EQ(batches.size(), 2u);
    const auto record = commtest::recordsOf(batches[1]).at(0);
    // Six bytes cover the end of the record: one for value24, one for the job type, two for the
    // string length (2, little-endian) and two for "ab".
    const std::vector<uint8_t> tail(record.end() - 6, record.end());
    EXPECT_EQ(tail, std::vector<uint8_t>({0x77, 0x02, 0x02, 0x00, 'a', 'b'}));
}

TEST(PrintLogs, ServerReadsTheRecordsBackInOrder)
{
    tqpserver::TestServer server;
    server.start();
    CTQPCommClass client("127.0.0.1", server.port());
    for (int n = 0; n < 3; ++n)
        ASSERT_EQ(client.addPrintLog(sampleJob(n)), 0);
    ASSERT_EQ(client.sendPrintLogs(), 0);

    auto upload = server.waitFor<tqpserver::PrintLogsArrival>(tqpserver::kCmdPrintLogs);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->count, 3);
    EXPECT_EQ(upload->peer, "127.0.0.1");
    ASSERT_EQ(upload->jobs->size(), 3u);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(upload->jobs->at(static_cast<size_t>(n)), sampleJob(n));
}

TEST(PrintLogs, EmptyQueueOpensNoConnection)
{
    uint16_t port = 0;
    transtest::Fd listening = commtest::listenLoopback(port);
    CTQPCommClass client("127.0.0.1", port);
    // Nothing to send counts as success. A connect would complete in the backlog without an
    // accept, so the check below would notice it.
    EXPECT_EQ(client.sendPrintLogs(), 0);
    EXPECT_FALSE(connectionWaiting(listening.get()));
}

TEST(PrintLogs, FailedConnectKeepsEveryRecord)
{
    commtest::ClosedPort closed;
    CTQPCommClass client("127.0.0.1", closed.port());
    for (int n = 0; n < 3; ++n)
        ASSERT_EQ(client.addPrintLog(sampleJob(n)), 0);
    // The result 2 reports the failed connection, and no record may leave the queue before it has
    // been sent.
    EXPECT_EQ(client.sendPrintLogs(), 2);
    EXPECT_EQ(queued(client), 3u);
    CRPrintJob* first = nullptr;
    ASSERT_EQ(client.getNextPrintLog(first, 0), 0);
    EXPECT_EQ(*first, sampleJob(0));
    // Index 3 is one past the last of three records; 1 marks the end of the queue.
    EXPECT_EQ(client.getNextPrintLog(first, 3), 1);
}

TEST(PrintLogs, SendCutByThePeerIsAFailureAndKeepsTheUnsentRecords)
{
    // The peer takes the head batch and resets the connection; the records
    // are far more than the socket buffers hold, so sending must fail.
    uint16_t port = 0;
    transtest::Fd listening = commtest::listenLoopback(port);
    // A small fixed receive buffer (taken over by the accepted socket).
    const int small = 4096;
    ::setsockopt(listening.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::thread peer([&] {
        pollfd entry{listening.get(), POLLIN, 0};
        if (::poll(&entry, 1, 20000) <= 0)
            return;
        transtest::Fd connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        commtest::readBatch(connection.get());
        // Linger switched on with a time of 0 makes the close at the end of this lambda send a
        // reset instead of an orderly end, so the client's send fails rather than waiting on a
        // peer that stopped reading.
        const linger reset{1, 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    });
    CTQPCommClass client("127.0.0.1", port);
    constexpr size_t kRecords = 6000;
    CRPrintJob big = sampleJob(1);
    big.documentName.assign(1000, L'x'); // about 2 kB per record, 12 MB in all
    for (size_t n = 0; n < kRecords; ++n)
        ASSERT_EQ(client.addPrintLog(big), 0);
    EXPECT_EQ(client.sendPrintLogs(), 2);
    peer.join();
    const size_t left = queued(client);
    // How many records went out before the reset depends on timing and buffer sizes, so only the
    // range is checked: something is left, and no more than was queued.
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, kRecords + 1);
}

// The count on the wire has 16 bits, so one upload can announce 65535 records at most. The queue
// of 70000 has to be split into 65535 and 4465, each with its own count.
TEST(PrintLogs, SeventyThousandRecordsArriveWithCorrectCounts)
{
    tqpserver::TestServer server;
    server.start();
    CTQPCommClass client("127.0.0.1", server.port());
    constexpr int kRecords = 70000;
    CRPrintJob job = sampleJob(0);
    for (int n = 0; n < kRecords; ++n) {
        job.ticketId = "t" + std::to_string(n);
        ASSERT_EQ(client.addPrintLog(job), 0);
    }
    EXPECT_EQ(client.sendPrintLogs(), 0);
    EXPECT_EQ(queued(client), 0u);

    // The third argument picks the arrival, starting at 0, so the two uploads are fetched in the
    // order they came.
    auto first = server.waitFor<tqpserver::PrintLogsArrival>(tqpserver::kCmdPrintLogs, 0, std::chrono::seconds(60));
    auto second = server.waitFor<tqpserver::PrintLogsArrival>(tqpserver::kCmdPrintLogs, 1, std::chrono::seconds(60));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->count, 65535);
    EXPECT_EQ(second->count, kRecords - 65535);
    ASSERT_EQ(first->jobs->size(), 65535u);
    ASSERT_EQ(second->jobs->size(), static_cast<size_t>(kRecords - 65535));
    // n runs on across both parts, so the second upload must begin with "t65535". A lost, repeated
    // or reordered record at the split shows up at once, and the ASSERT stops at the first
    // mismatch.
    int n = 0;
    for (const auto* part : {first->jobs.get(), second->jobs.get()}) {
        for (const CRPrintJob& received : *part)
            ASSERT_EQ(received.ticketId, "t" + std::to_string(n++));
    }
    EXPECT_EQ(n, kRecords);
}

TEST(PrintLogs, ServerReadsAVersionOneUploadWithDefaults)
{
    tqpserver::TestServer server;
    server.start();
    // A version-1 upload: the count, then one record of fields 1-23 only.
    trans::CTrans transport("127.0.0.1", server.port());
    ASSERT_TRUE(transport.openConnection(5, trans::StatusCallback()));
    // The head names command 14 in version 1, and the count of 1 follows as record 1, in the same
    // layout as a current upload.
    transport.setMessage(trans::createSeqMessage(14, 1));
    transport.setMessage(CTQPCommClass::buildRecord(1, [](trans::CTQPMessage& r) { r.addShort(1); }));
    ASSERT_TRUE(transport.sendMessages(trans::StatusCallback()));
    trans::CTQPMessage full;
    // Writing a full record and cutting it keeps fields 1 to 23 in their normal encoding. The cut
    // removes the five header bytes in front and four at the end: one for value24, one for the job
    // type and two for the length of the empty string.
    trans::writePrintLogRecord(full, sampleJob(4));
    // Drop fields 24-26 (u8, i8 and an empty str: 4 bytes).
    std::vector<uint8_t> payload(full.getMessageBuffer() + 5, full.getMessageBuffer() + full.getMessageLen() - 4);
    auto old = std::make_unique<trans::CTQPMessage>();
    old->setMessage(payload.data(), static_cast<uint32_t>(payload.size()), 2);
    old->messageStore();
    transport.setMessage(std::move(old));
    ASSERT_TRUE(transport.sendMessages(trans::StatusCallback()));

    auto upload = server.waitFor<tqpserver::PrintLogsArrival>(tqpserver::kCmdPrintLogs);
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->jobs->size(), 1u);
    // Fields that the old version does not carry must come out as defaults. The sample sets
    // value24 to 1 and the job type to 2, so a reader that took them from somewhere else would not
    // match.
    CRPrintJob expected = sampleJob(4);
    expected.value24 = 0;
    expected.jobType = trans::EPrintJobType{};
    expected.value26.clear();
    EXPECT_EQ(upload->jobs->at(0), expected);
}

} // namespace
