// Files a client names: the daemon (root) opens them only when the client could read
// them itself.
#include "pellorad/pellorad/Clients/PeerFileAccess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/PosixAcl.h"

namespace {

namespace fs = std::filesystem;

// Ids are plain numbers because chown and FileReader need no account or group of that id to exist.
// The two users differ from each other and from 0, as do the two groups, so a case cannot pass
// because two roles happen to share an id.
constexpr uid_t kOwner = 4001;
constexpr uid_t kStranger = 4002;
constexpr gid_t kGroup = 5001;
constexpr gid_t kOtherGroup = 5002;

// One row of a test table. Paths may be made by calls inside the table's initialiser, so all files
// of a table exist before its first row is checked.
struct OpenCase {
    const char* name;
    std::string path;
    FileReader reader;
    int error;  // 0: opens
};

// The case's outcome: the error, or a plain blocking descriptor of the file the path
// names (read through its /proc path, as the daemon passes it on).
void ExpectOpenOutcome(const OpenCase& c)
{
    // The rows share the same assertions; without the name a failure would not tell which row it
    // belongs to.
    SCOPED_TRACE(c.name);
    // Cleared so that a refusal which sets no errno is seen as 0 and does not pass on a value left
    // by the row before.
    errno = 0;
    const platform::UniqueFd fd = OpenFileForReader(c.path, c.reader);
    if (c.error != 0) {
        EXPECT_FALSE(fd);
        EXPECT_EQ(errno, c.error);
        return;
    }
    // Stops here when nothing was opened, as the checks below need a valid descriptor.
    ASSERT_TRUE(fd);
    // Whoever gets the descriptor reads it with ordinary blocking reads, so O_NONBLOCK must be off
    // by the time it is handed out.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    // Files made by file() contain their own name, so a descriptor of some other file of the tree
    // would show different bytes.
    EXPECT_EQ(testutil::ReadFile(PathOfDescriptor(fd.get())), testutil::ReadFile(c.path));
}

// Gives each test its own folder tree. The test process has to be root: it hands files to other
// users and reads back files with mode 0000.
class OpenForReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = "/var/tmp/peer-files-XXXXXX";
        // mkdtemp replaces the X characters in place, so the string holds the real folder name
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // mkdtemp creates the folder with mode 0700. Left so, readers other than root would get
        // EACCES at this folder and the modes below it would not be tested.
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    }
    // remove_all deletes symbolic links themselves and does not follow them, so the links to /proc
    // and back to the root folder do no harm here.
    void TearDown() override { fs::remove_all(root_); }

    // Makes a file with exactly this owner and mode; a folder in the name must exist already. The
    // explicit chmod keeps the umask out of the result.
    std::string file(const std::string& name, mode_t mode, uid_t uid = 0, gid_t gid = 0)
    {
        const std::string path = root_ + "/" + name;
        testutil::WriteFile(path, "bytes of " + name);
        EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string root_;
};

TEST_F(OpenForReaderTest, OpensOnlyRegularFilesTheReaderCouldRead)
{
    // The stranger and the member have the same user id and differ in their group, so the two rows
    // on the group-only file depend on membership alone.
    const FileReader stranger{kStranger, kOtherGroup, {kOtherGroup}};
    const FileReader member{kStranger, kGroup, {kGroup}};
    const FileReader root{0, 0, {}};

    const std::string open = file("open", 0644);
    const std::string rootOnly = file("root-only", 0600);
    const std::string groupOnly = file("group-only", 0640, 0, kGroup);
    const std::string own = file("own", 0600, kStranger, kOtherGroup);
    ASSERT_EQ(::mkdir((root_ + "/closed").c_str(), 0700), 0);
    // The file itself is readable by everybody; what refuses the stranger is the folder with mode
    // 0700.
    const std::string inClosed = file("closed/inside", 0644);
    const std::string link = root_ + "/link";
    // The target is readable by all and the row's reader is root, so ELOOP can come only from the
    // last part of the path being a link.
    ASSERT_EQ(::symlink(open.c_str(), link.c_str()), 0);
    const std::string fifo = root_ + "/fifo";
    // Nobody has this FIFO open for writing, so an ordinary blocking open for reading would hang
    // the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);

    const OpenCase cases[] = {
        {"readable by all", open, stranger, 0},
        {"root's own", rootOnly, stranger, EACCES},
        {"root reads root's own", rootOnly, root, 0},
        {"group member", groupOnly, member, 0},
        {"not a member", groupOnly, stranger, EACCES},
        {"the reader's own", own, stranger, 0},
        {"inside a folder it cannot enter", inClosed, stranger, EACCES},
        {"root enters any folder", inClosed, root, 0},
        {"a symbolic link", link, root, ELOOP},
        {"a FIFO never blocks", fifo, root, EINVAL},
        {"a folder", root_, root, EINVAL},
        {"missing", root_ + "/missing", root, ENOENT},
        {"empty", "", root, ENOENT},
        {"another user's shadow file", "/etc/shadow", stranger, EACCES},
        {"a device", "/dev/zero", root, EINVAL},
    };
    for (const OpenCase& c : cases)
        ExpectOpenOutcome(c);
}

// The kernel judges as the reader: the first class of mode bits that matches decides,
// for the file and for every folder on the way.
TEST_F(OpenForReaderTest, ModeBitsOfTheFirstMatchingClassDecide)
{
    // For files of kOwner and kGroup these readers fall into the owner, group and others class.
    // The member gets there through the second group of its list, not its first.
    const FileReader owner{kOwner, kOtherGroup, {kOtherGroup}};
    const FileReader member{kStranger, kOtherGroup, {kOtherGroup, kGroup}};
    const FileReader stranger{kStranger, kOtherGroup, {kOtherGroup}};
    const FileReader root{0, 0, {}};
    // Returns a world-readable file inside a folder of the given mode, so the folder's search bit
    // alone decides. The file is added after the final chmod, which works because the test is
    // root.
    auto folder = [&](const std::string& name, mode_t mode) {
        EXPECT_EQ(::mkdir((root_ + "/" + name).c_str(), 0700), 0);
        EXPECT_EQ(::chown((root_ + "/" + name).c_str(), kOwner, kGroup), 0);
        EXPECT_EQ(::chmod((root_ + "/" + name).c_str(), mode), 0);
        return file(name + "/inside", 0644);
    };
    // Example: mode 0044 gives the owner 0, and the 4 for others does not help. Folder mode 0754
    // gives others read but not search (1), so the file inside stays out of reach.
    const OpenCase cases[] = {
        {"root reads anything", file("none", 0000, kOwner, kGroup), root, 0},
        {"owner bits allow", file("owner", 0400, kOwner, kGroup), owner, 0},
        {"owner bits deny, others allow", file("owner-denied", 0044, kOwner, kGroup), owner, EACCES},
        {"group bits allow", file("group", 0040, kOwner, kGroup), member, 0},
        {"group bits deny, others allow", file("group-denied", 0404, kOwner, kGroup), member, EACCES},
        {"others allow", file("others", 0004, kOwner, kGroup), stranger, 0},
        {"only owner and group allow", file("not-others", 0440, kOwner, kGroup), stranger, EACCES},
        {"search for others", folder("searchable", 0711), stranger, 0},
        {"no search for others", folder("unsearchable", 0754), stranger, EACCES},
        {"group may not search, others may", folder("group-unsearchable", 0705), member, EACCES},
    };
    for (const OpenCase& c : cases)
        ExpectOpenOutcome(c);
}

// Access control lists count as the kernel counts them: an entry naming the reader or
// one of its groups denies or grants whatever the mode bits of others say.
TEST_F(OpenForReaderTest, AccessControlListsDecideAsTheKernelDoes)
{
    const FileReader stranger{kStranger, kOtherGroup, {kOtherGroup}};
    const FileReader member{kStranger, kOtherGroup, {kOtherGroup, kGroup}};
    const FileReader owner{kOwner, kOtherGroup, {kOtherGroup}};
    const FileReader root{0, 0, {}};
    // The first value tells a group entry (true) from a user entry (false), then come the id and
    // the permission bits: 4 reads, 0 allows nothing.
    const testutil::AclEntry denyStranger{false, kStranger, 0};
    const testutil::AclEntry strangerReads{false, kStranger, 4};
    const testutil::AclEntry groupReads{true, kGroup, 4};

    const std::string denied = file("denied", 0644);
    // The numbers are the bits of owner, group and others. Others have 4, yet the stranger's own
    // entry with 0 comes first.
    ASSERT_EQ(testutil::SetAccessAcl(denied, 6, 4, 4, {denyStranger}), 0);
    ASSERT_EQ(::mkdir((root_ + "/closed").c_str(), 0755), 0);
    ASSERT_EQ(testutil::SetAccessAcl(root_ + "/closed", 7, 5, 5, {denyStranger}), 0);
    const std::string inClosed = file("closed/inside", 0644);
    const std::string granted = file("granted", 0600);
    // Others have 0 here, so the stranger can read through the named entry alone.
    ASSERT_EQ(testutil::SetAccessAcl(granted, 6, 0, 0, {strangerReads}), 0);
    const std::string groupGranted = file("group-granted", 0600);
    ASSERT_EQ(testutil::SetAccessAcl(groupGranted, 6, 0, 0, {groupReads}), 0);

    const OpenCase cases[] = {
        {"a file whose list denies the reader", denied, stranger, EACCES},
        {"the same file for someone else", denied, owner, 0},
        {"a folder whose list denies the reader", inClosed, stranger, EACCES},
        {"the same folder for someone else", inClosed, owner, 0},
        {"root's own file the list grants the reader", granted, stranger, 0},
        {"the same file for someone else", granted, owner, EACCES},
        {"a file the list grants a group of the reader", groupGranted, member, 0},
        {"the same file outside that group", groupGranted, stranger, EACCES},
        {"root past any list", inClosed, root, 0},
    };
    for (const OpenCase& c : cases)
        ExpectOpenOutcome(c);
}

TEST_F(OpenForReaderTest, LinksOnTheWayLeadOnlyWhereTheReaderCouldGo)
{
    const FileReader stranger{kStranger, kOtherGroup, {kOtherGroup}};
    const FileReader owner{kOwner, kOtherGroup, {kOtherGroup}};
    const FileReader root{0, 0, {}};
    ASSERT_EQ(::mkdir((root_ + "/open").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/closed").c_str(), 0700), 0);
    file("open/inside", 0644);
    file("closed/inside", 0644);
    // A relative target counts from the folder holding the link, the next one is absolute; both
    // forms have to be resolved.
    ASSERT_EQ(::symlink("open", (root_ + "/to-open").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "/closed").c_str(), (root_ + "/to-closed").c_str()), 0);
    ASSERT_EQ(::symlink("/proc", (root_ + "/to-proc").c_str()), 0);
    ASSERT_EQ(::symlink("loop", (root_ + "/loop").c_str()), 0);
    // A folder everybody may write to, with the sticky bit: someone else's link there is
    // not followed (as the kernel's protected_symlinks would not follow it).
    ASSERT_EQ(::mkdir((root_ + "/shared").c_str(), 0777), 0);
    // mkdir applies the umask: with 022 the folder would become 0755, no longer writable by
    // everybody, and the rule for shared folders would not apply.
    ASSERT_EQ(::chmod((root_ + "/shared").c_str(), 01777), 0);
    const std::string planted = root_ + "/shared/planted";
    // The link leads to the root folder, which everybody may enter, so a refusal comes from the
    // link and not from its target.
    ASSERT_EQ(::symlink(root_.c_str(), planted.c_str()), 0);
    // lchown changes the link itself; chown would follow it and give away the whole test folder.
    ASSERT_EQ(::lchown(planted.c_str(), kOwner, kOtherGroup), 0);

    // The /proc and /sys rows expect EACCES even for root: where the file lies decides there,
    // whether it is reached directly or through a link.
    const OpenCase cases[] = {
        {"a relative link to an open folder", root_ + "/to-open/inside", stranger, 0},
        {"a link into a folder the reader cannot enter", root_ + "/to-closed/inside", stranger, EACCES},
        {"root follows it", root_ + "/to-closed/inside", root, 0},
        {"a loop of links", root_ + "/loop/inside", root, ELOOP},
        {"the daemon's memory map", "/proc/self/maps", root, EACCES},
        {"the daemon's status", "/proc/self/status", stranger, EACCES},
        {"a link to /proc", root_ + "/to-proc/self/status", root, EACCES},
        {"kernel state under /sys", "/sys/kernel/uevent_seqnum", root, EACCES},
        {"someone else's link in a shared folder", planted + "/open/inside", stranger, EACCES},
        {"the link's owner follows it", planted + "/open/inside", owner, 0},
    };
    for (const OpenCase& c : cases)
        ExpectOpenOutcome(c);
}

} // namespace
