// The daemon's print log read back row by row, for tests that check what it recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace testutil {

// One row of the daemon's print log.
struct PrintLogRow {
    int64_t sno = 0;
    std::string username;
    std::string domain;
    std::string documentName;
    std::string printerId;
    std::string driverId;
    std::string configId;
    std::string ticketId;
    int64_t pages = 0;
    int64_t size = 0;
    int64_t paper = 0;
    int64_t duplex = 0;
    int64_t color = 0;
    int64_t timeCreated = 0;
    int64_t timeBegan = 0;
    int64_t timeFinished = 0;
    int64_t jobType = 0;
};

// Every row of the print log in `database`, read straight with SQLite; none while the
// database or its table does not exist.
inline std::vector<PrintLogRow> PrintLogRowsOf(const std::string& database)
{
    std::vector<PrintLogRow> rows;
    // A log that has not been created yet counts as empty, so a test can poll this function before
    // the first job is recorded.
    if (!std::filesystem::exists(database))
        return rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it has to be closed too;
        // closing a null one does nothing.
        sqlite3_close(db);
        return rows;
    }
    // Another process may hold a lock on the database; waiting up to 5 seconds keeps a short write
    // from ending the read early with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    const char* query =
        "SELECT sno, username, domain, documentName, printerId, driverId, configId, ticketId, pages, size, "
        "paper, duplex, color, timeCreated, timeBegan, timeFinished, jobType FROM ThirdRedundancyPrintLog "
        "ORDER BY sno";
    // Preparing fails when the table is missing; the statement then stays null, which
    // sqlite3_finalize accepts, and the result is empty.
    if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK) {
        auto text = [&](int column) {
            // An SQL NULL comes back as a null pointer, which std::string must not be built from,
            // so it becomes an empty string. The text is copied because SQLite's buffer lasts only
            // until the next step.
            const unsigned char* value = sqlite3_column_text(statement, column);
            return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
        };
        while (sqlite3_step(statement) == SQLITE_ROW) {
            PrintLogRow row;
            row.sno = sqlite3_column_int64(statement, 0);
            row.username = text(1);
            row.domain = text(2);
            row.documentName = text(3);
            row.printerId = text(4);
            row.driverId = text(5);
            row.configId = text(6);
            row.ticketId = text(7);
            // The order must follow the SELECT list from column 8 on: numbers[0] is pages (column
            // 8) and numbers[8] is jobType (column 16).
            int64_t* numbers[] = {&row.pages,       &row.size,      &row.paper,        &row.duplex, &row.color,
                                  &row.timeCreated, &row.timeBegan, &row.timeFinished, &row.jobType};
            for (int i = 0; i < 9; ++i)
                *numbers[i] = sqlite3_column_int64(statement, 8 + i);
            rows.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

} // namespace testutil
