// Runs as root inside the sandbox: /var/tmp is a private 1777 tmpfs, /var/pellora a
// private 0755 one.
#include "Common/Log.h"
#include "Common/SafeBind.h"
#include "Platform/UniqueFd.h"

#include "tests/support/testutil/StderrCapture.h"
#include "tests/support/testutil/Programs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <utility>
#include <vector>
#include <unistd.h>

using testutil::StderrCapture;

namespace {

using testutil::kNobody;

// Exercises binding a Unix domain socket at a path, claiming the folder it goes into, and judging
// a socket bound by someone else, as root on real folders under /var/tmp and /var/pellora. Two
// tables list paths with a preparation step and the expected outcome; single tests cover refused
// binds, the umask, an unprivileged client and processes competing for the folder. Log lines are
// compared through captured stderr, so the fixture fixes the log level and the umask first. Some
// cases use the same folder names, and MakeDir fails on an existing one, so each test needs to
// start with empty folders.
constexpr gid_t kNogroup = 65534;

// The log's copy of one level-2 line.
std::string Line(const std::string& text)
{
    // The process id is part of the line, so the expected text has to be built in the process that
    // logs; the tables therefore hold only the bare message.
    return "bindtest[" + std::to_string(getpid()) + "]: " + text + "\n";
}

// A fresh unix stream socket.
platform::UniqueFd NewSocket()
{
    return platform::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

struct BindResult {
    int result;
    std::string logged;
};

// The result is 0 or an errno value, not -1, so it can be compared with EINVAL or ENOENT directly.
// The capture covers just this one call.
BindResult BindCapturingLog(int fd, const std::string& path)
{
    StderrCapture capture;
    const int result = SafeBindUnixDomainSocket(fd, path.c_str());
    return {result, capture.finish()};
}

// 0 means there is no entry: a real one has type bits set, so the S_IS checks are false for it.
// lstat describes a link itself, not its target.
mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode;
}

// Uses lstat, so a link that leads nowhere still counts as existing.
bool Exists(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// mkdir is subject to the umask, which would turn 0775 into 0755 under 022, so chmod sets the
// exact bits afterwards. A failed ASSERT leaves only this helper, so callers that depend on it
// check HasFatalFailure.
void MakeDir(const std::string& path, mode_t mode, uid_t owner = 0)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, kNogroup), 0);
}

void MakeFile(const std::string& path)
{
    // O_EXCL makes the call fail if the name is taken, even by a link.
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

struct BindCase {
    const char* label;
    // May be empty when the case needs nothing in place beforehand.
    std::function<void()> prepare;
    std::string path;
    int result;
    std::string logged; // empty: nothing logged
};

// gtest finds this overload by the parameter's type and shows the label in its messages; otherwise
// it would print the raw bytes of the struct.
void PrintTo(const BindCase& c, std::ostream* out)
{
    *out << c.label;
}

// Serves both the table test and the TEST_F tests below. Only the table test may call GetParam,
// since the others have no parameter.
class SafeBind : public testing::TestWithParam<BindCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "runs as root in the sandbox";
        // Stops the test unless the marker is set, because the tests change owners and remove
        // entries in system folders.
        ASSERT_STREQ(getenv("PELLORA_SANDBOX"), "1");
        InitializeLog("bindtest", 6); // level 2 (info) is visible
        // Gives each test the same start, as one of them sets a stricter umask.
        umask(022);
    }
};

// Builds a path of exactly `total` bytes. "/var/tmp/len" has 12, so a total of 103 gives 103 - 12
// - 1 = 90 letters after the slash. The total must be greater than the folder's length, or the
// unsigned subtraction wraps around.
std::string NameOfLength(const std::string& folder, std::size_t total)
{
    return folder + "/" + std::string(total - folder.size() - 1, 's');
}

} // namespace

TEST_P(SafeBind, Case)
{
    const BindCase& c = GetParam();
    if (c.prepare)
        c.prepare();
    // An ASSERT that fails inside prepare ends only the prepare step; without this check the case
    // would go on with half its folders.
    if (HasFatalFailure())
        return;
    const platform::UniqueFd s = NewSocket();
    ASSERT_GE(s.get(), 0);
    const BindResult r = BindCapturingLog(s.get(), c.path);
    EXPECT_EQ(r.result, c.result);
    // An empty expectation means that nothing at all may be logged, not even the prefix.
    EXPECT_EQ(r.logged, c.logged.empty() ? "" : Line(c.logged));
    if (c.result == 0) {
        EXPECT_TRUE(S_ISSOCK(ModeOf(c.path)));
        // All permission bits are compared: the socket is open to every user, and access is not
        // limited by its own mode.
        EXPECT_EQ(ModeOf(c.path) & 07777, 0777u);
    }
}

// For /var/tmp/g/d/Socket the parent is /var/tmp/g/d and the grandparent /var/tmp/g. The
// grandparent must exist, belong to root and be sticky; a missing parent is created, but a missing
// grandparent gives ENOENT with no log line. 103 bytes is the longest path accepted and 104 is
// already refused, although sun_path on Linux has 108.
INSTANTIATE_TEST_SUITE_P(
    Paths, SafeBind,
    testing::Values(
        BindCase{"Path103Binds", [] { MakeDir("/var/tmp/len", 0755); },
                 NameOfLength("/var/tmp/len", 103), 0, ""},
        BindCase{"Path104RefusedSilently", nullptr, NameOfLength("/var/tmp/long", 104), EINVAL, ""},
        BindCase{"NoParent", nullptr, "Socket", EINVAL, "Can't get parent for path (Socket)."},
        BindCase{"NoGrandparent", nullptr, "/Socket", EINVAL, "Can't get grandparent for path (/Socket)."},
        BindCase{"GrandparentNotSticky", nullptr, "/var/pellora/d/Socket", EINVAL,
                 "Grandparent directory (/var/pellora) is not a sticky root-owned directory."},
        BindCase{"GrandparentNotRootOwned", [] { MakeDir("/var/tmp/g", 01777, kNobody); }, "/var/tmp/g/d/Socket",
                 EINVAL, "Grandparent directory (/var/tmp/g) is not a sticky root-owned directory."},
        BindCase{"GrandparentMissing", nullptr, "/var/tmp/missing/d/Socket", ENOENT, ""},
        BindCase{"ParentCreated", nullptr, "/var/tmp/vnd.pellora.pellorad/Socket", 0, ""},
        BindCase{"ParentOwnedByOther", [] { MakeDir("/var/tmp/other", 0755, kNobody); }, "/var/tmp/other/Socket",
                 EINVAL, "Parent (/var/tmp/other) is not owned by us."},
        BindCase{"ParentIsAFile", [] { MakeFile("/var/tmp/file"); }, "/var/tmp/file/Socket", EINVAL,
                 "Parent (/var/tmp/file) is not a directory."},
        BindCase{"ParentIsASymlink",
                 [] {
                     // The target would pass as a parent by its owner and mode, so only the link
                     // is the reason for the refusal.
                     MakeDir("/var/pellora/target", 0755);
                     ASSERT_EQ(symlink("/var/pellora/target", "/var/tmp/link"), 0);
                 },
                 "/var/tmp/link/Socket", EINVAL, "Parent (/var/tmp/link) is not a directory."},
        BindCase{"Parent0775", [] { MakeDir("/var/tmp/g0775", 0775); }, "/var/tmp/g0775/Socket", EINVAL,
                 "Parent (/var/tmp/g0775) has wrong permissions."},
        BindCase{"Parent0700", [] { MakeDir("/var/tmp/g0700", 0700); }, "/var/tmp/g0700/Socket", EINVAL,
                 "Parent (/var/tmp/g0700) has wrong permissions."},
        BindCase{"Parent01755Accepted", [] { MakeDir("/var/tmp/sticky", 01755); }, "/var/tmp/sticky/Socket", 0, ""},
        BindCase{"StaleFileReplaced",
                 [] {
                     MakeDir("/var/tmp/stale", 0755);
                     // A plain file at the socket's own name is replaced, unlike the file standing
                     // in for the parent in an earlier case.
                     MakeFile("/var/tmp/stale/Socket");
                 },
                 "/var/tmp/stale/Socket", 0, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// A socket bound at `path` by someone else (as systemd binds the daemon's), owned by `owner`.
void BindElsewhere(const std::string& path, uid_t owner = 0)
{
    // Static, so the sockets stay open after the helper returns; a local one would be closed
    // there, leaving only its name in the folder.
    static std::vector<platform::UniqueFd> kept;
    kept.push_back(NewSocket());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and one byte is held back, so the path stays terminated. A longer
    // path would be cut without notice.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(kept.back().get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    // bind creates the entry for the current user, root, so the owner is changed afterwards, on
    // the entry itself.
    ASSERT_EQ(lchown(path.c_str(), owner, kNogroup), 0);
}

// Has no field for log text, because every case expects silence.
struct BoundCase {
    const char* label;
    std::function<void()> prepare;
    std::string path;
    bool safe;
};

void PrintTo(const BoundCase& c, std::ostream* out)
{
    *out << c.label;
}

// Sets neither log level nor umask: MakeDir fixes the modes with chmod.
class SafeBoundSocket : public testing::TestWithParam<BoundCase> {
protected:
    void SetUp() override { ASSERT_STREQ(getenv("PELLORA_SANDBOX"), "1"); }
};

TEST_P(SafeBoundSocket, OnlyWhereTheDaemonWouldBind)
{
    const BoundCase& c = GetParam();
    // Called without a check for empty, so each case in this table has to bring a prepare step; an
    // empty std::function would throw.
    c.prepare();
    if (HasFatalFailure())
        return;
    StderrCapture capture;
    EXPECT_EQ(IsSafeBoundSocket(c.path.c_str()), c.safe);
    // The question is answered without a log line, even when the answer is no.
    EXPECT_EQ(capture.finish(), "");
}

// Each refused case departs from Root0755 in one respect: the owner or mode of the folder, a link
// in its place, the owner or type of the entry, or the grandparent. That shows which rule refuses
// it.
INSTANTIATE_TEST_SUITE_P(
    Folders, SafeBoundSocket,
    testing::Values(
        BoundCase{"Root0755",
                  [] {
                      MakeDir("/var/tmp/ok", 0755);
                      BindElsewhere("/var/tmp/ok/Socket");
                  },
                  "/var/tmp/ok/Socket", true},
        BoundCase{"Root01755",
                  [] {
                      MakeDir("/var/tmp/sticky", 01755);
                      BindElsewhere("/var/tmp/sticky/Socket");
                  },
                  "/var/tmp/sticky/Socket", true},
        BoundCase{"FolderOfAnotherUser",
                  [] {
                      MakeDir("/var/tmp/other", 0755, kNobody);
                      BindElsewhere("/var/tmp/other/Socket");
                  },
                  "/var/tmp/other/Socket", false},
        BoundCase{"Folder0775",
                  [] {
                      MakeDir("/var/tmp/g0775", 0775);
                      BindElsewhere("/var/tmp/g0775/Socket");
                  },
                  "/var/tmp/g0775/Socket", false},
        BoundCase{"FolderIsASymlink",
                  [] {
                      MakeDir("/var/pellora/target", 0755);
                      BindElsewhere("/var/pellora/target/Socket");
                      // The target holds a socket that would be accepted under its own path, so
                      // the link alone makes the answer false.
                      ASSERT_EQ(symlink("/var/pellora/target", "/var/tmp/link"), 0);
                  },
                  "/var/tmp/link/Socket", false},
        BoundCase{"SocketOfAnotherUser",
                  [] {
                      MakeDir("/var/tmp/mixed", 0755);
                      BindElsewhere("/var/tmp/mixed/Socket", kNobody);
                  },
                  "/var/tmp/mixed/Socket", false},
        BoundCase{"NoSocket",
                  [] {
                      MakeDir("/var/tmp/file", 0755);
                      MakeFile("/var/tmp/file/Socket");
                  },
                  "/var/tmp/file/Socket", false},
        BoundCase{"GrandparentNotSticky",
                  [] {
                      MakeDir("/var/pellora/d", 0755);
                      BindElsewhere("/var/pellora/d/Socket");
                  },
                  "/var/pellora/d/Socket", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SafeBind, RefusedBindLeavesTheFolderAlone)
{
    // Mode 0775 is what gets this folder refused. The file must still be a regular one afterwards,
    // so the folder has to be judged before an old entry at the socket's name is removed.
    MakeDir("/var/tmp/keep", 0775);
    MakeFile("/var/tmp/keep/Socket");
    // One descriptor serves all three tries, since none of them is expected to bind it.
    const platform::UniqueFd s = NewSocket();
    EXPECT_EQ(BindCapturingLog(s.get(), "/var/tmp/keep/Socket").result, EINVAL);
    EXPECT_TRUE(S_ISREG(ModeOf("/var/tmp/keep/Socket")));

    // The symlinked parent's target gets nothing.
    MakeDir("/var/pellora/elsewhere", 0755);
    ASSERT_EQ(symlink("/var/pellora/elsewhere", "/var/tmp/redirect"), 0);
    EXPECT_EQ(BindCapturingLog(s.get(), "/var/tmp/redirect/Socket").result, EINVAL);
    EXPECT_FALSE(Exists("/var/pellora/elsewhere/Socket"));

    // Too long: not even the parent is created.
    EXPECT_EQ(BindCapturingLog(s.get(), NameOfLength("/var/tmp/toolong", 104)).result, EINVAL);
    EXPECT_FALSE(Exists("/var/tmp/toolong"));
}

TEST_F(SafeBind, CreatedParentIs0755)
{
    const platform::UniqueFd s = NewSocket();
    EXPECT_EQ(BindCapturingLog(s.get(), "/var/tmp/fresh/Socket").result, 0);
    EXPECT_TRUE(S_ISDIR(ModeOf("/var/tmp/fresh")));
    EXPECT_EQ(ModeOf("/var/tmp/fresh") & 07777, 0755u);
}

// A strict umask changes neither the socket's mode nor the created parent's, and the
// process keeps its umask.
TEST_F(SafeBind, ProcessUmaskIsUnchanged)
{
    // If the modes were left to this umask, 0777 would come out as 0700 and 0755 as 0700 too.
    umask(077);
    const platform::UniqueFd existing = NewSocket();
    MakeDir("/var/tmp/umask", 0755);
    EXPECT_EQ(BindCapturingLog(existing.get(), "/var/tmp/umask/Socket").result, 0);
    EXPECT_EQ(ModeOf("/var/tmp/umask/Socket") & 07777, 0777u);

    // A second socket, because one that is bound cannot be bound again. This round takes the other
    // path, where the parent has to be created.
    const platform::UniqueFd created = NewSocket();
    EXPECT_EQ(BindCapturingLog(created.get(), "/var/tmp/umask-new/Socket").result, 0);
    EXPECT_EQ(ModeOf("/var/tmp/umask-new") & 07777, 0755u);
    EXPECT_EQ(ModeOf("/var/tmp/umask-new/Socket") & 07777, 0777u);

    // umask returns the value it replaces, so this line checks that 077 is still set and puts 022
    // back.
    EXPECT_EQ(umask(022), 077u);
}

TEST_F(SafeBind, UnprivilegedProcessCanConnect)
{
    const platform::UniqueFd s = NewSocket();
    const std::string path = "/var/tmp/connect/Socket";
    ASSERT_EQ(BindCapturingLog(s.get(), path).result, 0);
    // The kernel completes a connection into the listen queue without accept, so the parent can
    // wait for the child first and accept afterwards.
    ASSERT_EQ(listen(s.get(), 4), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups go first and the user last: after setuid the process no longer has the right to
        // change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0)
            _exit(100);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        // The exit code carries errno to the parent, which prints it as text: 13 means EACCES on
        // Linux. 100 stands for a failed change of user and 101 for a failure with no errno.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            _exit(errno == 0 ? 101 : errno);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "connect as nobody failed: " << std::strerror(WEXITSTATUS(status));
    const int accepted = accept(s.get(), nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    if (accepted >= 0)
        close(accepted);
}

namespace {

// Processes of uid 65534 that keep making the folder (every other one removes it again
// at once); killed and reaped when it goes.
class Squatters {
public:
    // Starts the children and returns once each has sent a byte or a wait has failed. The children
    // stay in the endless loop and never return from here.
    Squatters(const std::string& folder, int count)
    {
        int ready[2];
        // After this return allStarted_ is still false, which the test asserts on.
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        for (int i = 0; i < count; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0)
                    _exit(100);
                // With a count of 4, children 1 and 3 remove the folder again, while 0 and 2 leave
                // it in place.
                const bool removes = i % 2 == 1;
                bool told = false;
                for (;;) {
                    // rmdir runs only after this child's own mkdir has succeeded.
                    if (mkdir(folder.c_str(), 0777) == 0 && removes)
                        rmdir(folder.c_str());
                    // Comes after the first mkdir, so the byte proves one attempt; it is sent
                    // once, and repeated only while the write fails.
                    if (!told)
                        told = write(ready[1], "r", 1) == 1;
                }
            }
            // A failed fork gives -1, which must not be stored: kill(-1, SIGKILL) in the
            // destructor would go to every process root may signal.
            if (child > 0)
                children_.push_back(child);
        }
        // The parent gives up its write end, so read returns 0 once all children are gone instead
        // of waiting for bytes that cannot come.
        close(ready[1]);
        // Each one has tried at least once before the bind starts.
        std::size_t started = 0;
        char byte;
        pollfd readable {ready[0], POLLIN, 0};
        // Each wait lasts at most 30 seconds; a timeout, an error or the end of the pipe ends the
        // loop with too few counted.
        while (started < children_.size() && poll(&readable, 1, 30000) == 1 && read(ready[0], &byte, 1) == 1)
            ++started;
        close(ready[0]);
        // Compared with the number asked for, not the number forked, so a failed fork also counts
        // as not started.
        allStarted_ = started == static_cast<std::size_t>(count);
    }
    // A copy would kill and reap the same process ids a second time.
    Squatters(const Squatters&) = delete;
    Squatters& operator=(const Squatters&) = delete;
    ~Squatters()
    {
        // All are killed before any is waited for: the children loop for ever, so waiting first
        // would block.
        for (const pid_t child : children_)
            kill(child, SIGKILL);
        for (const pid_t child : children_)
            waitpid(child, nullptr, 0);
    }
    bool allStarted() const { return allStarted_; }

private:
    std::vector<pid_t> children_;
    bool allStarted_ = false;
};

// Everything named after the folder, as root leaves it between rounds.
void RemoveFolderAndAside(const std::string& folder)
{
    const std::filesystem::path name = std::filesystem::path(folder).filename();
    // The match is by beginning, so "claimed" also catches "claimed.moved-..." and anything else
    // that starts so. remove_all deletes a link itself and leaves its target alone.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(folder).parent_path()))
        if (entry.path().filename().string().starts_with(name.string()))
            std::filesystem::remove_all(entry.path());
}

} // namespace

// Users spinning mkdir (and rmdir) on the missing folder: the folder in place after the
// claim is always ours, so the bind always succeeds.
TEST_F(SafeBind, SquattersSpinningOnTheMissingFolderNeverWin)
{
    const std::string folder = "/var/tmp/raced";
    const std::string path = folder + "/Socket";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RemoveFolderAndAside(folder);
        ASSERT_FALSE(Exists(folder));
        const platform::UniqueFd s = NewSocket();
        ASSERT_GE(s.get(), 0);
        int result = -1;
        {
            // The inner block ends the children's lives before the checks below, so the folder
            // cannot change while it is examined.
            Squatters squatters(folder, 4);
            ASSERT_TRUE(squatters.allStarted());
            StderrCapture capture;
            // The claim has to come first: the bind refuses a folder owned by another user with
            // EINVAL, whereas the claim puts our own in its place.
            ClaimSocketFolder(path.c_str());
            result = SafeBindUnixDomainSocket(s.get(), path.c_str());
            // The text is dropped, because how often an entry was moved aside depends on timing.
            capture.finish();
        }
        EXPECT_EQ(result, 0);
        struct stat info {};
        ASSERT_EQ(lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
    }
    RemoveFolderAndAside(folder);
}

// Another user's folder, file or link at the name goes aside with a line saying so, and
// is never followed; our own entry stays where it is.
TEST_F(SafeBind, ClaimMovesAnotherUsersEntryAside)
{
    const std::string folder = "/var/tmp/claimed";
    const std::string path = folder + "/Socket";
    MakeDir("/var/pellora/linked", 0755);
    const std::vector<std::pair<const char*, std::function<void()>>> entries = {
        {"folder", [&] { MakeDir(folder, 0777, kNobody); }},
        {"file", [&] { MakeFile(folder); ASSERT_EQ(lchown(folder.c_str(), kNobody, kNogroup), 0); }},
        {"link",
         [&] {
             // The target belongs to root with mode 0755, so a claim that followed the link would
             // find nothing to object to.
             ASSERT_EQ(symlink("/var/pellora/linked", folder.c_str()), 0);
             // lchown changes the link; chown would hand the target to the other user.
             ASSERT_EQ(lchown(folder.c_str(), kNobody, kNogroup), 0);
         }},
    };
    for (const auto& [kind, make] : entries) {
        SCOPED_TRACE(kind);
        // The round before leaves our own folder and the moved entry, and make needs the name to
        // be free.
        RemoveFolderAndAside(folder);
        make();
        if (HasFatalFailure())
            return;
        StderrCapture capture;
        ClaimSocketFolder(path.c_str());
        // One line, up to the fresh name's random suffix.
        std::string start = Line("The socket folder /var/tmp/claimed belonged to uid 65534: moved aside to "
                                 "/var/tmp/claimed.moved-");
        // Takes off the newline that Line added, because the random suffix follows directly.
        start.pop_back();
        const std::string logged = capture.finish();
        EXPECT_EQ(logged.rfind(start, 0), 0u) << logged;
        EXPECT_EQ(logged.size(), start.size() + 10) << logged; // eight hex digits, ".\n"
        struct stat info {};
        ASSERT_EQ(lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        // The link's target keeps its mode, so the claim has not worked through the link.
        EXPECT_EQ(ModeOf("/var/pellora/linked") & 07777, 0755u);
    }

    // The bind refuses 0700, yet the claim leaves it as it is and says nothing: it goes by the
    // owner and does not repair permissions.
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    StderrCapture again;
    ClaimSocketFolder(path.c_str());
    EXPECT_EQ(again.finish(), "");
    EXPECT_EQ(ModeOf(folder) & 07777, 0700u);
    RemoveFolderAndAside(folder);
}

// gtest runs suites whose names end in DeathTest before the others. This one uses no fixture, so
// it needs neither root nor the sandbox marker.
TEST(SafeBindDeathTest, MissingPathAborts)
{
    // In this style the child starts the test program afresh instead of carrying on from a fork in
    // the middle of the run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The descriptor 3 is only a filler: the check on the path is expected to abort the process.
    EXPECT_DEATH(SafeBindUnixDomainSocket(3, nullptr), "Check failed: path != nullptr");
}
