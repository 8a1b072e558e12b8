// Shared pieces of the held-job, print-log and printer-output tests: job bytes, spool
// files, the configured test server and a direct look into the print-log database.
#pragma once

#include "Common/Configuration.h"
#include "Common/SystemInfo.h"
#include "Platform/SerialQueue.h"
#include "common/trans/CTQPCommClass/PrintReleaseTypes.h"
#include "pellorad/pellorad/HeldJobs/PrintLogDatabase.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/PrintLogRows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace heldjobstest {

inline std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random() & 0xFF);
    return bytes;
}

using testutil::ReadFile;

// A new spool file as the backend writes it; returns its name.
inline std::string WriteSpoolFile(const std::string& bytes)
{
    const std::string name = "Pellora-" + UUIDCreate();
    std::ofstream out(SpoolFilePath(name), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good());
    return name;
}

// The server the daemon reports to.
inline void ConfigureServer(std::uint16_t port)
{
    PelloraWriteConfiguration("127.0.0.1", port, 5001, 8089);
}

// Waits until the print log's queue has run what was queued so far, and what that
// queued in turn (an upload pass queues its deletes).
inline void SettlePrintLog()
{
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(PrintLogQueue().sync([] {}));
}

using LogRow = testutil::PrintLogRow;

// The rows of the print log, read straight from the database.
inline std::vector<LogRow> PrintLogRows()
{
    return testutil::PrintLogRowsOf(kPrintLogDatabasePath);
}

// The server's order to print the ticket's job: alice's "Report.pdf" on queue "lp" of
// the printer at 127.0.0.1, `printerPort` (decimal text).
inline trans::PrintCommenceOrder PrintOrder(const std::string& ticketId, const std::string& queueId,
                                            const std::string& printerPort)
{
    trans::PrintCommenceOrder order;
    order.printerAddress = "127.0.0.1";
    order.queueId = queueId;
    order.lprQueueName = "lp";
    order.ticketId = ticketId;
    order.printerPort = static_cast<std::uint16_t>(std::stoi(printerPort));
    order.userName = L"alice";
    order.documentName = L"Report.pdf";
    return order;
}

} // namespace heldjobstest
