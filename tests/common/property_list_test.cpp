// Property-list files: reading, atomic writes and locked updates.
#include "Common/Configuration.h"
#include "Common/PropertyList.h"
#include "tests/common/ConfigFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>

using namespace configtest;

namespace {

// Checks how property-list files are read, replaced and updated under a lock, using real files in
// a temporary folder for each test. A read gives an owning pointer, or null with a reason, and the
// value helpers turn nodes into optionals, so a missing value differs from an empty one. The
// update tests pass an edit callback that works on the parsed root between the locked read and the
// write, first alone and then from nine threads in three processes. The last test sets a reader
// against a writer and uses two fields that must agree to notice a file caught halfway.
TEST(CreatePropertyListFromFile, TellsMissingUnreadableAndMalformedApart)
{
    TempFolder folder;
    PlistReadError why = PlistReadError::None;

    EXPECT_FALSE(CreatePropertyListFromFile(folder / "none.plist", &why));
    EXPECT_EQ(why, PlistReadError::Missing);

    EXPECT_FALSE(CreatePropertyListFromFile(folder.path(), &why));
    EXPECT_EQ(why, PlistReadError::Unreadable);

    ASSERT_EQ(mkfifo((folder / "fifo.plist").c_str(), 0600), 0);
    EXPECT_FALSE(CreatePropertyListFromFile(folder / "fifo.plist", &why)) << "and it does not block";
    EXPECT_EQ(why, PlistReadError::Unreadable);

    WriteFile(folder / "junk.plist", "not a property list");
    EXPECT_FALSE(CreatePropertyListFromFile(folder / "junk.plist", &why));
    EXPECT_EQ(why, PlistReadError::Malformed);

    WriteFile(folder / "good.plist", PlistText("<key>a</key><string>b</string>\n"));
    const PlistPtr root = CreatePropertyListFromFile(folder / "good.plist", &why);
    EXPECT_EQ(why, PlistReadError::None);
    ASSERT_TRUE(PlistDictionary(root));
    EXPECT_EQ(CFStringToCString(plist_dict_get_item(root.get(), "a")), "b");
}

// Null and a node of another type both give nullopt, while an empty string gives an empty text, so
// callers can tell "no string" from "empty string".
TEST(CFStringToCString, GivesTheUtf8TextOfStringsOnly)
{
    EXPECT_EQ(CFStringToCString(nullptr), std::nullopt);
    const PlistPtr number(plist_new_uint(5));
    EXPECT_EQ(CFStringToCString(number.get()), std::nullopt);
    const PlistPtr empty(plist_new_string(""));
    EXPECT_EQ(CFStringToCString(empty.get()), "");
    // The escapes are the two-byte UTF-8 forms of ü and ß. The space after \x9f is needed: the d
    // of "dich" is a hex digit and would be read as part of the escape.
    const PlistPtr text(plist_new_string("Gr\xc3\xbc\xc3\x9f dich"));
    EXPECT_EQ(CFStringToCString(text.get()), "Gr\xc3\xbc\xc3\x9f dich");
}

// Only integer nodes give a value; text that looks like a number and booleans do not. Of a wider
// integer the low 32 bits are kept and read as signed.
TEST(PlistInt32Value, ReadsIntegersAsSigned32Bit)
{
    EXPECT_EQ(PlistInt32Value(nullptr), std::nullopt);
    const PlistPtr text(plist_new_string("5"));
    EXPECT_EQ(PlistInt32Value(text.get()), std::nullopt);
    const PlistPtr yes(plist_new_bool(1));
    EXPECT_EQ(PlistInt32Value(yes.get()), std::nullopt);
    // Stored as 2^64 - 1, whose low 32 bits are all set, which reads as -1.
    const PlistPtr minusOne(plist_new_uint(static_cast<uint64_t>(-1)));
    EXPECT_EQ(PlistInt32Value(minusOne.get()), -1);
    // 0x100000005 is 2^32 + 5; dropping the upper half leaves 5, so a number that is too wide is
    // cut, not refused.
    const PlistPtr wide(plist_new_uint(0x100000005ull));
    EXPECT_EQ(PlistInt32Value(wide.get()), 5);
}

TEST(WritePropertyListToFile, ReplacesTheFileWithTheGivenModeAndLeavesNoTemporaryFile)
{
    TempFolder folder;
    const auto file = folder / "x.plist";
    WriteFile(file, "old");
    const PlistPtr root(plist_new_dict());
    // The dictionary takes over the new node and frees it with root, so it must not be freed here.
    plist_dict_set_item(root.get(), "k", plist_new_string("v"));

    ASSERT_TRUE(WritePropertyListToFile(file, root.get(), 0600));

    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask 07777 includes the set-id and sticky bits, so a stray one of those fails as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The temporary root lives to the end of the whole expression, which keeps the node valid
    // while its text is copied. Split over two statements, this would need a named root.
    EXPECT_EQ(CFStringToCString(plist_dict_get_item(CreatePropertyListFromFile(file).get(), "k")), "v");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path()))
        ++entries;
    // x.plist alone: a temporary or lock file left beside it would make this 2.
    EXPECT_EQ(entries, 1);

    // The missing parent folder is not created; the write reports failure instead.
    EXPECT_FALSE(WritePropertyListToFile(folder / "no-folder" / "x.plist", root.get(), 0600));
}

TEST(UpdatePropertyListFile, AnEditThatDeclinesWritesNothing)
{
    TempFolder folder;
    const auto file = folder / "x.plist";
    WriteFile(file, "junk");
    bool sawNull = false;
    // The edit gets the root by reference and decides the outcome: false means nothing is written,
    // and the update returns false too.
    EXPECT_FALSE(UpdatePropertyListFile(file, 0644, [&](PlistPtr& root) {
        sawNull = !root;
        return false;
    }));
    EXPECT_TRUE(sawNull) << "an unparsable file reaches the edit as no root";
    EXPECT_EQ(ReadFile(file), "junk");
}

// Writers in several threads and processes, each adding its own keys: the lock makes
// every read-modify-write see the others' keys.
TEST(UpdatePropertyListFile, ConcurrentUpdatersLoseNoKey)
{
    TempFolder folder;
    const auto file = folder / "shared.plist";
    // Gives 3 * 3 * 8 = 72 different keys, from p0t0-0 to p2t2-7.
    constexpr int kProcesses = 3, kThreads = 3, kKeys = 8;

    const auto addKeys = [&](const std::string& prefix) {
        bool ok = true;
        for (int k = 0; k < kKeys; ++k) {
            const std::string key = prefix + "-" + std::to_string(k);
            // The update stands to the left of &&, so it runs for every key even after an earlier
            // one has failed.
            ok = UpdatePropertyListFile(file, 0600, [&](PlistPtr& root) {
                     // Whoever comes first finds no file and gets no dictionary, so one is made
                     // here. Later updaters must keep the one they are given, or they would drop
                     // the others' keys.
                     if (!PlistDictionary(root))
                         root.reset(plist_new_dict());
                     plist_dict_set_item(root.get(), key.c_str(), plist_new_string(key.c_str()));
                     return true;
                 }) && ok;
        }
        return ok;
    };
    const auto runThreads = [&](const std::string& process) {
        // Several threads may store into it at once, hence atomic.
        std::atomic<bool> ok{true};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                if (!addKeys(process + "t" + std::to_string(t)))
                    ok = false;
            });
        for (auto& thread : threads)
            thread.join();
        return ok.load();
    };

    std::vector<pid_t> children;
    fflush(nullptr);
    for (int p = 1; p < kProcesses; ++p) {
        // All forks happen before this process starts threads of its own. A child has only the
        // forking thread, so a lock held by another thread at that moment would stay held in the
        // child.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // _exit keeps the child out of the rest of the test and of the exit handlers; its result
        // travels in the exit code.
        if (pid == 0)
            _exit(runThreads("p" + std::to_string(p)) ? 0 : 1);
        children.push_back(pid);
    }
    // Runs while the children are at work, so all three processes compete for the file.
    EXPECT_TRUE(runThreads("p0"));
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const PlistPtr root = CreatePropertyListFromFile(file);
    ASSERT_TRUE(PlistDictionary(root));
    // No two keys are equal, so each lost update lowers the count below 72.
    EXPECT_EQ(plist_dict_get_size(root.get()), static_cast<uint32_t>(kProcesses * kThreads * kKeys));
}

// A reader beside the writer sees a whole file every time, and the keys the writer
// does not own stay.
TEST(PelloraWriteConfiguration, ReaderBesideTheWriterNeverSeesAPartialFile)
{
    TempFolder folder;
    const auto file = folder / "vnd.pellora.pelloracfg.plist";
    // The first file already meets the reader's rule, host-0 with port 0, so a read before the
    // first write is not counted as bad. regionSearch is not among the values passed to the
    // writer.
    WriteFile(file, PlistText("<key>regionSearch</key><string>/Region/A</string>\n"
                              "<key>serverName</key><string>host-0</string>\n"
                              "<key>serverPort</key><integer>0</integer>\n"));
    constexpr int kWrites = 150;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};

    std::thread reader([&] {
        // The second condition forces at least one read, even if the writer has finished before
        // this thread gets going.
        while (!done || reads == 0) {
            const PlistPtr root = CreatePropertyListFromFile(file);
            const plist_t dict = PlistDictionary(root);
            const auto name = dict ? CFStringToCString(plist_dict_get_item(dict, "serverName")) : std::nullopt;
            const auto port = dict ? PlistInt32Value(plist_dict_get_item(dict, "serverPort")) : std::nullopt;
            const auto region = dict ? CFStringToCString(plist_dict_get_item(dict, "regionSearch")) : std::nullopt;
            // Name and port must come from the same write: host-7 goes with 7, and host-7 with 6
            // is a mixture. The two null checks come first because the last comparison
            // dereferences both.
            if (!name || !port || region != "/Region/A" || *name != "host-" + std::to_string(*port))
                ++bad;
            ++reads;
        }
    });
    for (int i = 1; i <= kWrites; ++i) {
        // The same i goes into the name and the port, which is what lets the reader compare them.
        PelloraWriteConfiguration(file, "host-" + std::to_string(i), static_cast<uint64_t>(i), 5001, 8089);
    }
    // Must come before the join, as the reader loops until it sees this.
    done = true;
    reader.join();

    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    EXPECT_EQ(PelloraServerIp(file), "host-" + std::to_string(kWrites));
    EXPECT_EQ(RegionSearchPath(file), "/Region/A");
}

} // namespace
