/*
 * Checks diagnostics from the text of one record up to the delivery to several sinks. Record
 * formats through logToStream with a fixed name, file, line and function, so that whole texts can
 * be compared; the console and file sinks are then checked for what they add around such a text.
 * Logger passes its calls to the sinks registered with addLogger, a list shared by the whole
 * process, which the Diagnostics fixture empties before and after its tests. Small sinks defined
 * here make order, destruction, mutual exclusion and the abort visible.
 */
#include "Common/TqpDiagnostics.h"
#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace TqpDiagnostics;

namespace {

const Parameters kAB{"A", "B"};

// True when `text` has the shape of `pattern`, where 'd' stands for any digit.
bool HasShape(const std::string& text, const std::string& pattern)
{
    // With equal lengths, one index is valid in both strings below.
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool ok = pattern[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
        if (!ok)
            return false;
    }
    return true;
}

// Its 23 characters also tell the time stamp test where the stamp ends and the rest of the record
// begins.
constexpr const char* kTimeShape = "dddd-dd-dd dd:dd:dd.ddd";

std::string Record(Setup setup, const Parameters& parameters = kAB, const std::string& message = "message")
{
    std::ostringstream out;
    logToStream(out, "name", setup, "file.cpp", 42, "func", parameters, message);
    return out.str();
}

// Points std::cout at a buffer of ours for the life of the object.
class CoutRedirect {
public:
    // rdbuf installs the new buffer and returns the one it replaces. The given buffer must outlive
    // this object.
    explicit CoutRedirect(std::streambuf* buffer) : old_(std::cout.rdbuf(buffer)) {}
    ~CoutRedirect()
    {
        // The old buffer goes back while the borrowed one still exists. A test may have set an
        // exception mask or left badbit behind, so both are reset; otherwise later output to
        // std::cout would throw or be dropped.
        std::cout.rdbuf(old_);
        std::cout.exceptions(std::ios::goodbit);
        std::cout.clear();
    }

private:
    std::streambuf* old_;
};

// Keeps what is written and throws when the text "boom" is written.
class ThrowingBuffer : public std::streambuf {
public:
    std::string text;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        // The comparison is with the whole piece of one write, so the message has to reach the
        // buffer in a single insertion. The throw comes before the append, which leaves only the
        // earlier pieces in `text`.
        const std::string piece(s, static_cast<std::size_t>(n));
        if (piece == "boom")
            throw std::runtime_error("write failed");
        text += piece;
        // A smaller count would tell the stream that the write failed.
        return n;
    }
    // No put area is ever set, so characters written singly arrive here. not_eof returns something
    // other than eof, which reports success.
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof())
            text += traits_type::to_char_type(c);
        return traits_type::not_eof(c);
    }
};

// Records every call and its own destruction in a shared journal.
struct Journal {
    std::mutex mx;
    std::vector<std::string> entries;
    void add(std::string entry)
    {
        std::lock_guard lock(mx);
        entries.push_back(std::move(entry));
    }
};

// Holds the journal by reference and writes to it even from the destructor, so the sinks must be
// cleared while the journal still exists.
class RecordingSink : public LoggerI {
public:
    RecordingSink(std::string id, Journal& journal) : id_(std::move(id)), journal_(journal) {}
    ~RecordingSink() override { journal_.add(id_ + " destroyed"); }
    void log(const std::string& name, Severity severity, Setup setup, const std::string& file, int line,
             const std::string& function, const Parameters& parameters, const std::string& message) override
    {
        std::ostringstream out;
        // Parameters are recorded only by their number and the setup bits as a plain number, as in
        // "first:net,4,34,a.cpp,7,run,2,hello".
        out << id_ << ":" << name << "," << severity << "," << setup << "," << file << "," << line << ","
            << function << "," << parameters.size() << "," << message;
        journal_.add(out.str());
    }

private:
    std::string id_;
    Journal& journal_;
};

class Diagnostics : public testing::Test {
protected:
    void SetUp() override { Logger::clearLoggers(); }
    void TearDown() override { Logger::clearLoggers(); }
};

struct GoldenCase {
    const char* label;
    Setup setup;
    Parameters parameters;
    std::string expected;
};

void PrintTo(const GoldenCase& c, std::ostream* out)
{
    *out << c.label;
}

class GoldenRecord : public testing::TestWithParam<GoldenCase> {};

} // namespace

TEST_P(GoldenRecord, MatchesByteForByte)
{
    EXPECT_EQ(Record(GetParam().setup, GetParam().parameters), GetParam().expected);
}

// Without kSetupPipe the message and each parameter start on a new line after CR, LF and a tab;
// with it they are joined by '|'. The location fields are joined by '|' in both layouts, as
// "LocationCrLfTab" shows. The record itself ends in a bare LF either way.
INSTANTIATE_TEST_SUITE_P(
    Layouts, GoldenRecord,
    testing::Values(GoldenCase{"CrLfTabSeparators", 0, kAB, "name\r\n\tmessage\r\n\t[A]\r\n\t[B]\n"},
                    GoldenCase{"PipeSeparators", kSetupPipe, kAB, "name|message|[A]|[B]\n"},
                    GoldenCase{"NoParameters", 0, {}, "name\r\n\tmessage\n"},
                    GoldenCase{"MessageLeftOut", kSetupPipe | kSetupNoMessage, kAB, "name|[A]|[B]\n"},
                    GoldenCase{"ParametersLeftOut", kSetupPipe | kSetupNoParameters, kAB, "name|message\n"},
                    GoldenCase{"BothLeftOut", kSetupNoMessage | kSetupNoParameters, kAB, "name\n"},
                    GoldenCase{"Location", kSetupPipe | kSetupLocation, kAB, "name|file.cpp|42|func|message|[A]|[B]\n"},
                    GoldenCase{"LocationCrLfTab", kSetupLocation, {"P"}, "name|file.cpp|42|func\r\n\tmessage\r\n\t[P]\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Record, ThreadHandleFollowsTheName)
{
    std::ostringstream handle;
    // The handle is printed as a pointer, the same way the expected record needs it, and the last
    // check makes sure that this form starts with "0x". The thread comes before the location.
    handle << reinterpret_cast<const void*>(pthread_self());
    EXPECT_EQ(Record(kSetupPipe | kSetupThread | kSetupLocation),
              "name|" + handle.str() + "|file.cpp|42|func|message|[A]|[B]\n");
    EXPECT_EQ(handle.str().rfind("0x", 0), 0u);
}

TEST(Record, TimeStampComesFirst)
{
    std::ostringstream handle;
    handle << reinterpret_cast<const void*>(pthread_self());
    const std::string record = Record(kSetupPipe | kSetupTimeStamp | kSetupThread);
    const std::size_t stamp = std::string(kTimeShape).size();
    // Must stop the test here: substr throws when its start lies beyond the end of the text.
    ASSERT_GT(record.size(), stamp) << record;
    EXPECT_TRUE(HasShape(record.substr(0, stamp), kTimeShape)) << record;
    EXPECT_EQ(record.substr(stamp), "|name|" + handle.str() + "|message|[A]|[B]\n");
}

TEST(Record, CallStackFollowsTheRecordLine)
{
    const std::string record = Record(kSetupPipe | kSetupCallStack);
    ASSERT_EQ(record.rfind("name|message|[A]|[B]\n", 0), 0u) << record;
    // At most 10 frames are captured and the first six are left out; a test runs far
    // deeper than that, so exactly four frames are listed, then the line ends.
    std::istringstream rest(record.substr(std::string("name|message|[A]|[B]\n").size()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(rest, line);)
        lines.push_back(line);
    // Four frames, each ending in a newline, and one more newline give getline four texts and an
    // empty fifth.
    ASSERT_EQ(lines.size(), 5u) << record;
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(lines[i].empty());
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(record.back(), '\n');
}

TEST(CallStackTest, LeavesOutTheCaptureFrames)
{
    // The argument is how many further frames to leave out: 10 - 3 - 0 = 7 and 10 - 3 - 2 = 5.
    // Leaving out 20 is more than there are and gives an empty list, not a wrapped count.
    const CallStack all(0);
    const CallStack fewer(2);
    // Ten captured, three left out for the capture itself.
    EXPECT_EQ(all.frames().size(), 7u);
    EXPECT_EQ(fewer.frames().size(), 5u);
    std::ostringstream out;
    out << fewer;
    const std::string text = out.str();
    // Printing ends each frame with a newline, the last one too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    EXPECT_TRUE(CallStack(20).frames().empty());
}

TEST(TimeString, ShapeIsDateBlankTimeDotMilliseconds)
{
    const std::string text = getTimeString();
    ASSERT_TRUE(HasShape(text, kTimeShape)) << text;
    // The shape was asserted above, so stoi only meets digits here. The offsets follow kTimeShape:
    // year at 0, month at 5, day at 8, hour at 11, minute at 14 and second at 17.
    const auto field = [&](std::size_t at, std::size_t length) { return std::stoi(text.substr(at, length)); };
    EXPECT_GE(field(0, 4), 2024);
    EXPECT_GE(field(5, 2), 1);
    EXPECT_LE(field(5, 2), 12);
    EXPECT_GE(field(8, 2), 1);
    EXPECT_LE(field(8, 2), 31);
    EXPECT_LE(field(11, 2), 23);
    EXPECT_LE(field(14, 2), 59);
    // 60 leaves room for a leap second.
    EXPECT_LE(field(17, 2), 60);
}

TEST(Console, ColourBySeverityThenReset)
{
    // Severities 0 to 5 have their own colours. Values outside, tried on both sides with -1 and 6,
    // use the reset sequence as their colour, so it appears before and after the record.
    const std::vector<std::pair<Severity, std::string>> colours{
        {0, "\033[32m"}, {1, "\033[36m"}, {2, "\033[33m"}, {3, "\033[31m"},
        {4, "\033[35m"}, {5, "\033[1;35m"}, {6, "\033[0m"}, {-1, "\033[0m"}};
    for (const auto& [severity, colour] : colours) {
        std::ostringstream captured;
        {
            // The inner scope gives std::cout its own buffer back before the result is checked.
            CoutRedirect redirect(captured.rdbuf());
            ConsoleLogger().log("name", severity, kSetupPipe, "f", 1, "fn", kAB, "message");
        }
        EXPECT_EQ(captured.str(), colour + "name|message|[A]|[B]\n\033[0m") << "severity " << severity;
    }
}

TEST(Console, ResetIsWrittenWhenTheRecordThrows)
{
    ThrowingBuffer buffer;
    {
        CoutRedirect redirect(&buffer);
        // A stream insertion catches what its buffer throws and sets badbit; it rethrows only when
        // badbit is in the exception mask. Without this line no exception would leave log.
        std::cout.exceptions(std::ios::badbit);
        EXPECT_THROW(ConsoleLogger().log("name", 3, kSetupPipe, "f", 1, "fn", kAB, "boom"), std::runtime_error);
    }
    // The record breaks off at the message, yet the reset still arrives. By then badbit is set,
    // and an ordinary insertion into the stream would write nothing.
    EXPECT_EQ(buffer.text, "\033[31mname|\033[0m");
}

TEST(File, AppendsOneRecordPerCall)
{
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char folder[] = "/tmp/diagnostics-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/records.log";
    {
        // The temporary stream closes at the end of the statement, so the text is on file before
        // the sink first appends to it.
        std::ofstream(path) << "earlier\n";
    }
    FileLogger sink(path);
    sink.log("name", 1, kSetupPipe, "f", 1, "fn", {"A"}, "one");
    sink.log("name", 1, 0, "f", 1, "fn", {}, "two");
    EXPECT_EQ(testutil::ReadFile(path), "earlier\nname|one|[A]\nname\r\n\ttwo\n");

    // Each record opens the file anew: a rotated-away file is not written again.
    const std::string rotated = path + ".1";
    ASSERT_EQ(std::rename(path.c_str(), rotated.c_str()), 0);
    sink.log("name", 1, kSetupPipe, "f", 1, "fn", {}, "three");
    EXPECT_EQ(testutil::ReadFile(path), "name|three\n");
    EXPECT_EQ(testutil::ReadFile(rotated), "earlier\nname|one|[A]\nname\r\n\ttwo\n");
    // rmdir removes only an empty folder, so both files go first.
    std::remove(path.c_str());
    std::remove(rotated.c_str());
    rmdir(folder);
}

TEST_F(Diagnostics, LoggerCallsEverySinkInOrder)
{
    Journal journal;
    Logger::addLogger(std::make_unique<RecordingSink>("first", journal));
    Logger::addLogger(std::make_unique<RecordingSink>("second", journal));
    // The two flags together are the 34 seen in the journal.
    const Logger logger("net", 4, kSetupPipe | kSetupLocation);
    logger("a.cpp", 7, "run", kAB, "hello");
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"first:net,4,34,a.cpp,7,run,2,hello",
                                                          "second:net,4,34,a.cpp,7,run,2,hello"}));

    Logger::clearLoggers();
    logger("a.cpp", 8, "run", {}, "unheard");
    // With the sinks gone the second call leaves no entry. The sinks were destroyed in reverse
    // order of registration, and the journal is still alive to record it.
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"first:net,4,34,a.cpp,7,run,2,hello",
                                                          "second:net,4,34,a.cpp,7,run,2,hello",
                                                          "second destroyed", "first destroyed"}));
}

namespace {

// Writes a record in several pieces, yielding between them, so unserialised records
// would interleave.
class SlowSink : public LoggerI {
public:
    explicit SlowSink(std::string& out) : out_(out) {}
    void log(const std::string& name, Severity, Setup, const std::string&, int, const std::string&,
             const Parameters&, const std::string& message) override
    {
        // Appends without a lock of its own: the test relies on Logger letting one call finish
        // before the next begins.
        out_ += name;
        std::this_thread::yield();
        out_ += ":";
        std::this_thread::yield();
        out_ += message + ";";
    }

private:
    std::string& out_;
};

} // namespace

TEST_F(Diagnostics, RecordsFromSeveralThreadsDoNotInterleave)
{
    std::string out;
    // Registered before any thread starts and cleared only after all have been joined, so the list
    // does not change while they log.
    Logger::addLogger(std::make_unique<SlowSink>(out));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the threads run.
        threads.emplace_back([t] {
            const Logger logger("t" + std::to_string(t), 0, 0);
            for (int i = 0; i < 300; ++i)
                logger("f", 1, "fn", {}, "m" + std::to_string(t));
        });
    }
    for (auto& thread : threads)
        thread.join();
    Logger::clearLoggers();

    std::istringstream records(out);
    int count = 0;
    for (std::string record; std::getline(records, record, ';'); ++count) {
        // A whole record such as "t2:m2" has five characters, with the thread's number at 1 and 4.
        // Pieces of two records mixed together would break the length or the match.
        ASSERT_EQ(record.size(), 5u) << record;
        EXPECT_EQ(record[1], record[4]) << record; // "tN:mN"
    }
    // 4 threads with 300 records each. The final ';' adds no empty record, since getline finds
    // nothing after it.
    EXPECT_EQ(count, 1200);
}

namespace {

// A death test matches its pattern against the child's standard error, so the record has to be
// written there.
class StderrSink : public LoggerI {
public:
    void log(const std::string& name, Severity, Setup setup, const std::string& file, int line,
             const std::string& function, const Parameters& parameters, const std::string& message) override
    {
        logToStream(std::cerr, name, setup, file, line, function, parameters, message);
    }
};

} // namespace

TEST(DiagnosticsDeathTest, AbortBitAbortsWithoutSinks)
{
    // In this style the child runs the test binary again up to the death statement instead of
    // carrying on from a bare fork, so the lines before that statement run in the child as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Logger::clearLoggers();
    const Logger logger("fatal", 5, kSetupAbort);
    EXPECT_DEATH(logger("f", 1, "fn", {}, "bye"), "");
}

TEST(DiagnosticsDeathTest, AbortBitWritesAbortingAfterTheRecord)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sink is registered inside the statement, so only the dying child has it and the parent's
    // list stays untouched. The pattern is a regular expression, hence the escaped bars, brackets
    // and dots; it requires the complete record, newline included, directly before the abort
    // notice.
    EXPECT_DEATH(
        {
            Logger::addLogger(std::make_unique<StderrSink>());
            Logger("fatal", 5, kSetupAbort | kSetupPipe)("f", 1, "fn", {"X"}, "bye");
        },
        "fatal\\|bye\\|\\[X\\]\nAborting\\.\\.\\.\n");
}
