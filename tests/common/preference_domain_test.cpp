// Preference domains: pending values, synchronising with the file, several writers.
#include "Common/PreferenceDomain.h"
#include "config_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(PreferenceDomain, PendingValuesAreSeenAtOnceAndReachTheFileAtSynchronize)
{
    TempFolder folder;
    const auto file = folder / "sub" / "dir" / "d.plist";
    PreferenceDomain domain(file, 0600, 0700);

    domain.SetValue("a", String("1"));
    EXPECT_EQ(StringValue(domain, "a"), "1");
    EXPECT_FALSE(std::filesystem::exists(file));

    ASSERT_TRUE(domain.Synchronize());
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    PreferenceDomain other(file, 0600, 0700);
    EXPECT_EQ(StringValue(other, "a"), std::nullopt) << "nothing is read before Synchronize";
    ASSERT_TRUE(other.Synchronize());
    EXPECT_EQ(StringValue(other, "a"), "1");
}

TEST(PreferenceDomain, SynchronizeSeesAnotherWritersChangesAndRemovals)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    PreferenceDomain reader(file, 0600, 0700);
    PreferenceDomain writer(file, 0600, 0700);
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
TEST(PreferenceDomain, HoldsArraysAndBooleansAcrossProcesses)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    ASSERT_EQ(RunInChild([&] {
        PreferenceDomain domain(file, 0600, 0700);
        PlistPtr codes(plist_new_array());
        for (const char* code : {"C-100", "C-7", "\xe2\x82\xac-1"})
            plist_array_append_item(codes.get(), plist_new_string(code));
        domain.SetValue("CBCodes", std::move(codes));
        domain.SetValue("flag", PlistPtr(plist_new_bool(1)));
        return domain.Synchronize() ? 0 : 1;
    }), 0);

    PreferenceDomain domain(file, 0600, 0700);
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

TEST(PreferenceDomain, ConcurrentWritersOfDifferentKeysLoseNothing)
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
                PreferenceDomain domain(file, 0600, 0700);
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

    PreferenceDomain domain(file, 0600, 0700);
    ASSERT_TRUE(domain.Synchronize());
    for (const char* prefix : {"child", "parent"})
        for (int t = 0; t < kThreads; ++t)
            for (int k = 0; k < kKeys; ++k) {
                const std::string key = prefix + std::to_string(t) + "-" + std::to_string(k);
                EXPECT_EQ(StringValue(domain, key.c_str()), key);
            }
}

TEST(PreferenceDomain, ABrokenFileReadsAsEmptyAndTheNextWriteMovesItAside)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    const std::string broken = "<plist><dict><key>a</key><string>cut";
    WriteFile(file, broken);
    PreferenceDomain domain(file, 0600, 0700);
    EXPECT_FALSE(domain.Synchronize());
    EXPECT_FALSE(domain.CopyValue("a"));

    StderrCapture capture;
    domain.SetValue("b", String("2"));
    EXPECT_TRUE(domain.Synchronize());
    EXPECT_EQ(Count(capture.Text(), "could not be read as a dictionary; it was moved aside as " + file.string() +
                                        ".corrupt-"),
              1);
    PreferenceDomain fresh(file, 0600, 0700);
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
TEST(PreferenceDomain, ReadsFollowChangesOfTheFileOnly)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    PreferenceDomain reader(file, 0600, 0700);
    PreferenceDomain writer(file, 0600, 0700);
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
    ASSERT_TRUE(reader.Synchronize());
    EXPECT_FALSE(reader.CopyValue("a"));
}

TEST(PreferenceDomain, FailedWritesStayPendingAndAreRetried)
{
    TempFolder folder;
    const auto file = folder / "d.plist";
    std::filesystem::create_directory(file.string() + ".lock");
    PreferenceDomain domain(file, 0600, 0700);
    domain.SetValue("a", String("1"));
    EXPECT_FALSE(domain.Synchronize());
    EXPECT_EQ(StringValue(domain, "a"), "1");

    std::filesystem::remove(file.string() + ".lock");
    EXPECT_TRUE(domain.Synchronize());
    PreferenceDomain fresh(file, 0600, 0700);
    ASSERT_TRUE(fresh.Synchronize());
    EXPECT_EQ(StringValue(fresh, "a"), "1");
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
