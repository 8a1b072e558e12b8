/*
 * Checks notifications that root posts by writing a file named after the notification in a fixed
 * folder, and that observers receive through a run loop. The tests work on the real folder as
 * root, so each starts by removing it and refuses to run outside the sandbox. Where the rights of
 * an ordinary user matter, a forked child gives up root first and reports back through its exit
 * status or a pipe.
 */
#include "Platform/RunLoop.h"
#include "Platform/SystemNotify.h"
#include "Platform/UniqueFd.h"

#include "tests/platform/Rendezvous.h"
#include "tests/support/testutil/Programs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

using testutil::kNobody;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kName = "PelloraDaemonRestart";

class SystemNotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, and it also returns before
        // the removal below, so a run outside the sandbox deletes nothing.
        ASSERT_STREQ(getenv("PELLORA_SANDBOX"), "1") << "needs the test sandbox";
        ASSERT_EQ(::geteuid(), 0u);
        fs::remove_all(SystemNotify::kFolder);
    }

    static std::vector<std::string> FolderEntries()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(SystemNotify::kFolder))
            names.push_back(entry.path().filename());
        // The directory iterator gives no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs fn in a child process that gave up root for nobody; returns its exit status
    // (or -1). fn must only use async-signal-safe calls and _exit.
    template <class Fn>
    static int AsNobody(Fn fn)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The user id goes last: once root is given up, the calls that change the groups would
            // be refused. Status 100 marks a failure here, apart from the results of fn.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0)
                ::_exit(100);
            ::_exit(fn());
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(SystemNotifyTest, NamesAreOneSafePathComponent)
{
    for (const char* good : {"PelloraDaemonRestart", "a", "name with space", "x.y-z_1"})
        EXPECT_TRUE(SystemNotify::IsValidName(good)) << good;
    // One character over the limit; 200 characters are still accepted at the end of this test.
    const std::string tooLong(201, 'n');
    // The length passed with "a\0b" keeps the zero byte inside the string. Without it the string
    // would end at "a", which is a valid name.
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."),
                                  std::string(".hidden"), std::string("a/b"), std::string("../x"),
                                  std::string("/abs"), std::string("a\nb"), std::string("a\x7f"),
                                  std::string("a\0b", 3), tooLong})
        EXPECT_FALSE(SystemNotify::IsValidName(bad)) << bad;
    EXPECT_TRUE(SystemNotify::IsValidName(std::string(200, 'n')));
}

TEST_F(SystemNotifyTest, BadNameIsRefusedAndWritesNothing)
{
    for (const char* bad : {"", "../escape", "a/b", ".x"})
        EXPECT_EQ(SystemNotify::post(bad), EINVAL) << bad;
    // The name is checked before anything is created, so even the folder is still missing.
    EXPECT_FALSE(fs::exists(SystemNotify::kFolder));
    EXPECT_FALSE(fs::exists("/run/escape"));

    auto loop = CreateAsioRunLoop();
    int error = 0;
    EXPECT_EQ(SystemNotify::observe("a/b", *loop, [] {}, &error), nullptr);
    EXPECT_EQ(error, EINVAL);
}

TEST_F(SystemNotifyTest, PostRewritesTheFileInARootOnlyFolder)
{
    // Under umask 077 a folder made with mode 0755 would come out as 0700, so the mode check below
    // shows that post() does not depend on the caller's umask. The usual 022 is put back before
    // the first assertion that could leave the test.
    ASSERT_EQ(::umask(077), 022);
    const int first = SystemNotify::post(kName);
    const int second = SystemNotify::post(kName);
    ::umask(022);
    ASSERT_EQ(first, 0);
    ASSERT_EQ(second, 0);
    struct stat st {};
    // lstat() does not follow links, so a link to a folder would fail the next check.
    ASSERT_EQ(::lstat(SystemNotify::kFolder, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{kName}); // no temporary left
}

TEST_F(SystemNotifyTest, RootPostReachesObserverOncePerPost)
{
    auto loop = CreateAsioRunLoop();
    int calls = 0;
    int otherCalls = 0;
    int error = -1;
    // The callback runs on the loop's thread, which is the test thread inside run(), so plain
    // counters are enough.
    auto observation = SystemNotify::observe(kName, *loop, [&] {
        EXPECT_TRUE(loop->isLoopThread());
        if (++calls == 3)
            loop->stop();
    }, &error);
    ASSERT_NE(observation, nullptr);
    EXPECT_EQ(error, 0);
    auto other = SystemNotify::observe("SomethingElse", *loop, [&] { ++otherCalls; });
    ASSERT_NE(other, nullptr);

    // Both observers are in place before the first post. The three posts follow each other without
    // a pause, so three calls show that quick posts are not merged into one.
    std::thread poster([] {
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(SystemNotify::post(kName), 0);
    });
    bool hung = false;
    // Ends the loop if a notification gets lost; the flag tells this end from the one after the
    // third call.
    loop->addTimer(std::chrono::duration_cast<std::chrono::milliseconds>(test::kHangLimit), 0ms,
                   [&] {
                       hung = true;
                       loop->stop();
                   });
    loop->run();
    poster.join();
    EXPECT_FALSE(hung);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(otherCalls, 0);
}

// A user's tray application observes before the daemon ever made the folder; the
// daemon's first post still reaches it.
TEST_F(SystemNotifyTest, ObserverWithoutRootStartedBeforeTheFolderExists)
{
    // Through "ready" the child says that it is observing, through "heard" that its callback ran.
    int ready[2], heard[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(heard), 0);
    UniqueFd readyRead(ready[0]), readyWrite(ready[1]), heardRead(heard[0]), heardWrite(heard[1]);
    ASSERT_FALSE(fs::exists(SystemNotify::kFolder));

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(100);
        auto loop = CreateAsioRunLoop();
        int error = 0;
        auto observation = SystemNotify::observe(kName, *loop, [&] {
            (void)!::write(heardWrite.get(), "P", 1);
            loop->stop();
        }, &error);
        // Each step that can fail in the child has its own exit status, so the parent's last check
        // shows which one it was.
        if (!observation)
            ::_exit(101);
        if (fs::exists(SystemNotify::kFolder))
            ::_exit(102); // nobody cannot have made it
        (void)!::write(readyWrite.get(), "R", 1);
        // Bounds the child's life. The child then still exits with 0, so a lost notification shows
        // up as the missing byte in the parent and not in the exit status.
        loop->addTimer(30000ms, 0ms, [&] { loop->stop(); });
        loop->run();
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    // With the parent's copies of the write ends closed, a child that dies early closes the pipes
    // for good. The poll() then wakes and the read() returns 0, instead of the parent waiting out
    // the 30 seconds.
    readyWrite.reset();
    heardWrite.reset();

    char byte = 0;
    pollfd waitReady{readyRead.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waitReady, 1, 30000), 1);
    // The post must wait for this byte: only then is the child known to have begun observing while
    // the folder was missing.
    ASSERT_EQ(::read(readyRead.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'R');
    EXPECT_EQ(SystemNotify::post(kName), 0);
    pollfd waitHeard{heardRead.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&waitHeard, 1, 30000), 1);
    EXPECT_EQ(::read(heardRead.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'P');
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SystemNotifyTest, OnlyRootCanPost)
{
    ASSERT_EQ(SystemNotify::post(kName), 0); // the folder exists: only the check stops nobody
    struct stat before {};
    ASSERT_EQ(::stat((std::string(SystemNotify::kFolder) + "/" + kName).c_str(), &before), 0);
    // The child turns the expected EPERM into 0 and any other result into 1; 100 would mean that
    // it could not give up root.
    EXPECT_EQ(AsNobody([] { return SystemNotify::post(kName) == EPERM ? 0 : 1; }), 0);
    struct stat after {};
    ASSERT_EQ(::stat((std::string(SystemNotify::kFolder) + "/" + kName).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino); // not rewritten
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{kName});
}

// A folder that someone else could change is not trusted, nor is a link in its place.
// Either would let another user fake a post, or make root write where it should not.
TEST_F(SystemNotifyTest, FolderNotRootsAloneIsRefused)
{
    ASSERT_EQ(::mkdir(SystemNotify::kFolder, 0755), 0);
    // The mode stays at 0755, so the foreign owner is the only reason to refuse. Posting and
    // observing must both do so.
    ASSERT_EQ(::chown(SystemNotify::kFolder, kNobody, kNobody), 0);
    EXPECT_EQ(SystemNotify::post(kName), EPERM);
    auto loop = CreateAsioRunLoop();
    int error = 0;
    EXPECT_EQ(SystemNotify::observe(kName, *loop, [] {}, &error), nullptr);
    EXPECT_EQ(error, EPERM);
    fs::remove_all(SystemNotify::kFolder);

    // Root's own folder with a loose mode: the posting root puts it right.
    ASSERT_EQ(::mkdir(SystemNotify::kFolder, 0777), 0);
    // The mode given to mkdir() is cut by the umask: 0777 under 022 becomes 0755. Only chmod()
    // makes the folder really writable by everyone.
    ASSERT_EQ(::chmod(SystemNotify::kFolder, 0777), 0);
    EXPECT_EQ(SystemNotify::post(kName), 0);
    struct stat st {};
    ASSERT_EQ(::stat(SystemNotify::kFolder, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    fs::remove_all(SystemNotify::kFolder);

    // A parent that others can write to is not trusted either.
    ASSERT_EQ(::chmod(SystemNotify::kParentFolder, 0777), 0);
    EXPECT_EQ(SystemNotify::post(kName), EPERM);
    // The parent folder stays for the next case and the later tests, so its mode must be restored.
    ASSERT_EQ(::chmod(SystemNotify::kParentFolder, 0755), 0);

    const std::string elsewhere = "/run/pellora/elsewhere";
    // The target is root's own folder with the right mode and would be accepted if the link were
    // followed. So the link itself must cause the refusal, and the empty target shows that nothing
    // was written through it.
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), SystemNotify::kFolder), 0);
    EXPECT_NE(SystemNotify::post(kName), 0);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    ::unlink(SystemNotify::kFolder);
    fs::remove_all(elsewhere);
}

} // namespace
} // namespace platform
