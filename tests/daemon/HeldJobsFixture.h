// Shared pieces of the held-job, print-log and printer-output tests: job bytes, spool
// files, the configured test server and a direct look into the print-log database.
#pragma once

#include "Common/Configuration.h"
#include "Common/SystemInfo.h"
#include "pellorad/pellorad/HeldJobs/OfflinePrint.h"
#include "Platform/SerialQueue.h"
#include "pellorad/pellorad/HeldJobs/PrintLogDatabase.h"
#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sqlite3.h>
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

struct LogRow {
    long long sno = 0;
    std::string username;
    std::string domain;
    std::string documentName;
    std::string printerId;
    std::string ticketId;
    long long size = 0;
    long long timeCreated = 0;
    long long jobType = 0;
};

// The rows of the print log, read straight from the database.
inline std::vector<LogRow> PrintLogRows()
{
    std::vector<LogRow> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(kPrintLogDatabasePath, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    const char* sql = "SELECT sno, username, domain, documentName, printerId, ticketId, size, timeCreated, "
                      "jobType FROM ThirdRedundancyPrintLog ORDER BY sno";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        const auto text = [&](int i) {
            const unsigned char* t = sqlite3_column_text(statement, i);
            return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        while (sqlite3_step(statement) == SQLITE_ROW) {
            LogRow row;
            row.sno = sqlite3_column_int64(statement, 0);
            row.username = text(1);
            row.domain = text(2);
            row.documentName = text(3);
            row.printerId = text(4);
            row.ticketId = text(5);
            row.size = sqlite3_column_int64(statement, 6);
            row.timeCreated = sqlite3_column_int64(statement, 7);
            row.jobType = sqlite3_column_int64(statement, 8);
            rows.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

} // namespace heldjobstest
