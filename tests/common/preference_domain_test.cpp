// Preference domains: pending values, synchronising with the file, several writers;
// each behaviour holds for both ways of writing (whole file, journal).
#include "Common/PreferenceDomain.h"
#include "Common/PreferenceJournal.h"
#include "tests/common/ConfigFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <thread>

using namespace configtest;

namespace {

PlistPtr String(const char* text)
{
    return PlistPtr(plist_new_string(text));
}

std::optional<std::string> StringValue(const PreferenceDomain& domain, const char* key)
{
    return CFStringToCString(domain.CopyValue(key).get());
}

using WriteMode = PreferenceDomain::WriteMode;

class PreferenceDomainTest : public testing::TestWithParam<WriteMode> {
protected:
    // A domain object of the file, as another thread or process would make it.
    std::unique_ptr<PreferenceDomain> Domain(const std::filesystem::path& file) const
    {
        return std::make_unique<PreferenceDomain>(file, 0600, 0700, GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(WriteModes, PreferenceDomainTest, testing::Values(WriteMode::WholeFile, WriteMode::Journal),
                         [](const testing::TestParamInfo<WriteMode>& info) {
                             return info.param == WriteMode::Journal ? "Journal" : "WholeFile";
                         });

TEST_P(PreferenceDomainTest, PendingValuesAreSeenAtOnceAndReachTheFileAtSynchronize)
{
    TempFolder folder;
    const auto file = folder / "sub" / "dir" / "d.plist";
    const auto domainObject = Domain(file);
    PreferenceDomain& domain = *domainObject;

    // A journal takes the first small write; the file itself comes when it is folded in.
    const auto written = GetParam() == WriteMode::Journal ? PreferenceJournalPath(file) : file;
    domain.SetValue("a", String("1"));
    EXPECT_EQ(StringValue(domain, "a"), "1");
    EXPECT_FALSE(std::filesystem::exists(written));

    ASSERT_TRUE(domain.Synchronize());
    struct stat st {};
    ASSERT_EQ(stat(written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const auto otherObject = Domain(file);
    PreferenceDomain& other = *otherObject;
    EXPECT_EQ(StringValue(other, "a"), std::nullopt) << "nothing is read before Synchronize";
    ASSERT_TRUE(other.Synchronize());
    EXPECT_EQ(StringValue(other, "a"), "1");
}

TEST_P(PreferenceDomainTest, SynchronizeSeesAnotherWritersChangesAndRemovals)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    const auto readerObject = Domain(file);
    PreferenceDomain& reader = *readerObject;
    const auto writerObject = Domain(file);
    PreferenceDomain& writer = *writerObject;
    writer.SetValue("a", String("1"));
    writer.SetValue("b", String("2"));
    ASSERT_TRUE(writer.Synchronize());
    ASSERT_TRUE(reader.Synchronize());
    EXPECT_EQ(StringValue(reader, "b"), "2");

    writer.SetValue("b", nullptr);
    writer.SetValue("a", String("changed"));
    ASSERT_TRUE(writer.Synchronize());
    EXPECT_EQ(StringValue(reader, "a"), "1") << "the cache holds until the next Synchronize";
    ASSERT_TRUE(reader.Synchronize());
    EXPECT_EQ(StringValue(reader, "a"), "changed");
    EXPECT_FALSE(reader.CopyValue("b"));
}

// The menu-bar application keeps arrays (recent billing codes) and booleans here too.
TEST_P(PreferenceDomainTest, HoldsArraysAndBooleansAcrossProcesses)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    ASSERT_EQ(RunInChild([&] {
        const auto domainObject = Domain(file);
        PreferenceDomain& domain = *domainObject;
        PlistPtr codes(plist_new_array());
        for (const char* code : {"C-100", "C-7", "\xe2\x82\xac-1"})
            plist_array_append_item(codes.get(), plist_new_string(code));
        domain.SetValue("CBCodes", std::move(codes));
        domain.SetValue("flag", PlistPtr(plist_new_bool(1)));
        return domain.Synchronize() ? 0 : 1;
    }), 0);

    const auto domainObject = Domain(file);
    PreferenceDomain& domain = *domainObject;
    ASSERT_TRUE(domain.Synchronize());
    const PlistPtr codes = domain.CopyValue("CBCodes");
    ASSERT_TRUE(codes);
    ASSERT_EQ(plist_get_node_type(codes.get()), PLIST_ARRAY);
    ASSERT_EQ(plist_array_get_size(codes.get()), 3u);
    EXPECT_EQ(CFStringToCString(plist_array_get_item(codes.get(), 0)), "C-100");
    EXPECT_EQ(CFStringToCString(plist_array_get_item(codes.get(), 2)), "\xe2\x82\xac-1");
    const PlistPtr flag = domain.CopyValue("flag");
    ASSERT_TRUE(flag);
    ASSERT_EQ(plist_get_node_type(flag.get()), PLIST_BOOLEAN);
    EXPECT_TRUE(plist_bool_val_is_true(flag.get()));
}

TEST_P(PreferenceDomainTest, ConcurrentWritersOfDifferentKeysLoseNothing)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    constexpr int kThreads = 4, kKeys = 10;
    const auto writeKeys = [&](const std::string& prefix) {
        std::vector<std::thread> threads;
        std::atomic<bool> ok{true};
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Each thread has a domain object of its own: only the file lock orders them.
                const auto domainObject = Domain(file);
                PreferenceDomain& domain = *domainObject;
                for (int k = 0; k < kKeys; ++k) {
                    const std::string key = prefix + std::to_string(t) + "-" + std::to_string(k);
                    domain.SetValue(key, String(key.c_str()));
                    if (!domain.Synchronize())
                        ok = false;
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        return ok.load();
    };

    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(writeKeys("child") ? 0 : 1);
    EXPECT_TRUE(writeKeys("parent"));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto domainObject = Domain(file);
    PreferenceDomain& domain = *domainObject;
    ASSERT_TRUE(domain.Synchronize());
    for (const char* prefix : {"child", "parent"})
        for (int t = 0; t < kThreads; ++t)
            for (int k = 0; k < kKeys; ++k) {
                const std::string key = prefix + std::to_string(t) + "-" + std::to_string(k);
                EXPECT_EQ(StringValue(domain, key.c_str()), key);
            }
}

TEST_P(PreferenceDomainTest, ABrokenFileReadsAsEmptyAndTheNextWriteMovesItAside)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    const std::string broken = "<plist><dict><key>a</key><string>cut";
    WriteFile(file, broken);
    const auto domainObject = Domain(file);
    PreferenceDomain& domain = *domainObject;
    EXPECT_FALSE(domain.Synchronize());
    EXPECT_FALSE(domain.CopyValue("a"));

    StderrCapture capture;
    domain.SetValue("b", String("2"));
    EXPECT_TRUE(domain.Synchronize());
    EXPECT_EQ(Count(capture.Text(), "could not be read as a dictionary; it was moved aside as " + file.string() +
                                        ".corrupt-"),
              1);
    const auto freshObject = Domain(file);
    PreferenceDomain& fresh = *freshObject;
    ASSERT_TRUE(fresh.Synchronize());
    EXPECT_EQ(StringValue(fresh, "b"), "2");
    // The unreadable file is kept, unchanged, beside the new one.
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        if (entry.path().filename().string().rfind("d.plist.corrupt-", 0) == 0)
            kept.push_back(ReadFile(entry.path()));
    }
    EXPECT_EQ(kept, std::vector<std::string>{broken});
}

// Reads come from the cache until the file changes; a change by another writer (here
// another domain object, as another process would) is seen at the next read.
TEST_P(PreferenceDomainTest, ReadsFollowChangesOfTheFileOnly)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    const auto readerObject = Domain(file);
    PreferenceDomain& reader = *readerObject;
    const auto writerObject = Domain(file);
    PreferenceDomain& writer = *writerObject;
    writer.SetValue("a", String("1"));
    ASSERT_TRUE(writer.Synchronize());
    ASSERT_TRUE(reader.Synchronize());
    EXPECT_EQ(StringValue(reader, "a"), "1");

    writer.SetValue("a", String("2"));
    writer.SetValue("b", nullptr);
    ASSERT_TRUE(writer.Synchronize());
    ASSERT_TRUE(reader.Synchronize());
    EXPECT_EQ(StringValue(reader, "a"), "2");

    std::filesystem::remove(file);
    std::filesystem::remove(PreferenceJournalPath(file));
    ASSERT_TRUE(reader.Synchronize());
    EXPECT_FALSE(reader.CopyValue("a"));
}

TEST_P(PreferenceDomainTest, FailedWritesStayPendingAndAreRetried)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    std::filesystem::create_directory(file.string() + ".lock");
    const auto domainObject = Domain(file);
    PreferenceDomain& domain = *domainObject;
    domain.SetValue("a", String("1"));
    EXPECT_FALSE(domain.Synchronize());
    EXPECT_EQ(StringValue(domain, "a"), "1");

    std::filesystem::remove(file.string() + ".lock");
    EXPECT_TRUE(domain.Synchronize());
    const auto freshObject = Domain(file);
    PreferenceDomain& fresh = *freshObject;
    ASSERT_TRUE(fresh.Synchronize());
    EXPECT_EQ(StringValue(fresh, "a"), "1");
}

// The keys and string values the file alone holds (without its journal).
std::map<std::string, std::string> FileOnly(const std::filesystem::path& file)
{
    std::map<std::string, std::string> values;
    const PlistPtr root = CreatePropertyListFromFile(file);
    if (const plist_t dict = PlistDictionary(root))
        ForEachDictionaryItem(dict, [&](const char* key, plist_t value) {
            values[key] = CFStringToCString(value).value_or("?");
        });
    return values;
}

// Every key and string value a fresh domain object reads.
std::map<std::string, std::string> ReadBack(const std::filesystem::path& file)
{
    PreferenceDomain domain(file, 0600, 0700);
    domain.Synchronize();
    std::map<std::string, std::string> values;
    for (const std::string& key : domain.CopyKeys())
        values[key] = StringValue(domain, key.c_str()).value_or("?");
    return values;
}

void Write(PreferenceDomain& domain, std::map<std::string, std::optional<std::string>> changes)
{
    for (const auto& [key, value] : changes)
        domain.SetValue(key, value ? String(value->c_str()) : nullptr);
    ASSERT_TRUE(domain.Synchronize());
}

using Values = std::map<std::string, std::string>;

TEST(PreferenceJournal, WritesGoToTheJournalUntilCompactWritesTheWholeFile)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    PreferenceDomain domain(file, 0600, 0700, WriteMode::Journal);
    Write(domain, {{"a", "1"}, {"b", "1"}});
    Write(domain, {{"a", std::nullopt}, {"b", "2"}, {"c", "3"}});
    EXPECT_FALSE(std::filesystem::exists(file)) << "small writes only append";
    struct stat st {};
    ASSERT_EQ(stat(PreferenceJournalPath(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadBack(file), (Values{{"b", "2"}, {"c", "3"}}));
    EXPECT_EQ(domain.CopyKeys(), (std::vector<std::string>{"b", "c"}));

    ASSERT_TRUE(domain.Compact());
    EXPECT_EQ(FileOnly(file), (Values{{"b", "2"}, {"c", "3"}}));
    EXPECT_EQ(std::filesystem::file_size(PreferenceJournalPath(file)), 0u);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A whole-file writer of the same domain keeps what the journal holds.
    Write(domain, {{"d", "4"}});
    PreferenceDomain whole(file, 0600, 0700, WriteMode::WholeFile);
    Write(whole, {{"e", "5"}});
    EXPECT_EQ(FileOnly(file), (Values{{"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}));
    EXPECT_EQ(ReadBack(file), FileOnly(file));
}

// A crash leaves a record cut short, or a tail that is no record at all: the records
// before it count, the tail does not, and the next write drops it with a line.
TEST(PreferenceJournal, ATornTailIsIgnoredAndDroppedByTheNextWrite)
{
    std::map<std::string, PlistPtr> lost;
    lost["lost"] = String("x");
    const std::string record = EncodePreferenceJournalRecord(lost);
    std::string flipped = record;
    flipped.back() = static_cast<char>(flipped.back() ^ 0x20);
    const struct {
        const char* name;
        std::string tail;
    } cases[] = {
        {"half a record", record.substr(0, record.size() / 2)},
        {"a head only", record.substr(0, 8)},
        {"a changed byte", flipped},
        {"zeros", std::string(64, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto file = folder / "d.plist";
        PreferenceDomain writer(file, 0600, 0700, WriteMode::Journal);
        Write(writer, {{"a", "1"}});
        Write(writer, {{"b", "2"}});
        const std::string whole = ReadFile(PreferenceJournalPath(file));
        WriteFile(PreferenceJournalPath(file), whole + c.tail);
        EXPECT_EQ(ReadBack(file), (Values{{"a", "1"}, {"b", "2"}}));

        StderrCapture capture;
        PreferenceDomain next(file, 0600, 0700, WriteMode::Journal);
        Write(next, {{"c", "3"}});
        EXPECT_EQ(Count(capture.Text(), "Preference journal " + PreferenceJournalPath(file).string() + " ends in " +
                                            std::to_string(c.tail.size()) + " bytes of an unfinished write"),
                  1);
        EXPECT_EQ(ReadBack(file), (Values{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
        EXPECT_EQ(ReadFile(PreferenceJournalPath(file)).substr(0, whole.size()), whole);
    }
}

// One changed byte in the middle of the journal is damage, not the end of it: the
// records behind it still count, the journal is kept aside with a line first, and the
// file alone then holds every whole record. A byte of a value that still parses is
// caught by the record's checksum.
TEST(PreferenceJournal, ADamagedRecordWithRecordsAfterItIsSetAsideAndTheRestKept)
{
    const struct {
        const char* name;
        std::size_t offset;  // of the changed byte; npos: the first byte of "first value"
    } cases[] = {
        {"a byte of a value", std::string::npos},
        {"a byte of the length", 1},
        {"a byte of the checksum", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto file = folder / "d.plist";
        const auto journalPath = PreferenceJournalPath(file);
        {
            PreferenceDomain writer(file, 0600, 0700, WriteMode::Journal);
            Write(writer, {{"a", "first value"}});
            Write(writer, {{"b", "2"}});
            Write(writer, {{"c", "3"}});
        }
        std::string journal = ReadFile(journalPath);
        const std::size_t at = c.offset != std::string::npos ? c.offset : journal.find("first value");
        ASSERT_NE(at, std::string::npos);
        journal[at] = static_cast<char>(journal[at] ^ 0x01);
        WriteFile(journalPath, journal);

        StderrCapture capture;
        PreferenceDomain reader(file, 0600, 0700, WriteMode::Journal);
        ASSERT_TRUE(reader.Synchronize());
        const std::string log = capture.Text();
        EXPECT_EQ(StringValue(reader, "a"), std::nullopt);
        EXPECT_EQ(StringValue(reader, "b"), "2");
        EXPECT_EQ(StringValue(reader, "c"), "3");
        const std::size_t damaged = log.find("Preference journal " + journalPath.string() + " is damaged");
        const std::size_t aside = log.find("was moved aside as " + journalPath.string() + ".corrupt-");
        ASSERT_NE(damaged, std::string::npos) << log;
        ASSERT_NE(aside, std::string::npos) << log;
        EXPECT_LT(damaged, aside);
        std::size_t kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            if (entry.path().filename().string().rfind("d.plist.journal.corrupt-", 0) == 0) {
                ++kept;
                EXPECT_EQ(ReadFile(entry.path()), journal);
            }
        }
        EXPECT_EQ(kept, 1u);
        EXPECT_EQ(FileOnly(file), (Values{{"b", "2"}, {"c", "3"}}));
        EXPECT_FALSE(std::filesystem::exists(journalPath));

        // Writing goes on as before, through a fresh journal.
        Write(reader, {{"d", "4"}});
        EXPECT_EQ(ReadBack(file), (Values{{"b", "2"}, {"c", "3"}, {"d", "4"}}));
    }
}

// A crash after the whole file was written but before the journal was emptied: the
// journal applies again on top of the file and changes nothing.
TEST(PreferenceJournal, AJournalAlreadyInTheFileChangesNothing)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    PreferenceDomain domain(file, 0600, 0700, WriteMode::Journal);
    Write(domain, {{"a", "1"}, {"b", "1"}, {"c", "1"}});
    Write(domain, {{"a", std::nullopt}, {"b", "2"}});
    Write(domain, {{"a", "3"}, {"c", std::nullopt}});
    const std::string journal = ReadFile(PreferenceJournalPath(file));
    ASSERT_TRUE(domain.Compact());
    WriteFile(PreferenceJournalPath(file), journal);
    EXPECT_EQ(ReadBack(file), (Values{{"a", "3"}, {"b", "2"}}));
}

// The whole file is written again once the journal has grown as big as the file (at
// least 256 KiB): each write costs its own size, and the journal never outgrows the
// file by much.
TEST(PreferenceJournal, TheJournalIsFoldedIntoTheFileOnceItIsAsBigAsTheFile)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    PreferenceDomain domain(file, 0600, 0700, WriteMode::Journal);
    const std::string big(100 * 1024, 'x');
    Values expected;
    for (int i = 0; i < 4; ++i) {
        const std::string key = "v" + std::to_string(i);
        Write(domain, {{key, big}});
        expected[key] = big;
    }
    // The third write would have made the journal 300 KiB: the file took all three.
    EXPECT_EQ(FileOnly(file), (Values{{"v0", big}, {"v1", big}, {"v2", big}}));
    const auto journalSize = std::filesystem::file_size(PreferenceJournalPath(file));
    EXPECT_GT(journalSize, big.size());
    EXPECT_LT(journalSize, 2 * big.size());
    EXPECT_EQ(ReadBack(file), expected);
}

TEST(PreferenceDomainForFile, GivesOneObjectPerFile)
{
    TempFolder folder;
    PreferenceDomain& a = PreferenceDomainForFile(folder / "a.plist", 0600, 0700);
    EXPECT_EQ(&a, &PreferenceDomainForFile(folder / "a.plist", 0600, 0700));
    EXPECT_NE(&a, &PreferenceDomainForFile(folder / "b.plist", 0600, 0700));
    EXPECT_EQ(DaemonPreferenceDomain().File(), "/var/pellora/vnd.pellora.pellorad.plist");
}

} // namespace
