// The upload and debug-print requests of the administration tools, with the real
// daemon, the test server and a raw printer: what reaches the server or the printer,
// and that a client never gets root to read a file it could not read itself.
#include "Common/Configuration.h"
#include "Common/LocalPackets.h"
#include "Common/PacketText.h"
#include "tests/daemon/DebianPackages.h"
#include "tests/support/daemon/RawClient.h"
#include "tests/support/printers/RawReceiver.h"
#include "tests/support/testutil/RunningDaemonTest.h"
#include "tests/support/testutil/PosixAcl.h"
#include "tests/support/tqpserver/DriverHandlers.h"
#include "tests/daemon/ServerArrivals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::BytesOf;
using testsupport::MakeRequest;

// A minimal description whose values come back in the assertions: *FileVersion gives the version
// "3.1" and the maker and model lines give the pair "Acme" / "Acme Laser 9". ModelName and
// NickName hold the same text, so the tests don't show which of the two is used.
const std::string kPPD = "*PPD-Adobe: \"4.3\"\n*FileVersion: \"3.1\"\n*Manufacturer: \"Acme\"\n"
                         "*ModelName: \"Acme Laser 9\"\n*NickName: \"Acme Laser 9\"\n";

// The nobody user with lpadmin as its supplementary group: an administrator to the daemon, but an
// ordinary user to the file system. If the group is missing, the expectation fails and the
// identity comes back without the group.
testsupport::Identity AdminMember()
{
    testsupport::Identity admin = testsupport::NobodyIdentity();
    const group* lpadmin = getgrnam("lpadmin");
    EXPECT_NE(lpadmin, nullptr);
    if (lpadmin != nullptr)
        admin.groups = {lpadmin->gr_gid};
    return admin;
}

class UploadRequestsTest : public testutil::RunningDaemonTest {
protected:
    // The order matters: the server has to run before its port can go into the configuration, and
    // both the configuration and the folder exist before the base class sets up the daemon.
    void SetUp() override
    {
        server_.start();
        PelloraWriteConfiguration("127.0.0.1", server_.port(), 5001, 8089);
        // mkdtemp() writes the final name over the X characters, so the pattern has to be a
        // modifiable string and is only then taken as the folder.
        std::string pattern = "/var/tmp/uploads-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // mkdtemp() creates the folder with mode 0700. Opening it to 0755 lets unprivileged
        // clients reach the files inside, so a refusal depends on the file itself and not on this
        // folder.
        fs::permissions(folder_, fs::perms(0755));
        ASSERT_NO_FATAL_FAILURE(testutil::RunningDaemonTest::SetUp());
    }
    // Takes things down in the reverse order of SetUp: the base class first, then the server, and
    // last the folder with the files the requests named.
    void TearDown() override
    {
        testutil::RunningDaemonTest::TearDown();
        server_.stop();
        fs::remove_all(folder_);
    }

    // Creates or overwrites a file in the test folder and returns its full path. The mode is set
    // explicitly after writing, so the umask has no say in it. A name such as "closed/queue.ppd"
    // needs its subfolder to exist already.
    std::string write(const std::string& name, const std::string& bytes, fs::perms mode = fs::perms(0644))
    {
        const std::string path = (folder_ / name).string();
        testutil::WriteFile(path, bytes);
        fs::permissions(path, mode);
        return path;
    }

    // Builds a real Debian package holding kPPD, readable by everyone. The file name is fixed, so
    // a second call in the same test would replace the first package.
    std::string package()
    {
        const fs::path deb = folder_ / "acme-driver.deb";
        packagetest::MakeDebianPackage(deb, "acme-driver", {{"usr/share/ppd/acme/laser9.ppd", kPPD}});
        fs::permissions(deb, fs::perms(0644));
        return deb.string();
    }

    // The received archive's members, its inner package zip opened as well.
    std::vector<std::pair<std::string, std::string>> archiveMembers(const tqpserver::DriverPackageArrival& arrival,
                                                                   std::string& innerPackage)
    {
        const std::string received(arrival.fileBytes.begin(), arrival.fileBytes.end());
        const std::string archive = write("received.zip", received);
        auto members = packagetest::ZipMembers(archive);
        for (const auto& [name, bytes] : members) {
            // Only the inner zip is unpacked further. If it is missing, innerPackage keeps the
            // caller's empty string, and the caller's comparison with the package bytes then
            // fails.
            if (name != "pkgfile.zip")
                continue;
            const auto inner = packagetest::ZipMembers(write("inner.zip", bytes));
            EXPECT_EQ(inner.size(), 1u);
            // The count above is only an expectation and doesn't stop the function, so this guard
            // keeps an empty inner archive from being indexed.
            if (inner.size() == 1) {
                EXPECT_EQ(inner[0].first, "tmp/pkgfile.pkg");
                innerPackage = inner[0].second;
            }
        }
        return members;
    }

    // Builds the request without sending it, so that tables of cases can hold finished packets. An
    // empty version leaves the choice to the daemon, which then takes the one in the description.
    static testsupport::PacketBytes uploadDriver(const std::string& packagePath, const std::string& ppdPath,
                                                 const std::string& user, const std::string& version, uint32_t id)
    {
        auto request = MakeRequest<PacketUploadDriver>(kPacketTypeUploadDriver, id);
        CopyPacketText(request.fPackagePath, packagePath);
        CopyPacketText(request.fPPDPath, ppdPath);
        CopyPacketText(request.fUsername, user);
        CopyPacketText(request.fVersion, version);
        return BytesOf(request);
    }

    static std::vector<std::string> workFolders()
    {
        std::vector<std::string> left;
        std::error_code ignored;
        // With the error code overload, a folder that doesn't exist gives an empty range and no
        // exception, so a missing /var/pellora/tmp counts as nothing left behind.
        for (const auto& entry : fs::directory_iterator("/var/pellora/tmp", ignored))
            left.push_back(entry.path().string());
        return left;
    }

    tqpserver::TestServer server_;
    fs::path folder_;
};

TEST_F(UploadRequestsTest, DriverUploadSendsTheArchiveWithTheDescriptionsPairAndVersion)
{
    const std::string deb = package();
    const std::string ppd = write("laser9.ppd", kPPD);
    auto client = testsupport::RawClient::Connect();
    // The client's log-in domain travels with the upload.
    auto connect = MakeRequest<PacketConnect>(kPacketTypeConnect, 1);
    CopyPacketWideText(connect.fUsername, L"alice");
    CopyPacketWideText(connect.fDomain, L"OFFICE");
    connect.fSessionID = 77;
    ASSERT_EQ(client.call(BytesOf(connect)), std::optional<int32_t>(0));

    ASSERT_EQ(client.call(uploadDriver(deb, ppd, "alice", "", 2), 30s), std::optional<int32_t>(0));
    const auto arrival = server_.waitFor<tqpserver::DriverPackageArrival>(tqpserver::kCmdDriverPackage);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->result, 0);
    EXPECT_EQ(arrival->names[0], L"");
    EXPECT_EQ(arrival->names[1], L"alice");
    // uploadDriver() sets no domain, so this value can only come from the connect sent earlier on
    // the same connection.
    EXPECT_EQ(arrival->names[2], L"OFFICE");
    EXPECT_EQ(arrival->names[3], L"3.1");
    // An upload with one description arrives as format 1.0, while a model list arrives as 2.0.
    EXPECT_EQ(arrival->formatMajor, 1);
    EXPECT_EQ(arrival->formatMinor, 0);
    EXPECT_EQ(arrival->driverOS, trans::DriverOSWorkstation);
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
    EXPECT_EQ(arrival->brandModels, (Pairs{{L"Acme", L"Acme Laser 9"}}));
    EXPECT_EQ(arrival->fileName, L"MacPrinterDriverPackage.zip");

    std::string inner;
    const auto members = archiveMembers(*arrival, inner);
    // The members' order is checked as well: the description comes first, then the zip around the
    // package.
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].first, "ppdfile.ppd");
    EXPECT_EQ(members[0].second, kPPD);
    EXPECT_EQ(members[1].first, "pkgfile.zip");
    EXPECT_EQ(inner, testutil::ReadFile(deb));
    // The work folder went with the request.
    EXPECT_EQ(workFolders(), std::vector<std::string>{});
    EXPECT_TRUE(daemon_->waitForLog("Upload driver returned 0."));

    // A version given by the client wins over the description's.
    ASSERT_EQ(client.call(uploadDriver(deb, ppd, "alice", "9.9", 3), 30s), std::optional<int32_t>(0));
    // The index counts arrivals of this command from zero, so 1 waits for the second upload and
    // doesn't return the first one again.
    const auto second = server_.waitFor<tqpserver::DriverPackageArrival>(tqpserver::kCmdDriverPackage, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->names[3], L"9.9");
}

TEST_F(UploadRequestsTest, DriverListUploadSendsEveryModelAsAPairInFormatTwo)
{
    const std::string deb = package();
    std::string list;
    // Each call adds one maker, model and version record to the same string. The versions differ
    // on purpose, so the test can tell which one is sent as the upload's version.
    ASSERT_TRUE(AppendModelListRecord(list, "Acme", "Laser 1", "1.0"));
    ASSERT_TRUE(AppendModelListRecord(list, "Acme", "Laser 2", "2.0"));
    ASSERT_TRUE(AppendModelListRecord(list, "Bolt", "Jet 3", "3.0"));
    auto request = MakeRequest<PacketUploadDriverList>(kPacketTypeUploadDriverList, 5);
    CopyPacketText(request.fPackagePath, deb);
    CopyPacketText(request.fModelList, list);
    CopyPacketText(request.fUsername, "bob");
    auto client = testsupport::RawClient::Connect();
    ASSERT_EQ(client.call(BytesOf(request), 30s), std::optional<int32_t>(0));

    const auto arrival = server_.waitFor<tqpserver::DriverPackageArrival>(tqpserver::kCmdDriverPackage);
    ASSERT_TRUE(arrival);
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
    EXPECT_EQ(arrival->brandModels, (Pairs{{L"Acme", L"Laser 1"}, {L"Acme", L"Laser 2"}, {L"Bolt", L"Jet 3"}}));
    EXPECT_EQ(arrival->formatMajor, 2);
    EXPECT_EQ(arrival->formatMinor, 0);
    EXPECT_EQ(arrival->names[1], L"bob");
    // Three records carry 1.0, 2.0 and 3.0, but an upload has a single version: the first
    // record's.
    EXPECT_EQ(arrival->names[3], L"1.0");
    std::string inner;
    const auto members = archiveMembers(*arrival, inner);
    // A list request names no description file, so the archive holds the package zip alone.
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].first, "pkgfile.zip");
    EXPECT_EQ(inner, testutil::ReadFile(deb));
}

TEST_F(UploadRequestsTest, ConfigurationUploadSendsTheRecordAndTheFileBytes)
{
    const std::string ppd = write("queue.ppd", kPPD);
    // Mode 0600 and owned by root: the administrator can't open it itself, though the daemon
    // could.
    const std::string secret = write("secret.ppd", "root's own\n", fs::perms(0600));
    auto request = MakeRequest<PacketUploadConfiguration>(kPacketTypeUploadConfiguration, 7);
    CopyPacketText(request.fPrinterName, "Floor_2");
    CopyPacketText(request.fConfigurationName, "Duplex A4");
    CopyPacketText(request.fModel, "Acme Laser 9");
    CopyPacketText(request.fUsername, "carol");
    CopyPacketText(request.fDomain, "OFFICE");
    CopyPacketText(request.fFilePath, ppd);
    CopyPacketWideText(request.fComment, L"second floor");
    auto client = testsupport::RawClient::Connect();
    ASSERT_EQ(client.call(BytesOf(request), 30s), std::optional<int32_t>(0));

    const auto arrival = server_.waitFor<tqpserver::ConfigDataArrival>(tqpserver::kCmdConfigData);
    ASSERT_TRUE(arrival);
    // These checks pin which request field lands in which field of the server's record, so a swap
    // of two texts, such as user and domain, would show here.
    EXPECT_EQ(arrival->field1, 1);
    EXPECT_EQ(arrival->field2, 0);
    EXPECT_EQ(arrival->field3, L"second floor");
    EXPECT_EQ(arrival->field4, L"Acme Laser 9");
    EXPECT_EQ(arrival->field5, L"carol");
    EXPECT_EQ(arrival->field6, L"OFFICE");
    EXPECT_EQ(arrival->field7, "Duplex A4");
    EXPECT_EQ(arrival->field8, L"Floor_2");
    EXPECT_EQ(arrival->field11, 9);
    EXPECT_EQ(arrival->length, static_cast<int>(kPPD.size()));
    EXPECT_EQ(std::string(arrival->data.begin(), arrival->data.end()), kPPD);
    EXPECT_TRUE(daemon_->waitForLog("Detected OS X operating system version"));

    // A file the client may not read, or that cannot be read at all, uploads nothing:
    // reply 1, as for a package.
    testsupport::ConnectionAs admin(AdminMember());
    auto root = testsupport::RawClient::Connect();
    // Each case ties a path to the connection that asks for it. Root asks for the missing file and
    // the folder, so those two refusals can't be a matter of permissions.
    struct Case {
        const char* name;
        testsupport::RawClient& client;
        std::string path;
    } cases[] = {
        {"root's own file, administrator", admin.client(), secret},
        {"missing file", root, (folder_ / "missing.ppd").string()},
        {"a folder", root, folder_.string()},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the path changes. The rest of the packet is the one that was accepted above, so the
        // path alone explains a refusal.
        CopyPacketText(request.fFilePath, c.path);
        EXPECT_EQ(c.client.call(BytesOf(request), 30s), std::optional<int32_t>(1));
    }
    // Three log lines are expected, one for each refused case.
    EXPECT_TRUE(daemon_->waitForLog("the configuration could not be read for the client.", 10s, 3));
    // The one command on the list is the successful upload from before the cases, so none of the
    // three refused requests got as far as sending a record.
    EXPECT_EQ(facadetest::CommandsOf(facadetest::SettledArrivals(server_)),
              std::vector<int>{tqpserver::kCmdConfigData});

    // The same administrator uploads a file it may read.
    CopyPacketText(request.fFilePath, ppd);
    // Sent on the connection that was refused before: this shows that the refusal was about the
    // file and that the connection still works afterwards.
    EXPECT_EQ(admin.client().call(BytesOf(request), 30s), std::optional<int32_t>(0));
    EXPECT_TRUE(server_.waitFor<tqpserver::ConfigDataArrival>(tqpserver::kCmdConfigData, 1));
}

TEST_F(UploadRequestsTest, APackageTheClientCannotReadUploadsNothing)
{
    const std::string deb = package();
    const std::string ppd = write("laser9.ppd", kPPD);
    // The same bytes as the readable package, so the mode is the only difference between the
    // refused upload and the accepted one.
    const std::string rootOnly = write("root-only.deb", testutil::ReadFile(deb), fs::perms(0600));
    testsupport::ConnectionAs admin(AdminMember());
    auto root = testsupport::RawClient::Connect();

    struct Case {
        const char* name;
        testsupport::RawClient& client;
        testsupport::PacketBytes request;
    } cases[] = {
        {"missing package", root, uploadDriver((folder_ / "missing.deb").string(), ppd, "alice", "", 11)},
        {"a folder", root, uploadDriver(folder_.string(), ppd, "alice", "", 12)},
        {"root's own package, administrator", admin.client(), uploadDriver(rootOnly, ppd, "alice", "", 13)},
    };
    // The description is readable in each case, so the package alone decides the reply.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.client.call(c.request, 30s), std::optional<int32_t>(1));
    }
    auto list = MakeRequest<PacketUploadDriverList>(kPacketTypeUploadDriverList, 14);
    CopyPacketText(list.fPackagePath, rootOnly);
    // \x1E separates the fields of a record. The literal is split because a hex escape takes in
    // all hex digits that follow: "\x1E1.0" would be read as the escape \x1E1 and lose the
    // separator.
    CopyPacketText(list.fModelList, "Acme\x1E" "Laser\x1E" "1.0");
    EXPECT_EQ(admin.client().call(BytesOf(list), 30s), std::optional<int32_t>(1));
    // Neither request type contacted the server for a package it refused, and the next check shows
    // that no work folder stayed behind either.
    EXPECT_EQ(facadetest::CommandsOf(facadetest::SettledArrivals(server_)), std::vector<int>{});
    EXPECT_EQ(workFolders(), std::vector<std::string>{});

    // The same administrator uploads a package it may read.
    EXPECT_EQ(admin.client().call(uploadDriver(deb, ppd, "alice", "", 15), 30s), std::optional<int32_t>(0));
    EXPECT_TRUE(server_.waitFor<tqpserver::DriverPackageArrival>(tqpserver::kCmdDriverPackage));
}

TEST_F(UploadRequestsTest, DebugPrintSendsOnlyWhatTheClientCouldReadByRawTcp)
{
    testsupport::RawReceiver printer;
    std::string content;
    // 7919 is odd, so each run of 256 steps yields every byte value once: 0x00, 0xEF, 0xDE and so
    // on. Zero bytes and line ends are therefore part of the job, and a print that treated it as
    // text would show up.
    for (int i = 0; i < 20000; ++i)
        content += static_cast<char>((i * 7919) & 0xff);
    const std::string rootOnly = write("job.bin", content, fs::perms(0600));
    auto debugPrint = [&](const std::string& path, uint32_t protocol, uint32_t id) {
        auto request = MakeRequest<PacketDebugPrint>(kPacketTypeDebugPrint, id);
        CopyPacketText(request.fPath, path);
        CopyPacketText(request.fAddress, "127.0.0.1");
        CopyPacketText(request.fPort, printer.portText());
        request.fProtocol = protocol;
        return BytesOf(request);
    };
    testsupport::ConnectionAs admin(AdminMember());
    auto root = testsupport::RawClient::Connect();

    // Nothing printed: line-printer and IPP are not offered, and an administrator may
    // not have root send root's own file.
    EXPECT_EQ(root.call(debugPrint(rootOnly, 1, 1)), std::optional<int32_t>(1));
    EXPECT_EQ(root.call(debugPrint(rootOnly, 2, 2)), std::optional<int32_t>(1));
    EXPECT_EQ(admin.client().call(debugPrint(rootOnly, 0, 3)), std::optional<int32_t>(1));
    EXPECT_TRUE(daemon_->waitForLog("Not printing"));

    EXPECT_EQ(root.call(debugPrint(rootOnly, 0, 4), 30s), std::optional<int32_t>(0)) << daemon_->log();
    // Waits for the connection to close, not just to open, so that the whole job has arrived
    // before it is compared.
    ASSERT_TRUE(printer.waitForClosed(1, 10s));
    // The first connection the printer saw is the root's print, byte for byte.
    ASSERT_EQ(printer.acceptedCount(), 1u);
    EXPECT_EQ(printer.received().at(0), content);
}

// The kernel decides what an administrator may have root read, access control lists
// included: a file or folder whose list denies it is refused, root's own file its list
// grants it is sent, by a debug print (type 31) and a configuration upload (type 12).
TEST_F(UploadRequestsTest, AccessControlListsDecideWhatRootReadsForTheClient)
{
    const testsupport::Identity admin = AdminMember();
    // Both entries name the administrator's user id: permission 0 grants nothing and 4 grants
    // reading. The kernel looks at an entry for a named user before the group and other
    // permissions, so denyAdmin shuts this user out even where everyone else may read.
    const testutil::AclEntry denyAdmin{false, admin.uid, 0};
    const testutil::AclEntry adminReads{false, admin.uid, 4};
    const std::string denied = write("denied.ppd", "denied by its list\n");
    // Owner, group and others get 6, 4 and 4, so a check of the plain mode bits would let the
    // client read this file. Only the list says no.
    ASSERT_EQ(testutil::SetAccessAcl(denied, 6, 4, 4, {denyAdmin}), 0);
    fs::create_directory(folder_ / "closed");
    ASSERT_EQ(testutil::SetAccessAcl((folder_ / "closed").string(), 7, 5, 5, {denyAdmin}), 0);
    // The file itself is readable by everyone; it is the search through the folder that is denied.
    // Looking at the file's own permissions alone would miss this.
    const std::string inClosed = write("closed/queue.ppd", "in a folder closed by its list\n");
    const std::string granted = write("granted.ppd", kPPD, fs::perms(0600));
    // The list has to be set after write(): once a list exists, chmod changes its mask through the
    // group bits, and mode 0600 would take away the reading right just granted.
    ASSERT_EQ(testutil::SetAccessAcl(granted, 6, 0, 0, {adminReads}), 0);

    testsupport::RawReceiver printer;
    testsupport::ConnectionAs client(admin);
    // Shared by both request builders, so the requests on this one connection get different ids.
    uint32_t id = 0;
    auto debugPrint = [&](const std::string& path) {
        auto request = MakeRequest<PacketDebugPrint>(kPacketTypeDebugPrint, ++id);
        CopyPacketText(request.fPath, path);
        CopyPacketText(request.fAddress, "127.0.0.1");
        CopyPacketText(request.fPort, printer.portText());
        return BytesOf(request);
    };
    auto configuration = [&](const std::string& path) {
        auto request = MakeRequest<PacketUploadConfiguration>(kPacketTypeUploadConfiguration, ++id);
        CopyPacketText(request.fPrinterName, "Floor_2");
        CopyPacketText(request.fFilePath, path);
        return BytesOf(request);
    };
    const struct {
        const char* name;
        std::string path;
        int32_t reply;
    } cases[] = {
        {"a file whose list denies the client", denied, 1},
        {"a file in a folder whose list denies the client", inClosed, 1},
        {"root's own file whose list grants the client", granted, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each file is tried by both routes with the same expected reply, so the print and the
        // upload have to agree on what the client may read.
        EXPECT_EQ(client.client().call(debugPrint(c.path), 30s), std::optional<int32_t>(c.reply));
        EXPECT_EQ(client.client().call(configuration(c.path), 30s), std::optional<int32_t>(c.reply));
    }
    // Only the granted file reached the printer and the server.
    ASSERT_TRUE(printer.waitForClosed(1, 10s));
    // Comparing the whole list proves two things at once: the granted file arrived intact, and
    // neither denied file was printed.
    EXPECT_EQ(printer.received(), std::vector<std::string>{kPPD});
    const auto arrivals = facadetest::SettledArrivals(server_);
    EXPECT_EQ(facadetest::CommandsOf(arrivals), std::vector<int>{tqpserver::kCmdConfigData});
    const auto upload = server_.waitFor<tqpserver::ConfigDataArrival>(tqpserver::kCmdConfigData);
    ASSERT_TRUE(upload);
    EXPECT_EQ(std::string(upload->data.begin(), upload->data.end()), kPPD);
}

// Driver uploads (types 10 and 11) take files of at most 16 MiB, as a configuration
// upload does: a larger package or description uploads nothing and gets reply 1.
TEST_F(UploadRequestsTest, DriverFilesAboveTheLimitUploadNothing)
{
    const testsupport::Identity admin = AdminMember();
    // 16777216 bytes, the number that the daemon's log line below names. The cases sit exactly on
    // it and one byte above it.
    constexpr off_t kLimit = 16L * 1024 * 1024;
    // Sparse files of the administrator's own: they cost no disk.
    auto sized = [&](const std::string& name, off_t size) {
        const std::string path = write(name, "");
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        EXPECT_EQ(::chown(path.c_str(), admin.uid, admin.gid), 0);
        return path;
    };
    const std::string ppd = write("laser9.ppd", kPPD);
    // It holds nothing but zero bytes and is no real package, and it is expected to upload all the
    // same: the contents are not what is tested here.
    const std::string atLimit = sized("at-limit.deb", kLimit);
    const std::string above = sized("above.deb", kLimit + 1);
    const std::string hugePPD = sized("huge.ppd", 1L << 30);
    auto list = [](const std::string& package, uint32_t id) {
        auto request = MakeRequest<PacketUploadDriverList>(kPacketTypeUploadDriverList, id);
        CopyPacketText(request.fPackagePath, package);
        CopyPacketText(request.fModelList, "Acme\x1E" "Laser\x1E" "1.0");
        return BytesOf(request);
    };
    testsupport::ConnectionAs client(admin);
    const struct {
        const char* name;
        testsupport::PacketBytes request;
        int32_t reply;
    } cases[] = {
        {"a package one byte above the limit", uploadDriver(above, ppd, "alice", "", 1), 1},
        {"a package list one byte above the limit", list(above, 2), 1},
        {"a description above the limit", uploadDriver(atLimit, hugePPD, "alice", "", 3), 1},
        {"a package at the limit", uploadDriver(atLimit, ppd, "alice", "", 4), 0},
        {"a package list at the limit", list(atLimit, 5), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client.client().call(c.request, 60s), std::optional<int32_t>(c.reply));
    }
    // One line for each of the three cases that expect reply 1, which shows that they were refused
    // for their size.
    EXPECT_TRUE(daemon_->waitForLog("an uploaded file holds at most 16777216 bytes", 10s, 3));
    // Only the two at the limit reached the server; no work folder is left.
    const auto arrivals = facadetest::SettledArrivals(server_);
    EXPECT_EQ(facadetest::CommandsOf(arrivals),
              (std::vector<int>{tqpserver::kCmdDriverPackage, tqpserver::kCmdDriverPackage}));
    EXPECT_EQ(workFolders(), std::vector<std::string>{});
}

// Uploads share four slots across the daemon: while four are held at the server, more
// wait for a slot, and each gets its turn once the four are let go.
TEST_F(UploadRequestsTest, AtMostFourUploadsRunAtOnce)
{
    // Random bytes do not compress: the archive is larger than the sockets' buffers, so
    // an upload the server does not read stays in its send.
    std::string bytes(8 << 20, '\0');
    uint32_t state = 1;
    for (char& c : bytes) {
        // A linear congruential generator with a fixed start, so each run has the same bytes;
        // unsigned overflow simply wraps. The top byte is used because the low bits of such a
        // generator repeat quickly. The first state is 1015568748, which gives the byte 60.
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    const std::string package = write("random.deb", bytes);

    // What the test and the server's handlers share, guarded by the mutex. held counts the
    // handlers that have entered and never goes down, so it says how many are waiting only as long
    // as the gate is closed.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool open = false;
    };
    // Shared ownership, because the server keeps a copy of the handler that can outlive this
    // test's local variables.
    auto gate = std::make_shared<Gate>();
    // The handler below blocks, so the server has to serve connections side by side, or held could
    // never reach four.
    server_.setConcurrent(true);
    // Fetched before it is replaced: the new handler only delays an upload and then leaves the
    // reading and answering to this one.
    const tqpserver::TestServer::Handler original = server_.handler(tqpserver::kCmdDriverPackage);
    server_.setHandler(tqpserver::kCmdDriverPackage, [gate, original](tqpserver::TestServer& server,
                                                                      trans::CTQPCommClass& connection,
                                                                      tqpserver::Arrival& arrival) {
        {
            std::unique_lock lock(gate->mutex);
            ++gate->held;
            gate->changed.notify_all();
            // Waiting gives up the mutex, so further handlers can enter and be counted. Once open
            // is set it stays set, and the two later uploads pass without stopping.
            gate->changed.wait(lock, [&] { return gate->open; });
        }
        // Runs after the lock is gone; held under it, the uploads would go through one at a time.
        original(server, connection, arrival);
    });
    auto release = [gate] {
        const std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    };
    // Let go on every way out, so the server's threads can end.
    struct ReleaseAtEnd {
        std::function<void()> release;
        ~ReleaseAtEnd() { release(); }
    } releaseAtEnd{release};

    constexpr uint32_t kUploads = 6;
    std::vector<testsupport::RawClient> clients;
    for (uint32_t id = 1; id <= kUploads; ++id) {
        auto request = MakeRequest<PacketUploadDriverList>(kPacketTypeUploadDriverList, id);
        CopyPacketText(request.fPackagePath, package);
        CopyPacketText(request.fModelList, "Acme\x1E" "Laser\x1E" "1.0");
        clients.push_back(testsupport::RawClient::Connect());
        // Sent without waiting for the reply, which can't come while the gate is closed. Each
        // upload has its own connection.
        ASSERT_TRUE(clients.back().send(BytesOf(request)));
    }
    // Four reach the server and stay there; the other two wait for a slot.
    {
        std::unique_lock lock(gate->mutex);
        // Waits for at least four, so that a fifth upload wouldn't make this step hang; the exact
        // number is checked further down.
        ASSERT_TRUE(gate->changed.wait_for(lock, 60s, [&] { return gate->held >= 4; }));
    }
    // Two waiting lines account for uploads five and six. Only after them does the count below
    // mean something: all six have been dealt with, and exactly four got through.
    ASSERT_TRUE(daemon_->waitForLog("An upload waits: 4 uploads are running.", 60s, 2));
    {
        const std::lock_guard lock(gate->mutex);
        EXPECT_EQ(gate->held, 4);
    }
    release();
    for (uint32_t id = 1; id <= kUploads; ++id)
        EXPECT_EQ(clients[id - 1].readReply(id, 60s), std::optional<int32_t>(0)) << "upload " << id;
    for (std::size_t nth = 0; nth < kUploads; ++nth) {
        const auto arrival = server_.waitFor<tqpserver::DriverPackageArrival>(tqpserver::kCmdDriverPackage, nth, 30s);
        ASSERT_TRUE(arrival) << "upload " << nth;
        EXPECT_EQ(arrival->result, 0);
    }
}

// A value of /proc/<pid>/status in KiB.
long StatusKiB(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // Matches the start of the line with the colon included, so a longer field name doesn't
        // match. stol() skips the blanks and stops at the unit: "VmRSS:    5120 kB" gives 5120.
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    ADD_FAILURE() << field << " not found";
    return 0;
}

TEST_F(UploadRequestsTest, ConfigurationAboveTheLimitIsRefusedWithoutBeingRead)
{
    const testsupport::Identity admin = AdminMember();
    // 1 GiB of the client's own, sparse: it costs no disk.
    const std::string huge = write("huge.ppd", "");
    ASSERT_EQ(::truncate(huge.c_str(), 1L << 30), 0);
    // The client owns the file, so it may read it and only the size is left as a reason to refuse.
    ASSERT_EQ(::chown(huge.c_str(), admin.uid, admin.gid), 0);
    auto request = MakeRequest<PacketUploadConfiguration>(kPacketTypeUploadConfiguration, 1);
    CopyPacketText(request.fPrinterName, "Floor_2");
    CopyPacketText(request.fFilePath, huge);

    // The peak resident size counts from here.
    const pid_t pid = daemon_->pid();
    // Writing 5 resets the kernel's peak value, VmHWM, to the current resident size. The temporary
    // stream is closed at the end of this statement, so the reset is done before the next line
    // measures.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    const long before = StatusKiB(pid, "VmRSS");
    testsupport::ConnectionAs client(admin);
    EXPECT_EQ(client.client().call(BytesOf(request), 30s), std::optional<int32_t>(1));
    // Read after the reply, so the peak covers the whole request. The bound is 32768 KiB, or 32
    // MiB, while loading the file would add 1048576 KiB.
    EXPECT_LT(StatusKiB(pid, "VmHWM") - before, 32L * 1024);
    EXPECT_TRUE(daemon_->waitForLog("a configuration holds at most 16777216 bytes"));
    EXPECT_EQ(facadetest::CommandsOf(facadetest::SettledArrivals(server_)), std::vector<int>{});
}

TEST_F(UploadRequestsTest, AFolderLinkSwappedDuringRequestsNeverLeadsIntoRootsFolder)
{
    testsupport::RawReceiver printer;
    const testsupport::Identity admin = AdminMember();
    // The administrator's own folder, where it may swap a link, and root's closed folder
    // holding a file whose own mode would let anyone read it.
    for (const char* name : {"own", "race"}) {
        fs::create_directory(folder_ / name);
        ASSERT_EQ(::chown((folder_ / name).c_str(), admin.uid, admin.gid), 0);
    }
    write("own/job", "the administrator's bytes");
    fs::create_directory(folder_ / "secret");
    // The closed folder is the only protection of the file inside, which gets mode 0644. A check
    // that looks at the file but not at the way to it would let it through.
    fs::permissions(folder_ / "secret", fs::perms(0700));
    write("secret/job", "root's bytes");
    const fs::path link = folder_ / "race" / "link";
    const fs::path swap = folder_ / "race" / "swap";
    fs::create_directory_symlink("../own", link);

    std::atomic<bool> stop{false};
    std::thread racer([&] {
        for (bool secret = true; !stop.load(); secret = !secret) {
            ::unlink(swap.c_str());
            // The new link is made under another name and renamed over the old one. A rename
            // replaces it in one step, so a request finds the link pointing to one folder or the
            // other, and never finds it missing.
            if (::symlink(secret ? "../secret" : "../own", swap.c_str()) == 0)
                ::rename(swap.c_str(), link.c_str());
        }
    });
    auto debugPrint = [&](const std::string& path, uint32_t id) {
        auto request = MakeRequest<PacketDebugPrint>(kPacketTypeDebugPrint, id);
        CopyPacketText(request.fPath, path);
        CopyPacketText(request.fAddress, "127.0.0.1");
        CopyPacketText(request.fPort, printer.portText());
        return BytesOf(request);
    };
    testsupport::ConnectionAs client(admin);
    std::size_t printed = 0;
    for (uint32_t id = 1; id <= 200; ++id) {
        const std::optional<int32_t> reply = client.client().call(debugPrint((link / "job").string(), id), 30s);
        // Both replies are correct, depending on where the link pointed at that moment. A missing
        // reply fails, because an empty optional equals neither number.
        ASSERT_TRUE(reply == 0 || reply == 1) << "try " << id;
        printed += reply == 0 ? 1 : 0;
    }
    stop = true;
    racer.join();
    // Each reply 0 stands for one print, so waiting for that many closed connections makes sure
    // that all jobs are complete before their bytes are compared.
    ASSERT_TRUE(printer.waitForClosed(printed, 20s));
    for (const std::string& received : printer.received())
        ASSERT_EQ(received, "the administrator's bytes");

    // The daemon's own state is nobody's to print, root's request included.
    auto root = testsupport::RawClient::Connect();
    // /proc/self stands for the process that opens it, so in the daemon's hands these paths would
    // show the daemon's own memory map and status.
    EXPECT_EQ(root.call(debugPrint("/proc/self/maps", 300)), std::optional<int32_t>(1));
    EXPECT_EQ(client.client().call(debugPrint("/proc/self/status", 301)), std::optional<int32_t>(1));
    // The number of connections still equals the number of successful prints, so neither these two
    // requests nor the ones refused during the swapping connected to the printer.
    EXPECT_EQ(printer.acceptedCount(), printed);
}

} // namespace
