// For the push, ticket, print-order and inventory tests: the test server with
// a workstation listener, batches written by hand to a listener, and records
// taken out of captured batches.
#pragma once

#include "tests/trans/OnePeer.h"
#include "tests/trans/Workstation.h"

#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <vector>

namespace pushrawtest {

using trans::CTQPCommClass;
using trans::CTQPMessage;

// Record 0 (command, version) and, when `fill` is given, a record 1 filled by
// it, as one batch.
inline std::vector<uint8_t> requestBatch(uint16_t command, uint16_t version,
                                         const std::function<void(CTQPMessage&)>& fill)
{
    auto head = trans::createSeqMessage(command, version);
    std::vector<const CTQPMessage*> records{head.get()};
    std::unique_ptr<CTQPMessage> record;
    if (fill) {
        record = CTQPCommClass::buildRecord(1, fill);
        records.push_back(record.get());
    }
    return commtest::batchBytes(records);
}

// A batch holding only a record 1 filled by `fill`.
inline std::vector<uint8_t> recordBatch(const std::function<void(CTQPMessage&)>& fill)
{
    auto record = CTQPCommClass::buildRecord(1, fill);
    return commtest::batchBytes({record.get()});
}

// Connects to `port` and sends `bytes`; the connection stays open.
inline transtest::Fd sendTo(uint16_t port, const std::vector<uint8_t>& bytes)
{
    transtest::Fd fd = transtest::connectTo(port);
    transtest::writeAll(fd.get(), bytes);
    return fd;
}

// Payload (after the 5-byte head) of the first record with `index` in a batch.
inline std::vector<uint8_t> payloadOf(const std::vector<uint8_t>& batch, uint8_t index)
{
    for (const auto& record : commtest::recordsOf(batch)) {
        if (record[0] == index)
            return std::vector<uint8_t>(record.begin() + 5, record.end());
    }
    return {};
}

// The test server, pushing to a workstation listener.
class ServerAndWorkstation : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.start();
        server.setWorkstation("127.0.0.1", workstation.port());
    }

    pushtest::Workstation workstation;
    tqpserver::TestServer server;
};

// True when a connection waits on the listening socket: something reached it.
inline bool connectionPending(int listening)
{
    pollfd entry{listening, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

} // namespace pushrawtest
