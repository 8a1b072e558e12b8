// Work run with another user's file-system identity: the identity holds on the work's
// own thread and nowhere else, before, during or after the work.
#include "Platform/FileIdentity.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// What /proc says of one thread's credentials: its file-system uid and gid (the fourth
// values of "Uid:" and "Gid:") and its supplementary groups.
struct ThreadIdentity {
    // On Linux, file access is checked against the file-system ids, which normally follow the
    // effective ids but can be set for one thread alone.
    uid_t fsuid = 0;
    gid_t fsgid = 0;
    // Kept in the order the status file lists them. The comparison goes element by element, so an
    // expected list has to be in ascending order, as the kernel sorts it.
    std::vector<gid_t> groups;
    bool operator==(const ThreadIdentity&) const = default;
};

ThreadIdentity IdentityIn(const std::string& statusPath)
{
    // A status file that cannot be opened leaves these defaults: both ids 0 and no groups.
    ThreadIdentity identity;
    std::ifstream status(statusPath);
    for (std::string line; std::getline(status, line);) {
        // Parsing starts behind the label. A line without a colon is taken whole, because npos + 1
        // wraps to 0.
        std::istringstream fields(line.substr(line.find(':') + 1));
        unsigned long values[4] = {};
        // rfind with position 0 is a prefix test. The values are real, effective, saved and
        // file-system id, so "Uid: 0 0 0 65534" gives an fsuid of 65534.
        if (line.rfind("Uid:", 0) == 0 && fields >> values[0] >> values[1] >> values[2] >> values[3])
            identity.fsuid = static_cast<uid_t>(values[3]);
        else if (line.rfind("Gid:", 0) == 0 && fields >> values[0] >> values[1] >> values[2] >> values[3])
            identity.fsgid = static_cast<gid_t>(values[3]);
        else if (line.rfind("Groups:", 0) == 0)
            for (unsigned long group = 0; fields >> group;)
                identity.groups.push_back(static_cast<gid_t>(group));
    }
    return identity;
}

// Every thread of this process and its identity.
std::vector<ThreadIdentity> EveryThread()
{
    // /proc/self/task holds one directory per thread, named by its thread id, including the thread
    // that is reading.
    std::vector<ThreadIdentity> threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        threads.push_back(IdentityIn(task.path() / "status"));
    return threads;
}

// Takes the identity from three sides: inside the work, in the other threads meanwhile, and in the
// caller afterwards.
TEST(FileIdentityTest, TheWorksThreadAloneTakesTheIdentity)
{
    // Taking on foreign ids and groups needs root's privileges.
    ASSERT_EQ(::geteuid(), 0u) << "needs the test sandbox";
    // thread-self names the calling thread, whereas /proc/self/status would show the main thread
    // whoever asks.
    const ThreadIdentity before = IdentityIn("/proc/thread-self/status");
    // A thread that lives through every case: it must keep root's identity.
    std::promise<void> done;
    std::thread bystander([finished = done.get_future()] { finished.wait(); });
    const struct {
        const char* name;
        FileIdentity identity;
    } cases[] = {
        {"nobody without groups", {65534, 65534, {}}},
        {"a user with groups", {4001, 5001, {5001, 5002, 5003}}},
        {"root", {0, 0, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled in on the work's thread and read here after the call, which relies on the call
        // returning only once the work is over.
        ThreadIdentity during;
        std::vector<ThreadIdentity> othersDuring;
        bool ran = false;
        const std::thread::id caller = std::this_thread::get_id();
        EXPECT_EQ(RunWithFileIdentity(c.identity,
                                      [&] {
                                          ran = true;
                                          EXPECT_NE(std::this_thread::get_id(), caller);
                                          during = IdentityIn("/proc/thread-self/status");
                                          // Taken while the identity is held, so the list has the
                                          // work's own thread beside the caller and the bystander.
                                          othersDuring = EveryThread();
                                      }),
                  0);
        // Has to come first: in the root case an untouched default would already equal the
        // expected identity.
        ASSERT_TRUE(ran);
        EXPECT_EQ(during, (ThreadIdentity{c.identity.uid, c.identity.gid, c.identity.groups}));
        // Every other thread kept its own identity while the work ran: only the work's
        // thread shows the one asked for.
        std::size_t asked = 0;
        // For nobody, the work's thread shows 65534 and is counted, while the caller and the
        // bystander must match the identity from before.
        for (const ThreadIdentity& thread : othersDuring) {
            if (thread == during)
                ++asked;
            else
                EXPECT_EQ(thread, before);
        }
        // Not exactly one: in the root case, a caller without supplementary groups equals the
        // asked identity too, and then its other threads are counted as well.
        EXPECT_GE(asked, 1u);
        EXPECT_EQ(IdentityIn("/proc/thread-self/status"), before);
        // Also catches a thread that outlived the work and kept the foreign identity.
        for (const ThreadIdentity& thread : EveryThread())
            EXPECT_EQ(thread, before);
    }
    // The bystander waits for this value, so joining before it would never return.
    done.set_value();
    bystander.join();
}

TEST(FileIdentityTest, TheKernelJudgesTheWorksFileAccess)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs the test sandbox";
    // mkdtemp writes the final name over the X's, so it needs a string it may change.
    std::string pattern = "/var/tmp/file-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string folder = pattern;
    // mkdtemp creates the folder with 0700. Without search permission for others, the folder
    // itself would stop the group case and hide what the files' own modes decide.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const std::string rootOnly = folder + "/root-only";
    std::ofstream(rootOnly) << "root's";
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0600), 0);
    const std::string groupOnly = folder + "/group-only";
    std::ofstream(groupOnly) << "the group's";
    // With 0640 only root and members of group 5002 can read it. User 4001 has 5001 as primary
    // group, so access hangs on 5002 being in the supplementary list.
    ASSERT_EQ(::chown(groupOnly.c_str(), 0, 5002), 0);
    ASSERT_EQ(::chmod(groupOnly.c_str(), 0640), 0);

    const struct {
        const char* name;
        FileIdentity identity;
        std::string path;
        bool opens;
    } cases[] = {
        {"root's own file for nobody", {65534, 65534, {}}, rootOnly, false},
        {"root's own file for root", {0, 0, {}}, rootOnly, true},
        {"a file of a supplementary group", {4001, 5001, {5001, 5002}}, groupOnly, true},
        {"the same file outside that group", {4001, 5001, {5001}}, groupOnly, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The open itself happens inside the work, and the temporary stream closes again there.
        bool opened = false;
        ASSERT_EQ(RunWithFileIdentity(c.identity, [&] { opened = std::ifstream(c.path).is_open(); }), 0);
        EXPECT_EQ(opened, c.opens);
    }
    std::filesystem::remove_all(folder);
}

TEST(FileIdentityTest, WorkThatCannotHaveTheIdentityDoesNotRun)
{
    // More supplementary groups than the kernel allows.
    FileIdentity tooMany{65534, 65534, std::vector<gid_t>(70000, 65534)};
    bool ran = false;
    // Linux allows 65536 supplementary groups, so 70000 fail with EINVAL. That errno value is the
    // call's result, and the work is skipped.
    EXPECT_EQ(RunWithFileIdentity(tooMany, [&] { ran = true; }), EINVAL);
    EXPECT_FALSE(ran);
}

TEST(FileIdentityTest, AnExceptionOfTheWorkReachesTheCaller)
{
    // The work runs on a thread of its own, where an uncaught exception would end the process, so
    // it has to be carried over to the caller.
    EXPECT_THROW(RunWithFileIdentity({0, 0, {}}, [] { throw std::runtime_error("from the work"); }),
                 std::runtime_error);
}

} // namespace
} // namespace platform
