// The print log of offline prints: rows in the real SQLite database, uploads to the
// test TQP server, deletes after an accepted upload.
#include "pellorad/pellorad/HeldJobs/PrintLogDatabase.h"

#include "Common/Log.h"
#include "Common/SystemInfo.h"
#include "tests/daemon/HeldJobsFixture.h"
#include "tests/support/tqpserver/PrintLogHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "tests/daemon/ServerArrivals.h"
#include "tests/support/testutil/StderrCapture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

namespace {

using heldjobstest::PrintLogRows;
using heldjobstest::SettlePrintLog;

// Fills all fields with fixed values; tests tell rows apart by the ticket, so tickets within one
// test must differ. The size and user can be given because some tests need special ones.
ThirdRedundancyPrintContext Context(const std::string& ticket, const std::wstring& user = L"alice",
                                    std::int32_t size = 1234)
{
    ThirdRedundancyPrintContext context;
    context.spoolFileName = "Pellora-" + ticket;
    context.printerAddress = "127.0.0.1";
    context.printerPort = "9100";
    context.userName = user;
    context.lprQueueName = "lp";
    context.documentName = L"Report.pdf";
    context.domain = L"CORP";
    context.printerId = "queue-1";
    context.driverId = "driver-1";
    context.configId = "config-1";
    context.ticketId = ticket;
    context.pages = 3;
    context.size = size;
    context.paper = 9;
    context.duplex = 1;
    context.colour = 2;
    context.timeCreated = 1700000000;
    return context;
}

// Picks the print-log uploads out of what the server received, one element per upload. Call it
// after SettlePrintLog, since queued uploads run behind the caller's back.
std::vector<tqpserver::PrintLogsArrival> Uploads(tqpserver::TestServer& server)
{
    return facadetest::ValuesOf<tqpserver::PrintLogsArrival>(facadetest::SettledArrivals(server),
                                                              tqpserver::kCmdPrintLogs);
}

// Keeps the order of the rows, so comparing the result checks the order as well as the contents.
std::vector<std::string> Tickets(const std::vector<heldjobstest::LogRow>& rows)
{
    std::vector<std::string> tickets;
    for (const auto& row : rows)
        tickets.push_back(row.ticketId);
    return tickets;
}

class PrintLogDatabaseTest : public ::testing::Test {
protected:
    // The level is a setting of the whole process. The test that raises it to LOG_DEBUG has to put
    // LOG_INFO back for those after it.
    static void SetUpTestSuite() { InitializeLog("print_log_database_test", LOG_INFO); }

    void SetUp() override
    {
        // The server is started first, because the configuration needs the port it listens on.
        server_.start();
        heldjobstest::ConfigureServer(server_.port());
    }

    // Queued work left over would otherwise run into the next test or reach for a server that is
    // already destroyed.
    void TearDown() override { SettlePrintLog(); }

    tqpserver::TestServer server_;
};

TEST_F(PrintLogDatabaseTest, NothingToUploadSendsNothingAndMakesTheDatabase)
{
    UploadThirdRedundancyPrintLog();
    SettlePrintLog();

    EXPECT_TRUE(Uploads(server_).empty());
    struct stat info {};
    // lstat does not follow links, so a symbolic link at this path would fail the regular-file
    // check.
    ASSERT_EQ(lstat(kPrintLogDatabasePath, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The rows hold names of users and documents, so nobody but the owner may read the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    sqlite3* db = nullptr;
    // Opened read-only so that the check itself cannot create a missing database.
    ASSERT_EQ(sqlite3_open_v2(kPrintLogDatabasePath, &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    int tables = 0;
    // SQLite calls the function once per row found and stops at a non-zero return, so it has to
    // return 0 to count both tables. A failing query leaves the count at 0 and the test fails
    // below.
    sqlite3_exec(
        db,
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
        "('ThirdRedundancyPrintLog', 'FollowPrintRedundancyQueue')",
        [](void* count, int, char**, char**) {
            ++*static_cast<int*>(count);
            return 0;
        },
        &tables, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(tables, 2);
}

TEST_F(PrintLogDatabaseTest, AcceptedUploadDeletesTheRowsItSent)
{
    for (const char* ticket : {"t-1", "t-2", "t-3"})
        QueueThirdRedundancyPrintLogEntry(Context(ticket), 1700000100, 1700000105, 0);
    UploadThirdRedundancyPrintLog();
    // Queued behind the pass: not part of its upload, so not deleted by it.
    QueueThirdRedundancyPrintLogEntry(Context("t-late"), 1700000200, 1700000201, 0);
    SettlePrintLog();

    const auto uploads = Uploads(server_);
    // Three rows go out as one upload, not as one upload per row.
    ASSERT_EQ(uploads.size(), 1u);
    // The count and the list of records are separate values of the message, so both are checked.
    EXPECT_EQ(uploads[0].count, 3);
    ASSERT_EQ(uploads[0].jobs->size(), 3u);
    EXPECT_EQ((*uploads[0].jobs)[0].ticketId, "t-1");
    EXPECT_EQ((*uploads[0].jobs)[1].ticketId, "t-2");
    EXPECT_EQ((*uploads[0].jobs)[2].ticketId, "t-3");
    EXPECT_EQ(Tickets(PrintLogRows()), std::vector<std::string>{"t-late"});
}

TEST_F(PrintLogDatabaseTest, UnreachableServerKeepsEveryRowForTheNextPass)
{
    for (const char* ticket : {"t-1", "t-2", "t-3"})
        QueueThirdRedundancyPrintLogEntry(Context(ticket), 1700000100, 1700000105, 4);

    // Sends the first pass to a port that refuses connections while the test server keeps running.
    // The single upload found at the end therefore belongs to the second pass.
    facadetest::RefusedPort refused;
    heldjobstest::ConfigureServer(refused.port());
    UploadThirdRedundancyPrintLog();
    SettlePrintLog();
    // Rows leave the database on an accepted upload alone; after a failed one they are all there,
    // in their old order.
    EXPECT_EQ(Tickets(PrintLogRows()), (std::vector<std::string>{"t-1", "t-2", "t-3"}));

    heldjobstest::ConfigureServer(server_.port());
    UploadThirdRedundancyPrintLog();
    SettlePrintLog();
    const auto uploads = Uploads(server_);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].count, 3);
    EXPECT_TRUE(PrintLogRows().empty());
}

TEST_F(PrintLogDatabaseTest, UploadRecordCarriesTheRowUnchanged)
{
    // The texts mix characters of two and three bytes in UTF-8, so a wrong conversion on the way
    // into the database or into the message changes them.
    const std::wstring user = L"J\u00fcrgen \u00d8deg\u00e5rd \u674e";
    // 100000 does not fit into 16 bits: cut down it would arrive as 34464.
    ThirdRedundancyPrintContext context = Context("ticket-7", user, 100000);
    context.spoolFileName = "Pellora-x";
    context.printerAddress = "10.0.0.9";
    context.documentName = L"Bericht \u00fcber \u20ac.pdf";
    context.domain = L"D\u00d6MAIN";
    context.printerId = "queue-7";
    context.driverId = "driver-7";
    context.configId = "config-7";
    context.pages = 12;
    // Start, end and creation time are three different values, so swapped columns would show. The
    // last argument comes back as the job type.
    QueueThirdRedundancyPrintLogEntry(context, 1700000010, 1700000020, 4);
    UploadThirdRedundancyPrintLog();
    SettlePrintLog();

    const auto uploads = Uploads(server_);
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_EQ(uploads[0].jobs->size(), 1u);
    const trans::CRPrintJob& job = uploads[0].jobs->front();
    EXPECT_EQ(job.userName, user);
    EXPECT_EQ(job.domain, L"D\u00d6MAIN");
    EXPECT_EQ(job.documentName, L"Bericht \u00fcber \u20ac.pdf");
    // The hardware address is no field of the context; it has to be the one this machine reports.
    EXPECT_EQ(job.macAddress, MacAddress());
    EXPECT_EQ(job.printerId, "queue-7");
    EXPECT_EQ(job.driverId, "driver-7");
    EXPECT_EQ(job.configId, "config-7");
    EXPECT_EQ(job.ticketId, "ticket-7");
    // The language is not in the context either and is the same fixed text for a user with any
    // name.
    EXPECT_EQ(job.languageCode, L"en-us");
    EXPECT_EQ(job.pages, 12);
    EXPECT_EQ(job.jobSize, 100000u);
    EXPECT_EQ(job.paper, 9);
    EXPECT_EQ(job.duplex, 1);
    EXPECT_EQ(job.colour, 2);
    EXPECT_EQ(job.timeCreated, 1700000000u);
    EXPECT_EQ(job.timeBegan, 1700000010u);
    EXPECT_EQ(job.timeFinished, 1700000020u);
    EXPECT_EQ(static_cast<int>(job.jobType), 4);
}

TEST_F(PrintLogDatabaseTest, RowNumbersAreNeverReused)
{
    // The Add and Delete functions have done their work when they return, so the rows can be read
    // without settling first.
    AddThirdRedundancyPrintLogEntry(Context("t-1"), 1, 2, 0);
    const auto first = PrintLogRows();
    ASSERT_EQ(first.size(), 1u);
    DeleteThirdRedundancyPrintLogEntries({static_cast<int>(first[0].sno)});
    ASSERT_TRUE(PrintLogRows().empty());

    // A delete still queued for the old number must not hit the new row.
    AddThirdRedundancyPrintLogEntry(Context("t-2"), 1, 2, 0);
    const auto second = PrintLogRows();
    ASSERT_EQ(second.size(), 1u);
    // Without AUTOINCREMENT SQLite takes the highest number present plus one, so an emptied table
    // would start at 1 again and the second row would get the first row's number.
    EXPECT_GT(second[0].sno, first[0].sno);
}

TEST_F(PrintLogDatabaseTest, TextsGoInAsDataNotAsSql)
{
    // Pasted into a statement, the quote and bracket would close the value and the rest would drop
    // the table. Bound as a value, it comes back unchanged.
    const std::string ticket = "x'); DROP TABLE ThirdRedundancyPrintLog; --";
    AddThirdRedundancyPrintLogEntry(Context(ticket, L"o'brien\"; --"), 1, 2, 0);
    const auto rows = PrintLogRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ticketId, ticket);
    EXPECT_EQ(rows[0].username, "o'brien\"; --");
}

// The upload pass logs each row's values; a user's texts there must not pose as log
// lines of their own or steer a terminal.
TEST_F(PrintLogDatabaseTest, UploadLogShowsRowTextsEscaped)
{
    // A text as it is put into the row and as the log has to show it.
    struct Column {
        const char* name;
        std::wstring stored;
        std::string shown;
    };
    // A control character becomes four visible ones: a line feed is shown as \x0A, an escape as
    // \x1B. Escape followed by [2J would clear a terminal.
    const Column columns[] = {
        {"username", L"eve\nMar  1 pellorad[1]: forged user", "eve\\x0AMar  1 pellorad[1]: forged user"},
        {"domain", L"CORP\r\x1B[2J", "CORP\\x0D\\x1B[2J"},
        {"documentName", L"Report\nMar  1 pellorad[1]: forged title.pdf",
         "Report\\x0AMar  1 pellorad[1]: forged title.pdf"},
    };
    ThirdRedundancyPrintContext context = Context("t-log", columns[0].stored);
    context.domain = columns[1].stored;
    context.documentName = columns[2].stored;
    QueueThirdRedundancyPrintLogEntry(context, 1700000100, 1700000105, 0);
    // The insert is finished before the capture begins, so the captured text belongs to the upload
    // pass.
    SettlePrintLog();

    // The values of the rows are looked for at debug level, so the level is raised before the pass
    // runs.
    InitializeLog("print_log_database_test", LOG_DEBUG);
    testutil::StderrCapture capture;
    UploadThirdRedundancyPrintLog();
    SettlePrintLog();
    const std::string log = capture.finish();
    InitializeLog("print_log_database_test", LOG_INFO);

    ASSERT_EQ(Uploads(server_).size(), 1u);
    for (const Column& column : columns) {
        SCOPED_TRACE(column.name);
        // Matching up to the full stop and line feed proves that the whole text stands on one line
        // with nothing dropped from its end.
        EXPECT_NE(log.find(std::string("Uploading third redundancy print log entry ") + column.name + ": " +
                           column.shown + ".\n"),
                  std::string::npos)
            << log;
    }
    // The forged text may appear inside a line but not at the start of one.
    EXPECT_EQ(log.find("\nMar  1 pellorad[1]: forged"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1B'), std::string::npos) << log;
}

TEST_F(PrintLogDatabaseTest, AnUploadCarriesAtMostOneProtocolCountOfRows)
{
    // Filled straight into the database: one transaction instead of 65,536 inserts.
    AddThirdRedundancyPrintLogEntry(Context("t-0"), 1, 2, 0);
    sqlite3* db = nullptr;
    // The row added above has already made the database and its table, so the direct insert finds
    // them.
    ASSERT_EQ(sqlite3_open(kPrintLogDatabasePath, &db), SQLITE_OK);
    // Adds t-1 to t-65535. With t-0 that makes 65536 rows, one more than a 16-bit count can hold;
    // such a count would wrap to 0.
    ASSERT_EQ(sqlite3_exec(db,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 65535) "
                           "INSERT INTO ThirdRedundancyPrintLog (username, ticketId, size, jobType) "
                           "SELECT 'bob', 't-' || i, i, 0 FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(PrintLogRows().size(), 65536u);

    UploadThirdRedundancyPrintLog();
    SettlePrintLog();
    const auto uploads = Uploads(server_);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].count, 65535);
    EXPECT_EQ(uploads[0].jobs->size(), 65535u);
    EXPECT_EQ(uploads[0].jobs->front().ticketId, "t-0");
    // The oldest rows go first and the newest stays for a later pass: 65536 less 65535 leaves
    // t-65535. Deleting by anything but the rows sent would lose it.
    EXPECT_EQ(Tickets(PrintLogRows()), std::vector<std::string>{"t-65535"});
}

} // namespace
