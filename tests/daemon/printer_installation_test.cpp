// Queue installation inside the daemon's code: the conversation with the test server,
// the stored queue data, the driver package (dpkg on overlays of the machine's folders),
// the printer description and lpadmin against a private cupsd; the statuses of every way
// it can end; and the zip and trust helpers it stands on.
#include "tests/daemon/DriverArchives.h"
#include "tests/daemon/ServerArrivals.h"

#include "Common/Configuration.h"
#include "Common/PacketText.h"
#include "pellorad/pellorad/Install/InstallFiles.h"
#include "pellorad/pellorad/Install/InstallationHooks.h"
#include "pellorad/pellorad/Install/ManagedQueues.h"
#include "pellorad/pellorad/Install/PrinterInstallation.h"
#include "tests/support/tqpserver/DriverHandlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using installtest::BuildPackage;
using installtest::MakeDriverArchive;
using installtest::MakeZip;
using testutil::ReadFile;
using testutil::WriteFile;
using tqpserver::InstallArrival;
using tqpserver::InstallResultArrival;
using tqpserver::InstallScript;

// The id appears in the device URI, as the file name of the stored description and at the end of
// the stored keys, so one value ties these checks together.
const std::string kQueue = "42D062F7-443E-11E2-8E0B-000C2958810F";
// Working files of the tests. The folder also takes part in the overlays, so tests create it
// before they use it.
const std::string kScratch = "/var/tmp/install-test";

// A missing folder counts as empty, where the iterator alone would throw. The checks for leftovers
// thus also hold if nothing has created the folder.
std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
    return names;
}

// The expected numbers tell the failures apart: 1 for an archive that cannot be opened, 2 for no
// such member, 3 for an output that cannot be created, 4 for damaged contents.
TEST(UnzipFile, ExtractsOnlyTheNamedMemberAndNeverHalfOfOne)
{
    fs::create_directories(kScratch);
    const std::string archive = kScratch + "/a.zip";
    // Bytes that do not compress: the deflated member is about as long as they are.
    std::string big(100000, '\0');
    // A fixed seed gives the same bytes in each run, and unsigned arithmetic wraps without harm.
    // The top byte is used because the low bits of such a generator repeat after a few steps.
    uint32_t seed = 12345;
    for (char& c : big) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 24);
    }
    // The climbing entry is there to be ignored. Resolved from the scratch folder it would land at
    // /var/tmp/x, which is looked for at the end.
    MakeZip(archive, {{"pkgfile.zip", big}, {"../x", "escape"}});
    const std::string notZip = kScratch + "/not.zip";
    WriteFile(notZip, "plain text");
    // A damaged copy: the stored member's bytes changed, its checksum not.
    const std::string damaged = kScratch + "/damaged.zip";
    std::string bytes = ReadFile(archive);
    // The first match is the name in front of the member's data. Its 11 characters plus 50000 lead
    // to about the middle of the 100000 bytes, so good data comes before the damage and a partly
    // written output has to be removed again.
    bytes[bytes.find("pkgfile.zip") + 11 + 50000] ^= 0x55;
    WriteFile(damaged, bytes);
    const std::string target = kScratch + "/kept";
    WriteFile(target, "kept");
    // An output path that is a link must not be written through, or the file behind it would be
    // overwritten.
    fs::create_symlink(target, kScratch + "/link");

    // The upper-case row shows that member names are compared exactly; it counts as a missing
    // member.
    struct Case {
        std::string archive, member, output;
        int result;
    } cases[] = {
        {archive, "pkgfile.zip", kScratch + "/out", 0},
        {kScratch + "/missing.zip", "pkgfile.zip", kScratch + "/o1", 1},
        {notZip, "pkgfile.zip", kScratch + "/o2", 1},
        {archive, "ppdfile.ppd", kScratch + "/o3", 2},
        {archive, "PKGFILE.ZIP", kScratch + "/o4", 2},
        {archive, "pkgfile.zip", kScratch + "/no/such/folder", 3},
        {archive, "pkgfile.zip", kScratch + "/link", 3},
        {damaged, "pkgfile.zip", kScratch + "/o5", 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UnzipFile(c.archive.c_str(), c.member.c_str(), c.output.c_str()), c.result) << c.member << " "
                                                                                            << c.output;
        // The link row is left out because exists follows the link to a file that is there; that
        // file's contents are checked below.
        if (c.result != 0 && c.output != kScratch + "/link") {
            EXPECT_FALSE(fs::exists(c.output)) << c.output;
        }
    }
    EXPECT_EQ(ReadFile(kScratch + "/out"), big);
    EXPECT_EQ(ReadFile(target), "kept");
    EXPECT_FALSE(fs::exists("/var/tmp/x"));
}

// A member larger than what may still be written is refused before any of it is
// written; what is written is taken from the allowance.
TEST(UnzipFile, StopsAtTheAllowance)
{
    fs::create_directories(kScratch);
    const std::string archive = kScratch + "/allowance.zip";
    const std::string zeros(1000000, '\0');  // deflates to about a thousandth
    MakeZip(archive, {{"big", zeros}});
    // An allowance one byte short, 999999 for 1000000 bytes, gives 6 and stays as it was. The
    // exact size is enough and leaves 0; 5000000 leaves 4000000.
    struct Case {
        uint64_t allowance;
        int result;
        uint64_t left;
    } cases[] = {
        {999999, 6, 999999},
        {0, 6, 0},
        {1000000, 0, 0},
        {5000000, 0, 4000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allowance);
        const std::string output = kScratch + "/allowance-out";
        // UnzipFile writes the rest back through the pointer, so it gets a copy and the row stays
        // unchanged.
        uint64_t allowance = c.allowance;
        EXPECT_EQ(UnzipFile(archive.c_str(), "big", output.c_str(), &allowance), c.result);
        EXPECT_EQ(allowance, c.left);
        EXPECT_EQ(fs::exists(output), c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(fs::file_size(output), zeros.size());
        }
        // A file left by a successful row would make a later refusal look as if it had written
        // something.
        fs::remove(output);
    }
}

TEST(TrustedPackages, CountOnlyFromARootFileNobodyElseMayWrite)
{
    fs::create_directories(kScratch);
    const std::string package = kScratch + "/p.deb";
    WriteFile(package, "package bytes");
    // sha256("package bytes")
    const std::string digest = testsupport::RunProgram({"sh", "-c", "sha256sum " + package + " | cut -c1-64"})
                                   .output.substr(0, 64);
    // A full digest shows that the shell command worked; an empty one would make the cases below
    // meaningless. The digest comes from a separate program, so it does not repeat the code under
    // test.
    ASSERT_EQ(digest.size(), 64u);
    std::string upper = digest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The first two rows show what a line may look like: other lines around it, blanks, a carriage
    // return and upper case. The 63-digit row and the empty list fail on their text; the others
    // hold the right digest and break one rule each: writable by group, writable by others,
    // foreign owner, symbolic link.
    struct Case {
        std::string text;
        mode_t mode;
        uid_t owner;
        bool symlink;
        bool trusted;
    } cases[] = {
        {"0000\n" + digest + "\n", 0644, 0, false, true},
        {"  " + upper + "  \r\n", 0600, 0, false, true},
        {digest.substr(1) + "\n", 0644, 0, false, false},
        {digest + "\n", 0664, 0, false, false},
        {digest + "\n", 0646, 0, false, false},
        {digest + "\n", 0644, 65534, false, false},
        {digest + "\n", 0644, 0, true, false},
        {"", 0644, 0, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string real = kScratch + "/list-" + std::to_string(n);
        // Each row has its own file name, so no mode, owner or link of an earlier row carries
        // over.
        const std::string list = c.symlink ? kScratch + "/link-" + std::to_string(n) : real;
        // Counted before the check, so a failure in the row that uses list-0 is reported as 1.
        ++n;
        WriteFile(real, c.text);
        ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
        ASSERT_EQ(chown(real.c_str(), c.owner, 0), 0);
        if (c.symlink)
            fs::create_symlink(real, list);
        EXPECT_EQ(IsTrustedPackage(package, list), c.trusted) << n;
    }
    // list-0 is a valid list from the first row, so the missing package alone is the reason for
    // the refusal.
    EXPECT_FALSE(IsTrustedPackage(kScratch + "/missing.deb", kScratch + "/list-0"));
}

// The installation against the test server on 127.0.0.1:5000 and a private cupsd; dpkg
// works on overlays of its own database and of the folders the test packages use.
class Installation : public ::testing::Test {
protected:
    // The order matters: the overlays come before anything can install a package, cupsd before the
    // description is made with its help, and the configuration names the port the server then
    // opens.
    void SetUp() override
    {
        fs::create_directories(kScratch);
        // Packages are really installed by dpkg. The overlays catch its writes, so the machine's
        // package database and folders stay as they were.
        for (const char* folder : {"/var/lib/dpkg", "/var/log", "/usr/share/ppd"})
            ASSERT_NO_THROW(installtest::OverlayFolder(folder, kScratch)) << folder;
        testsupport::CupsdOptions options;
        // lpadmin only asks that the backend exists.
        options.extraBackends.push_back({"pelloracbe", "/bin/true", 0700});
        cupsd_ = std::make_unique<testsupport::PrivateCupsd>(options);
        // The code under test runs lpadmin by itself, so it has to be led to the private cupsd
        // instead of the machine's own.
        cupsd_->exportServer();
        PelloraWriteConfiguration("127.0.0.1", 5000, 5001, 8089);
        server_ = std::make_unique<tqpserver::TestServer>("127.0.0.1", 5000);
        server_->start();
        ppd_ = installtest::PpdOfModel(*cupsd_, "Acme Laser");
    }

    // Hooks belong to the process, and a test's hook refers to its local variables. Left in place,
    // it would be called in a later test after those are gone.
    void TearDown() override { SetInstallationHooks({}); }

    // An answer that leads to an installed queue, with the description sent along as configuration
    // data. Tests change single fields of it to bring about other endings.
    InstallScript Script() const
    {
        InstallScript script;
        script.model = L"Acme Laser";
        script.configText = "cfg-text";
        script.configData.assign(ppd_.begin(), ppd_.end());
        return script;
    }

    // Sets the server's answer first, then runs the installation to its end on this thread. The
    // request's driver id differs from the one the server answers with, so tests can tell which of
    // them was stored.
    InstallStatus Install(const std::string& queueId, const InstallScript& script)
    {
        server_->setAnswer(tqpserver::kCmdPrinterInstall, script);
        InstallRequest request;
        request.queueId = queueId;
        request.driverId = "held-driver";
        return InstallPrinterQueue(request);
    }

    // lpstat fails for an unknown queue, so its exit status answers the question without reading
    // its output.
    bool QueueExists(const std::string& name) const { return cupsd_->run({"lpstat", "-v", name}).status == 0; }

    // The list covers the whole test so far, so a test with several installations sees one more
    // report after each of them.
    std::vector<InstallResultArrival> Results()
    {
        return facadetest::ValuesOf<InstallResultArrival>(facadetest::SettledArrivals(*server_),
                                                          tqpserver::kCmdPrinterInstallResult);
    }

    // A driver archive of the server: a package with a PPD of `model` and a postinst
    // that leaves a marker.
    std::string DriverArchive(const std::string& name, const std::string& model,
                              const installtest::Entries& innerExtra = {}, const std::string& ppdMember = {})
    {
        // The package name is also used for its folder below /usr/share/ppd and for the marker, so
        // packages of different names do not touch each other's files.
        const std::string package = BuildPackage(
            kScratch, name, {{"/usr/share/ppd/" + name + "/" + name + ".ppd", installtest::PpdOfModel(*cupsd_, model)}},
            "touch /usr/share/ppd/" + name + "/installed-marker");
        const std::string archive = kScratch + "/" + name + ".zip";
        // The archive has two layers: the outer zip holds pkgfile.zip, and in that lies the
        // package as tmp/pkgfile.pkg.
        MakeDriverArchive(archive, package, ppdMember, innerExtra);
        return archive;
    }

    // Asks for both: dpkg knows the package, and the marker proves that its install script ran.
    static bool Installed(const std::string& name)
    {
        return testsupport::RunProgram({"dpkg", "-s", name}).status == 0 &&
               fs::exists("/usr/share/ppd/" + name + "/installed-marker");
    }

    // Replaces the list of trusted packages with the digest of this one. The mode is a parameter
    // so that a test can also write a correct list that must not count, such as one with mode
    // 0666.
    void Trust(const std::string& archive, mode_t mode)
    {
        // The digest of the package inside, as the daemon computes it.
        const std::string folder = kScratch + "/digest";
        fs::create_directories(folder);
        // Digests count for the innermost file. The digest of the outer archive or of pkgfile.zip
        // would match nothing.
        ASSERT_EQ(UnzipFile(archive.c_str(), "pkgfile.zip", (folder + "/p.zip").c_str()), 0);
        ASSERT_EQ(UnzipFile((folder + "/p.zip").c_str(), "tmp/pkgfile.pkg", (folder + "/p.pkg").c_str()), 0);
        const auto sum = testsupport::RunProgram({"sha256sum", folder + "/p.pkg"});
        WriteFile(kTrustedPackagesPath, sum.output.substr(0, 64) + "\n");
        // Set explicitly because the umask could take away the very write bits a case needs.
        ASSERT_EQ(chmod(kTrustedPackagesPath, mode), 0);
        fs::remove_all(folder);
    }

    std::unique_ptr<testsupport::PrivateCupsd> cupsd_;
    std::unique_ptr<tqpserver::TestServer> server_;
    std::string ppd_;
};

TEST_F(Installation, FloorTwoColourBecomesAManagedQueueWithItsDataAndDescription)
{
    // The server's name "Floor 2 Colour" becomes the queue name Floor_2_Colour: blanks turn into
    // underscores.
    ASSERT_EQ(Install(kQueue, Script()), kInstallStatusInstalled);

    // The device URI carries the queue id and the driver id of the server's answer, driver-1, not
    // the one that was requested.
    const auto device = cupsd_->run({"lpstat", "-v", "Floor_2_Colour"});
    EXPECT_NE(device.output.find("pelloracbe://0.0.0.0/0/" + kQueue + "/driver-1"), std::string::npos)
        << device.output;
    const auto options = cupsd_->run({"lpoptions", "-p", "Floor_2_Colour"});
    EXPECT_NE(options.output.find("printer-info=Floor_2_Colour"), std::string::npos) << options.output;
    EXPECT_NE(options.output.find("printer-location='Managed By Pellora'"), std::string::npos) << options.output;
    EXPECT_EQ(ReadFile("/var/pellora/ppd/" + kQueue), ppd_);
    // The model is stored under the bare id, the other values under a prefix and the id. Name_
    // keeps the server's spelling with blanks, so a reader of it has to convert it to get the
    // queue name.
    const std::vector<std::pair<std::string, std::string>> keys{
        {kQueue, "Acme Laser"},          {"Ip_" + kQueue, "127.0.0.1"}, {"Port_" + kQueue, "9100"},
        {"Name_" + kQueue, "Floor 2 Colour"}, {"Driver_" + kQueue, "driver-1"}, {"Config_" + kQueue, "cfg-text"},
    };
    for (const auto& [key, value] : keys)
        EXPECT_EQ(PelloraGetValueForKey(key.c_str()), value) << key;

    // The request itself carried the id and the driver the caller gave, before the answer replaced
    // the driver.
    const auto request = server_->waitFor<InstallArrival>(tqpserver::kCmdPrinterInstall);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->queueId, kQueue);
    EXPECT_EQ(request->driverId, "held-driver");
    const auto results = Results();
    // One report per installation, with the reference from the server's answer so that it can
    // match the two.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].reference, "install-ref-1");
    EXPECT_EQ(results[0].result, 0);
    EXPECT_TRUE(FolderEntries(kInstallWorkRoot).empty());
}

TEST_F(Installation, EveryOtherEndingHasItsStatusAndCreatesNoQueue)
{
    // The two last columns are separate judgements. The server is told 1 when the conversation or
    // its answer was refused, but 0 when only a later local step failed, as with a missing
    // description or a failing lpadmin. Rows with format 3 and a refused answer or method get the
    // status of that answer or method, so those are judged before the format.
    struct Case {
        const char* what;
        char answer;
        short method;
        short driverMajor;
        std::wstring model;
        std::wstring name;
        bool withPPD;
        std::wstring package;  // the file the server sends
        InstallStatus status;
        int result;  // of command 9, -1: none expected
    } cases[] = {
        {"server answers 0", 0, 0, 1, L"Acme Laser", L"Floor 2 Colour", true, L"", kInstallStatusServerAnswered0, 1},
        {"answer 3", 3, 0, 3, L"Acme Laser", L"Floor 2 Colour", true, L"", kInstallStatusServerAnswered3, 1},
        {"method 5", 1, 5, 3, L"Acme Laser", L"Floor 2 Colour", true, L"", kInstallStatusRefusedMethod5, 1},
        {"method 10", 1, 10, 3, L"Acme Laser", L"Floor 2 Colour", true, L"", kInstallStatusRefusedMethod10, 1},
        {"driver format 3.0", 1, 0, 3, L"Acme Laser", L"Floor 2 Colour", true, L"", kInstallStatusFailed, 1},
        {"no PPD", 1, 0, 1, L"No Such Model 9", L"Floor 2 Colour", false, L"", kInstallStatusNoPPD, 0},
        {"lpadmin fails", 1, 0, 1, L"Acme Laser", L"Floor/2", true, L"", kInstallStatusFailed, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new id per row, Q-1 to Q-7, so stored values of one row cannot be taken for those of
        // another.
        const std::string queue = "Q-" + std::to_string(++n);
        InstallScript script = Script();
        script.answer = c.answer;
        script.installMethod = c.method;
        script.packageMajor = c.driverMajor;
        script.model = c.model;
        script.printerName = c.name;
        script.packagePath = c.package;
        // Without configuration data the description is looked for by model, and the row names a
        // model that is not installed.
        if (!c.withPPD)
            script.configData.clear();
        EXPECT_EQ(Install(queue, script), c.status) << c.what;
        EXPECT_FALSE(QueueExists("Floor_2_Colour")) << c.what;
        // Reports add up over the loop: after row 3 there must be 3, which also shows that each
        // ending was reported exactly once.
        const auto results = Results();
        ASSERT_EQ(results.size(), static_cast<size_t>(n)) << c.what;
        EXPECT_EQ(results.back().result, c.result) << c.what;
        // A failed conversation changes nothing here.
        if (c.result == 1) {
            EXPECT_FALSE(fs::exists("/var/pellora/ppd/" + queue)) << c.what;
            EXPECT_EQ(PelloraGetValueForKey(("Name_" + queue).c_str()), "") << c.what;
        }
        EXPECT_TRUE(FolderEntries(kInstallWorkRoot).empty()) << c.what;
    }
    // With the server gone there is nobody to report to, so the status and the absent description
    // are all that can be checked.
    server_->stop();
    EXPECT_EQ(Install("Q-down", Script()), kInstallStatusNoConversation);
    EXPECT_FALSE(fs::exists("/var/pellora/ppd/Q-down"));
}

TEST_F(Installation, EndingsReachTheHooksAfterTheQueueIsMade)
{
    std::vector<std::string> told;
    // The managed-queue list is marked changed before the notice.
    std::uint64_t generation = DaemonManagedQueues().generation();
    InstallationHooks hooks;
    // Runs inside the installation. Asking for the queue here, rather than after the return, shows
    // that it exists when the notice is given.
    hooks.installEnded = [&](const std::string& name, const std::string& queueId, InstallStatus status) {
        if (DaemonManagedQueues().generation() != generation)
            told.push_back("queues changed");
        generation = DaemonManagedQueues().generation();
        const bool made = !name.empty() && QueueExists(name);
        told.push_back(name + " " + queueId + " " + std::to_string(status) + (made ? " made" : ""));
    };
    // Set before the first installation, or its ending would go unnoticed.
    SetInstallationHooks(hooks);

    ASSERT_EQ(Install(kQueue, Script()), kInstallStatusInstalled);
    InstallScript refused = Script();
    refused.answer = 0;
    ASSERT_EQ(Install("Q-refused", refused), kInstallStatusServerAnswered0);

    // The refused installation has no queue name yet, so its text begins with a blank. 0 and 5 are
    // the numbers of the two statuses.
    const std::vector<std::string> expected{"queues changed", "Floor_2_Colour " + kQueue + " 0 made",
                                            "queues changed", " Q-refused 5"};
    EXPECT_EQ(told, expected);
}

TEST_F(Installation, RemovalFindsAQueueWithoutStoredNameAmongTheManagedQueues)
{
    // The id contains letters, so the lower-case form used later really differs from it.
    const std::string id = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    const std::string ppd = kScratch + "/local.ppd";
    WriteFile(ppd, ppd_);
    // The queue is made by lpadmin directly, so no name is stored for the id and the removal has
    // to find the id in the device URI.
    ASSERT_EQ(cupsd_->run({"lpadmin", "-p", "Local_Only", "-E", "-v", "pelloracbe://0.0.0.0/0/" + id + "/d", "-P",
                           ppd})
                  .status,
              0);
    ASSERT_TRUE(QueueExists("Local_Only"));
    // Made behind installation's back: the list is read anew.
    DaemonManagedQueues().changed();
    // Read after the change above, so the count at the end covers the removal alone.
    const std::uint64_t generation = DaemonManagedQueues().generation();

    // The server's id in another case than the device URI's.
    std::string lower = id;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Ids are compared without regard to case; an exact comparison would leave the queue standing.
    ServerPushUninstall(lower);

    EXPECT_FALSE(QueueExists("Local_Only"));
    // The removal marks the list as changed exactly once.
    EXPECT_EQ(DaemonManagedQueues().generation(), generation + 1);
}

// Someone else's queue of the same name is neither rewritten by an installation nor
// removed by a removal.
TEST_F(Installation, AQueueNotOfOurBackendIsLeftAlone)
{
    const std::string ppd = kScratch + "/local.ppd";
    WriteFile(ppd, ppd_);
    // The scheme in front of the address decides whose queue this is: ours have pelloracbe.
    const std::string uri = "socket://192.0.2.7:9100";
    ASSERT_EQ(cupsd_->run({"lpadmin", "-p", "Floor_2_Colour", "-E", "-v", uri, "-P", ppd}).status, 0);
    // Takes the whole output, so any change of the device shows when it is compared with the text
    // saved before.
    const auto deviceOf = [&] { return cupsd_->run({"lpstat", "-v", "Floor_2_Colour"}).output; };
    const std::string before = deviceOf();
    // Without this check two equal error messages would pass as an unchanged queue.
    ASSERT_NE(before.find(uri), std::string::npos) << before;

    // The installation fails rather than choosing another name, and the foreign queue keeps its
    // device.
    EXPECT_EQ(Install(kQueue, Script()), kInstallStatusFailed);
    EXPECT_EQ(deviceOf(), before);

    // Removal by the server's id finds the name the refused installation stored.
    EXPECT_EQ(PelloraGetValueForKey(("Name_" + kQueue).c_str()), "Floor 2 Colour");
    // Removal has two ways in, by the server's id and by the queue name in a packet. Both have to
    // look at the device before they delete.
    ServerPushUninstall(kQueue);
    // Braces set all fields to zero first, so those not filled in below carry no leftover bytes.
    PacketShoutDidUninstallPrinterDriver removal {};
    InitPacketHeader(&removal.fHeader, kPacketTypeShoutDidUninstallPrinterDriver, sizeof removal, false);
    // CUPS takes queue names without regard to case, so the lower-case name means the same queue
    // and the ownership check has to hold for it too.
    CopyPacketText(removal.fPrinterName, "floor_2_colour");
    UninstallPrinterQueueAndShout(removal);
    EXPECT_EQ(deviceOf(), before);

    // A queue of ours of that name is still replaced and removed.
    ASSERT_EQ(cupsd_->run({"lpadmin", "-x", "Floor_2_Colour"}).status, 0);
    // The same name, id and answer succeed once the foreign queue is gone, so the refusal above
    // was due to that queue alone.
    ASSERT_EQ(Install(kQueue, Script()), kInstallStatusInstalled);
    ServerPushUninstall(kQueue);
    EXPECT_FALSE(QueueExists("Floor_2_Colour"));
}

// Only a trusted package is installed or unpacked: an untrusted one gives no printer
// description, and the model's is then looked for among the installed ones.
TEST_F(Installation, PackagesRunAndServeTheirPPDOnlyWhenTrusted)
{
    // The second row has the right digest in a list everybody may write, so it is the mode that
    // makes the list worthless.
    struct Case {
        const char* name;
        bool listed;
        mode_t listMode;
        bool installed;
    } cases[] = {
        {"pellora-test-unlisted", false, 0644, false},
        {"pellora-test-open-list", true, 0666, false},
        {"pellora-test-listed", true, 0644, true},
    };
    for (const Case& c : cases) {
        // The package name is also the model name, so the description can come from this package
        // and nowhere else. An untrusted package must therefore end without one.
        const std::string archive = DriverArchive(c.name, c.name);
        if (c.listed)
            Trust(archive, c.listMode);
        else
            fs::remove(kTrustedPackagesPath);
        InstallScript script = Script();
        // Configuration format 2.0: its bytes are dropped, the package's PPD serves.
        script.configMajor = 2;
        // Widening character by character is enough here because the names are plain ASCII.
        script.model = std::wstring(c.name, c.name + std::strlen(c.name));
        script.packagePath = std::wstring(archive.begin(), archive.end());
        const std::string queue = std::string("Q-") + c.name;
        // An untrusted package is no failure by itself: the status says that no description was
        // found.
        ASSERT_EQ(Install(queue, script), c.installed ? kInstallStatusInstalled : kInstallStatusNoPPD) << c.name;
        EXPECT_EQ(Installed(c.name), c.installed) << c.name;
        if (c.installed) {
            // The bytes equal the package's description although the answer also carried the one
            // for Acme Laser.
            EXPECT_EQ(ReadFile("/var/pellora/ppd/" + queue), installtest::PpdOfModel(*cupsd_, c.name)) << c.name;
        } else {
            EXPECT_FALSE(fs::exists("/var/pellora/ppd/" + queue)) << c.name;
        }
        // The answer still contains a configuration text, but in format 2.0 it is not stored, so
        // the key reads as empty.
        EXPECT_EQ(PelloraGetValueForKey(("Config_" + queue).c_str()), "") << c.name;
        // The trusted row has to stay last: its queue remains, and later rows that expect none
        // would fail.
        EXPECT_EQ(QueueExists("Floor_2_Colour"), c.installed) << c.name;
        EXPECT_TRUE(FolderEntries(kInstallWorkRoot).empty()) << c.name;
    }
}

// A work folder on a file system of 300 MiB keeps 256 MiB free: archives that expand
// past the rest (each small as it comes) refuse the installation, whatever level
// expands, and nothing is left of them.
TEST_F(Installation, ArchivesThatExpandPastTheAllowanceAreRefused)
{
    fs::create_directories(kInstallWorkRoot);
    ASSERT_EQ(chmod(kInstallWorkRoot, 0700), 0);
    // 300 MiB less the 256 MiB kept free leaves about 44 MiB to write, so the sizes below need not
    // be large to go past it.
    ASSERT_EQ(mount("tmpfs", kInstallWorkRoot, "tmpfs", 0, "size=300m,mode=0700"), 0) << std::strerror(errno);
    // The destructor also runs when an assertion leaves the test early. Detaching works even if
    // something still holds the folder open.
    struct Unmount {
        ~Unmount() { umount2(kInstallWorkRoot, MNT_DETACH); }
    } unmount;
    // 100 MiB of zeros shrink to a small archive, so its size on arrival gives no hint of what it
    // expands to.
    const std::string zeros(100u << 20, '\0');
    // An archive of the server holding `outer`.
    const auto archiveWith = [&](const std::string& name, const installtest::Entries& outer) {
        const std::string path = kScratch + "/" + name + ".zip";
        MakeZip(path, outer);
        return path;
    };
    // The inner zip is small even when unpacked from the outer one; the limit is passed only when
    // the package inside it is expanded.
    const std::string innerBig = kScratch + "/inner-big.zip";
    MakeZip(innerBig, {{"tmp/pkgfile.pkg", zeros}});
    // Trusted packages holding one file larger than the rest, and files that are each
    // smaller but together larger: dpkg-deb -x does not write them.
    const std::string ppdFile = installtest::PpdOfModel(*cupsd_, "pellora-test-bigfile");
    const std::string bigFile = kScratch + "/bigfile.zip";
    // One file of 60 MiB is more than the 44 MiB left, although the package itself compresses
    // well.
    MakeDriverArchive(bigFile, BuildPackage(kScratch, "pellora-test-bigfile",
                                            {{"/usr/share/ppd/pellora-test-bigfile/big.bin", std::string(60u << 20, 'x')},
                                             {"/usr/share/ppd/pellora-test-bigfile/a.ppd", ppdFile}}));
    const std::string manyFiles = kScratch + "/manyfiles.zip";
    // Each of the three parts, 20 MiB, would fit by itself; together they make 60 MiB. A check per
    // file would let them through.
    const std::string part(20u << 20, 'y');
    MakeDriverArchive(manyFiles, BuildPackage(kScratch, "pellora-test-manyfiles",
                                              {{"/usr/share/ppd/pellora-test-bigfile/1.bin", part},
                                               {"/usr/share/ppd/pellora-test-bigfile/2.bin", part},
                                               {"/usr/share/ppd/pellora-test-bigfile/3.bin", part},
                                               {"/usr/share/ppd/pellora-test-bigfile/b.ppd", ppdFile}}));
    struct Case {
        const char* what;
        std::string archive;
    } cases[] = {
        {"inner package", archiveWith("inner", {{"pkgfile.zip", ReadFile(innerBig)}})},
        {"outer member", archiveWith("outer", {{"pkgfile.zip", zeros}})},
        {"printer description", archiveWith("ppd", {{"ppdfile.ppd", zeros}})},
        {"package contents", bigFile},
        {"package contents together", manyFiles},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An untrusted package is not unpacked at all, so these rows need the digest to reach the
        // limit. Trust does its own unpacking in the scratch folder and uses up none of the small
        // file system.
        if (std::string(c.what).starts_with("package contents"))
            Trust(c.archive, 0644);
        InstallScript script = Script();
        // With format 2.0 the description in the answer is dropped, so the installation has to go
        // through the archive.
        script.configMajor = 2;
        // Both large packages contain a description of this model. Without the limit it would be
        // found and the installation would succeed, so the failure shows that the limit worked.
        script.model = L"pellora-test-bigfile";
        script.packagePath = std::wstring(c.archive.begin(), c.archive.end());
        // The status is the general failure, not the one for a missing description: running out of
        // allowance ends the installation instead of starting a search elsewhere.
        EXPECT_EQ(Install("Q-big", script), kInstallStatusFailed);
        EXPECT_FALSE(QueueExists("Floor_2_Colour"));
        EXPECT_TRUE(FolderEntries(kInstallWorkRoot).empty());
        struct statvfs fs {};
        ASSERT_EQ(statvfs(kInstallWorkRoot, &fs), 0);
        // Free blocks times block size gives bytes. With the leftovers gone the reserve of 256 MiB
        // is whole again for the next row.
        EXPECT_GE(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize, 256ull << 20);
    }
}

TEST_F(Installation, ADescriptionInstalledAsALinkServesTheQueue)
{
    // The folders overlaid at set-up do not include this one, and the test writes into it.
    ASSERT_NO_THROW(installtest::OverlayFolder("/usr/share/cups/model", kScratch));
    const std::string real = "/usr/share/cups/model/pellora-linked/acme.ppd";
    const std::string ppd = installtest::PpdOfModel(*cupsd_, "Acme Linked");
    fs::create_directories(fs::path(real).parent_path());
    WriteFile(real, ppd);
    fs::create_directories("/usr/share/ppd/pellora-linked");
    // Two steps up from the link's folder lead to /usr/share, and from there the target goes down
    // to the real file. Search code that skips links would miss this description.
    fs::create_symlink("../../cups/model/pellora-linked/acme.ppd", "/usr/share/ppd/pellora-linked/acme.ppd");
    InstallScript script = Script();
    // No description comes with the answer and no package either, so the model name has to find
    // the installed one.
    script.configData.clear();
    script.model = L"Acme Linked";
    ASSERT_EQ(Install("Q-linked", script), kInstallStatusInstalled);
    // The stored copy holds the contents of the file behind the link.
    EXPECT_EQ(ReadFile("/var/pellora/ppd/Q-linked"), ppd);
    EXPECT_TRUE(QueueExists("Floor_2_Colour"));
}

TEST_F(Installation, BadInputWritesNothingOutsideAndRunsNothing)
{
    // Ids that are no queue id: refused before the server is asked.
    for (const std::string& queue : {std::string("../x"), std::string(65, 'a'), std::string("a b")}) {
        // The ids end up in paths and keys. One of these climbs out of a folder, one is too long
        // with 65 characters, one contains a blank.
        EXPECT_EQ(Install(queue, Script()), kInstallStatusFailed) << queue;
    }
    // The installations have already returned, so a wait of zero is enough to see that no request
    // went out.
    EXPECT_FALSE(server_->waitForArrival(tqpserver::kCmdPrinterInstall, 0, std::chrono::milliseconds(0)));
    EXPECT_TRUE(FolderEntries("/var/pellora/ppd").empty());

    // No "pkgfile.zip" member: nothing to install; the archive's own PPD serves.
    const std::string ppdOnly = kScratch + "/ppd-only.zip";
    // The empty package text makes an archive without a package; the third value is the
    // description it holds directly.
    MakeDriverArchive(ppdOnly, "", ppd_);
    InstallScript script = Script();
    script.configData.clear();
    script.packagePath = std::wstring(ppdOnly.begin(), ppdOnly.end());
    EXPECT_EQ(Install("Q-ppd-only", script), kInstallStatusInstalled);
    EXPECT_EQ(ReadFile("/var/pellora/ppd/Q-ppd-only"), ppd_);

    // An inner entry that climbs out: only "tmp/pkgfile.pkg" is taken, even from a
    // trusted package.
    const std::string archive = DriverArchive("pellora-test-climber", "Acme Laser", {{"../../x", "escape"}, {"../x", "e"}});
    Trust(archive, 0644);
    // The script is used again with its configuration data still empty, so the description now has
    // to come from the trusted package.
    script.packagePath = std::wstring(archive.begin(), archive.end());
    // The extra entries do not make the archive invalid: they are passed over and the installation
    // goes on.
    EXPECT_EQ(Install("Q-climber", script), kInstallStatusInstalled);
    EXPECT_TRUE(Installed("pellora-test-climber"));
    // Where the climbing names could land, depending on how deep the folder lies from which they
    // are resolved.
    for (const char* outside : {"/var/pellora/x", "/var/x", "/var/pellora/tmp/x", "/x"})
        EXPECT_FALSE(fs::exists(outside)) << outside;
    EXPECT_TRUE(FolderEntries(kInstallWorkRoot).empty());
}

} // namespace
