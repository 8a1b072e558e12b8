/*
 * Keeps the log of offline prints in a small SQLite database until the server has taken its rows.
 * Adding, uploading and deleting are queued on one serial queue, so they run one after another,
 * and each opens the database anew and closes it when done. An upload pass reads the oldest rows
 * into memory, closes the database, sends the rows and, only when the server took them, queues the
 * deletion of exactly those rows by their `sno`. OpenDatabase also creates the tables and replaces
 * a file that cannot be used.
 */
#include "pellorad/pellorad/HeldJobs/PrintLogDatabase.h"

#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/SystemInfo.h"
#include "Platform/SerialQueue.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// IF NOT EXISTS leaves an existing table as it is, even with other columns, so success here does
// not prove that the schema fits; SchemaFits does that. AUTOINCREMENT keeps a deleted row's `sno`
// from being given again, so a queued deletion cannot hit a newer row of the same database.
constexpr const char* kCreateTables =
    "CREATE TABLE IF NOT EXISTS ThirdRedundancyPrintLog ("
    "sno INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT, domain TEXT, documentName TEXT, "
    "printerId TEXT, driverId TEXT, configId TEXT, ticketId TEXT, pages INTEGER, size INTEGER, "
    "paper INTEGER, duplex INTEGER, color INTEGER, timeCreated INTEGER, timeBegan INTEGER, "
    "timeFinished INTEGER, jobType INTEGER);"
    "CREATE TABLE IF NOT EXISTS FollowPrintRedundancyQueue ("
    "queueId TEXT, printerIp TEXT, printerId TEXT, printerName TEXT);";

// The sixteen placeholders are bound by position in AddThirdRedundancyPrintLogEntry, so a change
// of column order must be made there too. `sno` is left out because SQLite assigns it.
constexpr const char* kInsertRow =
    "INSERT INTO ThirdRedundancyPrintLog (username, domain, documentName, printerId, driverId, configId, "
    "ticketId, pages, size, paper, duplex, color, timeCreated, timeBegan, timeFinished, jobType) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// Columns by position, as gatherPrintLogEntry reads them; oldest rows first.
constexpr const char* kSelectRows =
    "SELECT sno, username, domain, documentName, printerId, driverId, configId, ticketId, pages, size, "
    "paper, duplex, color, timeCreated, timeBegan, timeFinished, jobType FROM ThirdRedundancyPrintLog "
    "ORDER BY sno LIMIT 65535;";
static_assert(kMaxPrintLogRowsPerUpload == 65535, "the query's LIMIT");

constexpr const char* kDeleteRow = "DELETE FROM ThirdRedundancyPrintLog WHERE sno = ?;";

struct DatabaseClose {
    // sqlite3_close refuses to close while a statement is open. Callers therefore declare the
    // Statement after the Database, so that it is destroyed first.
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseClose>;

struct StatementFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

struct ErrorFree {
    void operator()(char* text) const { sqlite3_free(text); }
};
using ErrorText = std::unique_ptr<char, ErrorFree>;

// The database file with its folder; a new file is readable by root only (it holds
// user and document names).
void PrepareDatabaseFile()
{
    const std::filesystem::path file(kPrintLogDatabasePath);
    const std::string folder = file.parent_path().string();
    // Creates the last folder of the path only; one that is already there is fine. A failure is
    // just logged, since opening the database then fails and ends the operation.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        Log(kLogError, "Could not create %s: %s.", folder.c_str(), std::strerror(errno));
    // Creating the file before SQLite does is what gives it mode 0600; a file that exists keeps
    // its mode and content. O_NOFOLLOW refuses a symbolic link in its place. A failure is left for
    // sqlite3_open_v2 to report.
    const int fd = open(kPrintLogDatabasePath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}

// Declared ahead because SchemaFits needs it before its definition.
Statement Prepare(sqlite3* db, const char* sql);

// Whether the tables are the ones this daemon reads and writes.
bool SchemaFits(sqlite3* db)
{
    // Preparing makes SQLite look up the table and columns without running anything, so a missing
    // column shows up here and no row is changed. The three statements are finalised at once.
    return Prepare(db, kInsertRow) && Prepare(db, kSelectRows) && Prepare(db, kDeleteRow);
}

// Keeps a database file that cannot serve (not a database, another schema) beside the
// fresh one that takes its place, with its journal.
void MoveDatabaseAside(const char* why)
{
    const std::string aside = std::string(kPrintLogDatabasePath) + ".corrupt-" + std::to_string(std::time(nullptr));
    // If the rename fails, the file stays in place; the second attempt in OpenDatabase then meets
    // it again and gives up.
    if (rename(kPrintLogDatabasePath, aside.c_str()) != 0) {
        Log(kLogError, "Could not move the print log %s aside: %s.", kPrintLogDatabasePath, std::strerror(errno));
        return;
    }
    // A journal left under the old name would be taken for that of the fresh database. Often there
    // is none, so the result is not checked.
    rename((std::string(kPrintLogDatabasePath) + "-journal").c_str(), (aside + "-journal").c_str());
    Log(kLogWarning, "Print log %s could not be used (%s); it was moved aside as %s.", kPrintLogDatabasePath, why,
        aside.c_str());
}

// Opens the database for one operation, with both tables; null after a logged failure.
// A file that is not a database of these tables is moved aside once and replaced by a
// fresh database, so that no later row is lost.
Database OpenDatabase()
{
    if (sqlite3_initialize() != SQLITE_OK) {
        Log(kLogError, "Error: Could not initialize sqlite\n");
        return nullptr;
    }
    // Two attempts at most: the first may move the file aside, the second works on the fresh one
    // and returns null if that fails as well.
    for (int attempt = 0;; ++attempt) {
        PrepareDatabaseFile();
        sqlite3* raw = nullptr;
        const int opened = sqlite3_open_v2(kPrintLogDatabasePath, &raw,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
        // Owned before the result is checked, because SQLite usually hands out a handle even when
        // opening fails, and it must be closed. Only without memory for one is it null, hence
        // sqlite3_errstr below.
        Database db(raw);
        if (opened != SQLITE_OK) {
            Log(kLogError, "Can't open database: %s\n", db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened));
            return nullptr;
        }
        // Another connection's lock is waited for up to 5000 milliseconds before a statement fails
        // as busy.
        sqlite3_busy_timeout(db.get(), 5000);
        char* error = nullptr;
        const int created = sqlite3_exec(db.get(), kCreateTables, nullptr, nullptr, &error);
        // The message is allocated by SQLite and has to go back through sqlite3_free; it is null
        // when there was no error.
        ErrorText owned(error);
        std::string why;
        if (created == SQLITE_OK) {
            if (SchemaFits(db.get()))
                return db;
            why = "its tables are not the print log's";
        } else {
            why = owned ? owned.get() : sqlite3_errmsg(db.get());
            // The low byte of an extended code is the primary one: SQLITE_CORRUPT_VTAB is 267, and
            // 267 & 0xFF is 11, SQLITE_CORRUPT.
            const int primary = sqlite3_extended_errcode(db.get()) & 0xFF;
            // Other failures, such as a locked database or a full disk, say nothing against the
            // file, so it stays where it is with its rows.
            if (primary != SQLITE_NOTADB && primary != SQLITE_CORRUPT) {
                Log(kLogError, "db error: %s\n", why.c_str());
                return nullptr;
            }
        }
        if (attempt > 0) {
            Log(kLogError, "db error: %s\n", why.c_str());
            return nullptr;
        }
        // Closes the file before it is renamed. `why` is a copy, so the message outlives the
        // connection.
        db.reset();
        MoveDatabaseAside(why.c_str());
    }
}

Statement Prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* raw = nullptr;
    // On failure the caller gets null and can still ask the connection for the message.
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return Statement(raw);
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text)
{
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the string need not live until the
    // statement runs. The length is in bytes, not characters.
    sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Steps a bound statement once, finalises it and ends with "COMMIT", whose result
// does not matter (there is no open transaction).
void StepAndCommit(sqlite3* db, Statement statement)
{
    if (!statement) {
        Log(kLogError, "Error: ppStmt is NULL\n");
        return;
    }
    // Without an open transaction the insert is committed by this step itself.
    if (sqlite3_step(statement.get()) != SQLITE_DONE)
        Log(kLogError, "db error: %s\n", sqlite3_errmsg(db));
    // Finalised here, since the function owns the statement, and so before the caller closes the
    // database.
    statement.reset();
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// Numbers of the row's texts, read like atoi (a missing value is 0).
long long Number(const char* text)
{
    // Reading stops at the first character that is no digit: "12ab" gives 12, and text without
    // leading digits gives 0.
    return text ? std::strtoll(text, nullptr, 10) : 0;
}

std::wstring WideOf(const char* text)
{
    // SQLite passes an SQL NULL as a null pointer, which must not reach the conversion; it becomes
    // an empty text, as in TextOf.
    return text ? UTF82W(text) : std::wstring();
}

std::string TextOf(const char* text)
{
    return text ? std::string(text) : std::string();
}

// The rows of one upload pass, with this computer's MAC address at upload time.
struct PrintLogGathering {
    std::string macAddress;
    std::vector<PrintLogEntryUploadData> rows;
};

// The row callback of the upload pass's query: appends one row to the
// PrintLogGathering behind `rows`; returns 0 (go on).
int gatherPrintLogEntry(void* rows, int columnCount, char** values, char** columnNames)
{
    Log(kLogDebug, "Number of args in UploadThirdRedundancyPrintLogEntry %d", columnCount);
    for (int i = 0; i < columnCount; ++i)
        Log(kLogDebug, "Uploading third redundancy print log entry %s: %s.", columnNames[i],
            values[i] ? PrintableForLog(values[i]).c_str() : "NULL");

    auto& gathering = *static_cast<PrintLogGathering*>(rows);
    // A position past the last column reads as a missing value, so a shorter row gives zeros and
    // empty texts.
    const auto column = [&](int i) -> const char* { return i < columnCount ? values[i] : nullptr; };
    PrintLogEntryUploadData entry;
    entry.sno = static_cast<int>(Number(column(0)));
    // Refers into `entry`, so the job must be filled completely before `entry` is moved into the
    // list. The texts are copied because SQLite's pointers are good only during this call.
    trans::CRPrintJob& job = entry.job;
    job.userName = WideOf(column(1));
    job.domain = WideOf(column(2));
    job.documentName = WideOf(column(3));
    job.macAddress = gathering.macAddress;
    job.printerId = TextOf(column(4));
    job.driverId = TextOf(column(5));
    job.configId = TextOf(column(6));
    job.ticketId = TextOf(column(7));
    // The casts from here on fit the values to the widths of the upload record; a larger number
    // keeps its low bits, so 70000 pages become 70000 - 65536 = 4464.
    job.pages = static_cast<uint16_t>(Number(column(8)));
    job.jobSize = static_cast<uint32_t>(Number(column(9)));
    job.paper = static_cast<uint16_t>(Number(column(10)));
    job.duplex = static_cast<uint8_t>(Number(column(11)));
    job.colour = static_cast<uint8_t>(Number(column(12)));
    job.timeCreated = static_cast<uint32_t>(Number(column(13)));
    job.timeBegan = static_cast<uint32_t>(Number(column(14)));
    job.timeFinished = static_cast<uint32_t>(Number(column(15)));
    job.jobType = static_cast<trans::EPrintJobType>(static_cast<int32_t>(Number(column(16))));
    gathering.rows.push_back(std::move(entry));
    // Anything but 0 would make sqlite3_exec stop and fail the whole pass.
    return 0;
}

} // namespace

platform::SerialQueue& PrintLogQueue()
{
    // Made on first use and shared by all callers. ThirdRedundancyPrint relies on the order of the
    // queue: its empty synchronous task returns only after the row queued before it was handled.
    static platform::SerialQueue queue;
    return queue;
}

void QueueThirdRedundancyPrintLogEntry(ThirdRedundancyPrintContext context, std::int64_t timeBegan,
                                       std::int64_t timeFinished, int jobType)
{
    // The task owns its context, because the caller's may be gone by the time it runs.
    PrintLogQueue().async([context = std::move(context), timeBegan, timeFinished, jobType] {
        AddThirdRedundancyPrintLogEntry(context, timeBegan, timeFinished, jobType);
    });
}

void UploadThirdRedundancyPrintLog()
{
    // The pass runs later on the queue, behind rows already waiting there, so the caller does not
    // wait for the network.
    PrintLogQueue().async(UploadThirdRedundancyPrintLogPass);
    Log(kLogInfo, "Uploading third redundancy print log scheduled.");
}

void AddThirdRedundancyPrintLogEntry(const ThirdRedundancyPrintContext& context, std::int64_t timeBegan,
                                     std::int64_t timeFinished, int jobType)
{
    // Without a database the row is dropped; OpenDatabase has logged the reason.
    Database db = OpenDatabase();
    if (!db)
        return;
    Log(kLogDebug, "Adding third redundancy print log entry.");

    const std::string user = W2UTF8(context.userName.c_str());
    const std::string domain = W2UTF8(context.domain.c_str());
    const std::string document = W2UTF8(context.documentName.c_str());
    Statement statement = Prepare(db.get(), kInsertRow);
    if (!statement) {
        Log(kLogError, "db error: %s\n", sqlite3_errmsg(db.get()));
        Log(kLogError, "inserting domain %d %s\n",
            static_cast<int>(context.domain.size()), PrintableForLog(domain).c_str());
        Log(kLogError, "inserting userName %d %s\n",
            static_cast<int>(context.userName.size()), PrintableForLog(user).c_str());
        Log(kLogError, "inserting documentName %d %s\n",
            static_cast<int>(document.size()), PrintableForLog(document).c_str());
        Log(kLogError, "inserting queueId %d %s\n", static_cast<int>(context.printerId.size()),
            PrintableForLog(context.printerId).c_str());
        return;
    }
    sqlite3_stmt* s = statement.get();
    // Parameters count from 1 and follow the column list of kInsertRow. The wide texts were
    // converted to UTF-8 above, and WideOf turns them back for the upload.
    BindText(s, 1, user);
    BindText(s, 2, domain);
    BindText(s, 3, document);
    BindText(s, 4, context.printerId);
    BindText(s, 5, context.driverId);
    BindText(s, 6, context.configId);
    BindText(s, 7, context.ticketId);
    sqlite3_bind_int(s, 8, context.pages);
    sqlite3_bind_int(s, 9, context.size);
    sqlite3_bind_int(s, 10, context.paper);
    sqlite3_bind_int(s, 11, context.duplex);
    sqlite3_bind_int(s, 12, context.colour);
    sqlite3_bind_int64(s, 13, context.timeCreated);
    sqlite3_bind_int64(s, 14, timeBegan);
    sqlite3_bind_int64(s, 15, timeFinished);
    // The offline print passes its print result here, so a delivered job is stored as 0 and one
    // not printed as 4.
    sqlite3_bind_int(s, 16, jobType);
    StepAndCommit(db.get(), std::move(statement));
}

void UploadThirdRedundancyPrintLogPass()
{
    PrintLogGathering gathering;
    gathering.macAddress = MacAddress();
    {
        // The block closes the database before the upload starts, so no connection stays open
        // during the network call.
        Database db = OpenDatabase();
        if (!db)
            return;
        Log(kLogInfo, "Uploading third redundancy print log. Thread safety = %d.", sqlite3_threadsafe());
        char* error = nullptr;
        // If the query fails midway, the rows gathered so far are dropped with `gathering`:
        // nothing is sent or deleted, and a later pass reads them again.
        if (sqlite3_exec(db.get(), kSelectRows, gatherPrintLogEntry, &gathering, &error) != SQLITE_OK) {
            ErrorText owned(error);
            Log(kLogError, "SQL error: %s\n", owned ? owned.get() : sqlite3_errmsg(db.get()));
            return;
        }
    }
    const std::vector<PrintLogEntryUploadData>& rows = gathering.rows;
    if (rows.empty())
        return;

    // Only a result of 1 means that the server took the rows; any other value leaves the table
    // unchanged.
    if (uploadPrintLogEntries(ConfiguredServerAddress(), ConfiguredServerPort(), rows) != 1)
        return;  // the rows stay for the next pass
    // Only the numbers are kept for the deletion. A row added in the meantime has a number that is
    // not in this list and so stays for a later pass.
    std::vector<int> uploaded;
    uploaded.reserve(rows.size());
    for (const PrintLogEntryUploadData& row : rows) {
        uploaded.push_back(row.sno);
        Log(kLogInfo, "Deleting third redundancy print log entry scheduled.");
    }
    // One queued task and one transaction for the whole pass: the same rows go at the
    // same place in the queue as with one task per row, without a disk sync per row.
    PrintLogQueue().async([uploaded = std::move(uploaded)] { DeleteThirdRedundancyPrintLogEntries(uploaded); });
}

void DeleteThirdRedundancyPrintLogEntries(const std::vector<int>& snos)
{
    Database db = OpenDatabase();
    if (!db)
        return;
    Statement statement = Prepare(db.get(), kDeleteRow);
    if (!statement) {
        Log(kLogError, "db error: %s\n", sqlite3_errmsg(db.get()));
        Log(kLogError, "Error: ppStmt is NULL\n");
        return;
    }
    // Groups the deletions, so that they reach the disk with one commit instead of one each.
    sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
    for (const int sno : snos) {
        Log(kLogDebug, "Deleting third redundancy print log entry.");
        sqlite3_bind_int(statement.get(), 1, sno);
        // A row that cannot be deleted is logged and the loop goes on, so the others still go.
        if (sqlite3_step(statement.get()) != SQLITE_DONE)
            Log(kLogError, "db error: %s\n", sqlite3_errmsg(db.get()));
        // The statement is used again for the next number, and SQLite accepts a new binding only
        // after a reset.
        sqlite3_reset(statement.get());
    }
    statement.reset();
    // If the commit fails, closing the connection rolls back what is still open, and those rows
    // are uploaded again by a later pass.
    if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        Log(kLogError, "db error: %s\n", sqlite3_errmsg(db.get()));
}
