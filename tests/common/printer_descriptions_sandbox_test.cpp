// Reading PPD attributes, walking folders without following links (the installed PPD
// folders following those that stay inside them), and finding PPDs in
// real Debian driver packages (made with dpkg-deb -b) and in the installed PPD folders.
#include "Common/PackageTool.h"
#include "Common/PrinterDescriptions.h"
#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Drives the PPD reader, the two folder walks and the Debian package lister against files built on
// the spot, and compares the records they return. Ppd and Write produce the input, MakePackage
// packs such files into a .deb, and the fixture gives each test its own work folder with TMPDIR
// pointing into it. Callbacks such as processIfPPDFile append to a list and raise an optional
// counter, so the tests look at both. The package tests then read the TMPDIR folder to see what
// unpacking left there, which works only because SetUp sets the variable before anything is
// unpacked.
std::string Ppd(const std::string& attributes)
{
    return "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*LanguageVersion: English\n"
           "*PCFileName: \"TEST.PPD\"\n*Product: \"(Test)\"\n*ShortNickName: \"Test\"\n" +
           attributes;
}

// Creates the parents first, because ofstream makes no folders. The stream is a temporary, so the
// file is flushed and closed at the end of the statement and can be read on the next line. A
// failed write is not reported here and shows only in later checks.
void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Returns the raw status of std::system, not an exit code, so compare it with 0 only: on Linux a
// command that exits with 1 gives 256. The shell splits the text as it stands, so paths put into
// it must hold no spaces or shell characters.
int Shell(const std::string& command)
{
    return std::system(command.c_str());
}

// There is no TearDown: a test's folder stays after the run for inspection, and the next run of
// the same test clears it.
class PrinterDescriptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test name is the folder name, so tests of this fixture do not meet in one folder.
        work_ = fs::path("/var/tmp") / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Old expansions left under tmp would be counted by ExpansionFolders and break the checks
        // for exactly one or no folder.
        fs::remove_all(work_);
        fs::create_directories(work_ / "tmp");
        // The last argument 1 replaces a TMPDIR that is already set. The setting outlives the
        // test, so each SetUp has to point it at its own folder again.
        setenv("TMPDIR", (work_ / "tmp").c_str(), 1);
    }

    // A Debian package holding `files` (path in the package -> content), made by dpkg-deb.
    fs::path MakePackage(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files)
    {
        // The source tree and the .deb both sit beside tmp, not in it, so neither is taken for an
        // expansion.
        const fs::path root = work_ / ("src-" + name);
        Write(root / "DEBIAN/control", "Package: " + name +
                                           "\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <t@example.com>\n"
                                           "Description: test driver\n");
        // The paths must be relative: with an absolute right side, operator/ drops root, and the
        // file would be written outside the package tree.
        for (const auto& [path, content] : files)
            Write(root / path, content);
        const fs::path deb = work_ / (name + ".deb");
        // --root-owner-group records root as owner of the members whoever runs the build. This is
        // an EXPECT because ASSERT needs a function returning void; after a failed build the path
        // is still returned, and the test goes on with it.
        EXPECT_EQ(Shell("dpkg-deb -b --root-owner-group " + root.string() + " " + deb.string() + " >/dev/null"), 0);
        return deb;
    }

    // Lists what lies directly under TMPDIR, in no fixed order. One unpacked package is expected
    // to leave one entry, refused input none.
    std::vector<fs::path> ExpansionFolders() const
    {
        std::vector<fs::path> folders;
        for (const auto& entry : fs::directory_iterator(work_ / "tmp"))
            folders.push_back(entry.path());
        return folders;
    }

    // Absolute, so paths built from it can be compared directly with the paths in the records.
    fs::path work_;
};

TEST_F(PrinterDescriptions, ReadsTheFourAttributesTheLastOfEachNameWinning)
{
    Write(work_ / "a.ppd", Ppd("*Manufacturer: \"Acme\"\n*ModelName: \"First\"\n*ModelName: \"Acme 2000\"\n"
                               "*APPrinterIconPath: \"/icons/acme.icns\"\n*FileVersion: \"1.4\"\n"));
    Write(work_ / "bare.ppd", Ppd(""));
    Write(work_ / "notes.txt", "not a printer description\n");

    std::vector<PelloraPPDInfo> list;
    int counter = 0;
    struct stat status {};
    for (const char* name : {"a.ppd", "bare.ppd", "notes.txt"}) {
        const fs::path path = work_ / name;
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        processIfPPDFile(path.c_str(), list, &counter, status);
    }
    // An ASSERT, because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(counter, 2);
    EXPECT_EQ(list[0].manufacturer, "Acme");
    EXPECT_EQ(list[0].model, "Acme 2000");
    EXPECT_EQ(list[0].iconPath, "/icons/acme.icns");
    EXPECT_EQ(list[0].version, "1.4");
    EXPECT_EQ(list[0].path, (work_ / "a.ppd").string());
    EXPECT_EQ(list[1].model, "");
    EXPECT_EQ(list[1].manufacturer, "");

    // verifyPPDFile asks for more than the listing does: bare.ppd got a record above and is
    // refused here.
    EXPECT_TRUE(verifyPPDFile((work_ / "a.ppd").c_str()));
    EXPECT_FALSE(verifyPPDFile((work_ / "bare.ppd").c_str())); // no ModelName
    EXPECT_FALSE(verifyPPDFile((work_ / "notes.txt").c_str()));
    EXPECT_FALSE(verifyPPDFile((work_ / "missing.ppd").c_str()));
}

// The ending is compared with its case, and something must stand before it: "pkg" alone is
// refused, while "driverpkg" passes without a dot. "file.pkg" has a fitting name but is a plain
// file, so it gives no record.
TEST_F(PrinterDescriptions, TakesFoldersEndingInPkgOfFourOrMoreCharacters)
{
    struct Case {
        const char* name;
        bool folder;
        bool taken;
    } cases[] = {
        {"pkg", true, false}, {"x.pkg", true, true}, {"driverpkg", true, true},
        {"x.PKG", true, false}, {"file.pkg", false, false},
    };
    for (const Case& c : cases) {
        const fs::path path = work_ / c.name;
        if (c.folder)
            fs::create_directories(path);
        else
            Write(path, "");
        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        std::vector<PelloraPPDInfo> list;
        // The counter is null here, so the callback has to work without one.
        processIfPKGDirectory(path.c_str(), list, nullptr, status);
        ASSERT_EQ(list.size(), c.taken ? 1u : 0u) << c.name;
        if (c.taken) {
            EXPECT_EQ(list[0].path, path.string());
            EXPECT_EQ(list[0].model, "");
        }
    }
}

// Both the folder tree/sub and the file in it are expected, but not the start folder itself. The
// two links are missing from the expected set, so they are neither reported nor entered.
TEST_F(PrinterDescriptions, TheWalkReportsFoldersAndFilesBelowTheStartAndFollowsNoLink)
{
    Write(work_ / "tree/one.ppd", Ppd("*ModelName: \"One\"\n"));
    Write(work_ / "tree/sub/two.ppd", Ppd("*ModelName: \"Two\"\n"));
    Write(work_ / "outside/three.ppd", Ppd("*ModelName: \"Three\"\n"));
    fs::create_directory_symlink(work_ / "outside", work_ / "tree/linked-folder");
    fs::create_symlink(work_ / "outside/three.ppd", work_ / "tree/linked.ppd");

    // A lambda without captures can still use a static local, and only such a lambda converts to a
    // plain function pointer.
    static std::vector<std::string> seen;
    // The static keeps its content when the test is repeated in one process, so it is emptied
    // first.
    seen.clear();
    std::vector<PelloraPPDInfo> list;
    int counter = 0;
    traverseDirectoryTree(work_.c_str(), "tree",
                          [](const char* path, std::vector<PelloraPPDInfo>&, int*, struct stat) { seen.push_back(path); },
                          list, &counter);
    // A set, because directory entries come in no fixed order. It would hide a path reported
    // twice; the list size and counter after the second walk show that for the PPDs.
    const std::set<std::string> paths(seen.begin(), seen.end());
    EXPECT_EQ(paths, (std::set<std::string>{(work_ / "tree/one.ppd").string(), (work_ / "tree/sub").string(),
                                            (work_ / "tree/sub/two.ppd").string()}));

    // The other way to name the start: no parent and the full path as second argument. The lambda
    // above touched neither list nor counter, so both begin this walk at zero and end at 2, for
    // One and Two.
    traverseDirectoryTree(nullptr, (work_ / "tree").c_str(), processIfPPDFile, list, &counter);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(counter, 2);
}

// Packs one plain and one gzipped PPD, and both must come out with their model, while the README
// gives no record. The paths in the records must lie in one new folder under TMPDIR, below a
// subfolder named after the .deb with ".pkg" added.
TEST_F(PrinterDescriptions, ListsThePPDsOfADriverPackageInAnOwnerOnlyFolder)
{
    Write(work_ / "gz/b.ppd", Ppd("*Manufacturer: \"Acme\"\n*ModelName: \"Acme Zipped\"\n"));
    // gzip replaces b.ppd with b.ppd.gz, which is read back because MakePackage takes contents,
    // not files. With -n the header holds no name or time.
    ASSERT_EQ(Shell("gzip -9n " + (work_ / "gz/b.ppd").string()), 0);
    const std::string gz = testutil::ReadFile(work_ / "gz/b.ppd.gz");
    const fs::path deb = MakePackage("acme-driver", {
                                                        {"usr/share/ppd/acme/a.ppd", Ppd("*ModelName: \"Acme Plain\"\n")},
                                                        {"usr/share/ppd/acme/b.ppd.gz", gz},
                                                        {"usr/share/doc/acme-driver/README", "read me\n"},
                                                    });
    EXPECT_TRUE(PackageTool::isDebianPackage(deb.string()));

    std::vector<PelloraPPDInfo> list;
    pkgListPrintersInFile(deb.c_str(), list);
    ASSERT_EQ(list.size(), 2u);
    std::set<std::string> models;
    // The expansion is still there after the call has returned, so the paths in the records can be
    // opened.
    const auto folders = ExpansionFolders();
    ASSERT_EQ(folders.size(), 1u);
    for (const PelloraPPDInfo& info : list) {
        models.insert(info.model);
        // rfind with position 0 tests only the start of the path. The added slash keeps a sibling
        // folder whose name merely begins the same way from matching.
        EXPECT_EQ(info.path.rfind((folders[0] / "acme-driver.deb.pkg").string() + "/", 0), 0u) << info.path;
    }
    EXPECT_EQ(models, (std::set<std::string>{"Acme Plain", "Acme Zipped"}));
    struct stat folder {};
    ASSERT_EQ(stat(folders[0].c_str(), &folder), 0);
    // The mask drops the file type bits; 0700 leaves group and others no access.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// The model must match in every letter, so "floor printer" is not found. A buffer that is too
// small is no failure: the call still returns true, and the caller gets a shortened path.
TEST_F(PrinterDescriptions, FindsAModelInAPackageExactlyAndCutsThePathToTheBuffer)
{
    const fs::path deb = MakePackage("find-driver", {{"usr/share/ppd/f/model.ppd", Ppd("*ModelName: \"Floor Printer\"\n")}});
    char path[1024] = {};
    ASSERT_TRUE(pkgFindPPDFileForModel(deb.c_str(), "Floor Printer", path, sizeof path));
    EXPECT_TRUE(std::string(path).ends_with("/find-driver.deb.pkg/usr/share/ppd/f/model.ppd")) << path;
    // Opens the returned path, so the unpacked file has to outlive the search.
    EXPECT_TRUE(verifyPPDFile(path));

    EXPECT_FALSE(pkgFindPPDFileForModel(deb.c_str(), "floor printer", path, sizeof path));

    char small[10];
    // Filled without a terminator, so strlen gives 9 only if the call itself wrote a zero into the
    // tenth byte.
    std::memset(small, 'x', sizeof small);
    ASSERT_TRUE(pkgFindPPDFileForModel(deb.c_str(), "Floor Printer", small, sizeof small));
    EXPECT_EQ(std::strlen(small), 9u);
    // The comparison holds even if each call unpacks into a folder of its own, because the first
    // nine characters are just "/var/tmp/".
    EXPECT_EQ(std::string(small), std::string(path).substr(0, 9));
}

// plain.ppd is a valid description that is not packed, "short" holds only the eight-byte ar header
// with no member, and missing.deb does not exist.
TEST_F(PrinterDescriptions, AnythingButADebianPackageGivesNoRecordsAndNoFolder)
{
    Write(work_ / "plain.ppd", Ppd("*ModelName: \"Not Packed\"\n"));
    Write(work_ / "short", "!<arch>\n");
    for (const char* name : {"plain.ppd", "short", "missing.deb"}) {
        std::vector<PelloraPPDInfo> list;
        pkgListPrintersInFile((work_ / name).c_str(), list);
        EXPECT_TRUE(list.empty()) << name;
        EXPECT_FALSE(PackageTool::isDebianPackage((work_ / name).string())) << name;
    }
    // Looked at once after all three calls, so a folder left by one of them is enough to fail.
    EXPECT_TRUE(ExpansionFolders().empty());
}

// The order of the members matters: rootlink must come before the file written through it, and
// x.ppd comes last, so its record shows that unpacking went on past the others.
TEST_F(PrinterDescriptions, AHostilePackageWritesAndWalksNothingOutsideItsFolder)
{
    // Made by hand: dpkg-deb -b refuses such members. "./../escape" would land beside the
    // expansion folder; "rootlink" points at / and a later member writes through it.
    const fs::path src = work_ / "hostile";
    Write(src / "control/control", "Package: hostile\nVersion: 1\nArchitecture: all\nMaintainer: x <x@example.com>\n"
                                   "Description: x\n");
    Write(src / "escape", "escaped\n");
    Write(src / "through/rootlink/pellora-written-through", "through\n");
    Write(src / "through/x.ppd", Ppd("*ModelName: \"Inside\"\n"));
    fs::create_directories(src / "links");
    // The link leads to work_, so a write through it would appear as
    // work_/pellora-written-through, where the check below looks.
    fs::create_directory_symlink(work_, src / "links/rootlink");
    const std::string s = src.string();
    // --transform renames the member escape to ./../escape, and -P keeps tar from stripping the
    // "..". Each -C counts from the one before, hence ../through after links. ar adds
    // debian-binary first, the order a .deb needs.
    ASSERT_EQ(Shell("cd " + s + " && printf '2.0\\n' >debian-binary && tar -C control -czf control.tar.gz ./control && "
                  "tar -czf data.tar.gz -P --transform 's,^escape,./../escape,' escape -C links ./rootlink -C ../through "
                  "./rootlink/pellora-written-through ./x.ppd && ar rc hostile.deb debian-binary control.tar.gz data.tar.gz"),
              0);

    std::vector<PelloraPPDInfo> list;
    pkgListPrintersInFile((src / "hostile.deb").c_str(), list);
    // This is the place one level above the folder made under TMPDIR. The loop further down covers
    // the inside of that folder, where "../escape" seen from hostile.deb.pkg would land.
    EXPECT_FALSE(fs::exists(work_ / "tmp/escape"));
    EXPECT_FALSE(fs::exists(work_ / "pellora-written-through"));
    const auto folders = ExpansionFolders();
    ASSERT_EQ(folders.size(), 1u);
    // This iterator does not enter linked folders by default; through rootlink it would reach
    // work_ and find the source file named escape.
    for (const auto& entry : fs::recursive_directory_iterator(folders[0]))
        EXPECT_FALSE(entry.path().filename() == "escape") << entry.path();
    // The rest unpacks; the link is in the expansion but the walk does not enter it.
    ASSERT_EQ(list.size(), 1u);
    // Had the walk entered rootlink, the source copy of x.ppd under work_ would have given a
    // second record.
    EXPECT_EQ(list[0].model, "Inside");
    EXPECT_TRUE(fs::is_symlink(folders[0] / "hostile.deb.pkg/rootlink"));
}

// Runs against the package database of the machine, so dpkg itself has to be installed there.
TEST_F(PrinterDescriptions, ThePackageToolAsksDpkg)
{
    const fs::path deb = MakePackage("tool-driver", {{"usr/share/ppd/t/t.ppd", Ppd("*ModelName: \"T\"\n")}});
    const auto contents = PackageTool::contents(deb.string());
    ASSERT_TRUE(contents.succeeded()) << contents.errorOutput;
    EXPECT_NE(contents.output.find("./usr/share/ppd/t/t.ppd"), std::string::npos) << contents.output;

    const auto installed = PackageTool::listInstalled();
    ASSERT_TRUE(installed.succeeded());
    // The newline before and the tab after pin the whole name, so an entry such as dpkg-dev does
    // not match.
    EXPECT_NE(installed.output.find("\ndpkg\t"), std::string::npos);

    const auto status = PackageTool::status("dpkg");
    ASSERT_TRUE(status.succeeded());
    EXPECT_NE(status.output.find("Status: install ok installed"), std::string::npos) << status.output;
    const auto files = PackageTool::listFiles("dpkg");
    ASSERT_TRUE(files.succeeded());
    // The newline ends the match, so /usr/bin/dpkg-deb does not count.
    EXPECT_NE(files.output.find("/usr/bin/dpkg\n"), std::string::npos);

    // A name is never taken for an option.
    EXPECT_FALSE(PackageTool::status("--help").succeeded());
    EXPECT_FALSE(PackageTool::status("no-such-package-here").succeeded());
}

// findPPDinLibrary takes no folder to search, so this test writes into the real /var/pellora/ppd
// and needs the right to do so. QUEUE-1 has no .ppd ending and must still be found.
TEST_F(PrinterDescriptions, FindsAnInstalledModelInTheLibraryFolders)
{
    // The process id makes it unlikely that a description already in the library has the same
    // model, which could be found first.
    const std::string model = "Pellora Library Test " + std::to_string(getpid());
    Write("/var/pellora/ppd/QUEUE-1", Ppd("*ModelName: \"" + model + "\"\n"));
    char path[256] = {};
    ASSERT_TRUE(findPPDinLibrary(model.c_str(), path, sizeof path));
    EXPECT_STREQ(path, "/var/pellora/ppd/QUEUE-1");
    // The longer name must fail, so sharing a beginning is not enough.
    EXPECT_FALSE(findPPDinLibrary((model + " X").c_str(), path, sizeof path));
}

} // namespace

// The folders passed in count as one area: a link in one may lead into another, and a link that
// leaves them all is passed over.
TEST_F(PrinterDescriptions, InstalledWalkFollowsLinksThatStayInsideTheFolders)
{
    const fs::path ppd = work_ / "ppd";
    const fs::path model = work_ / "model";
    Write(model / "vendor/real.ppd", Ppd("*ModelName: \"Linked\"\n"));
    Write(work_ / "outside/secret.ppd", Ppd("*ModelName: \"Outside\"\n"));
    fs::create_directories(ppd / "vendor");
    // As driver packages install them: a file link and a folder link into the other folder.
    fs::create_symlink("../../model/vendor/real.ppd", ppd / "vendor/linked.ppd");
    // An absolute target, where the file link above has a relative one, so both forms have to be
    // resolved.
    fs::create_directory_symlink(model / "vendor", ppd / "vendor-folder");
    // Links that leave the folders, one that loops, one that dangles.
    fs::create_symlink(work_ / "outside/secret.ppd", ppd / "vendor/out.ppd");
    fs::create_directory_symlink(work_ / "outside", ppd / "out-folder");
    // Leads from ppd/vendor back up to ppd, so a walk that forgot which folders it had entered
    // would go round again.
    fs::create_directory_symlink(ppd, ppd / "vendor/loop");
    fs::create_symlink(ppd / "missing.ppd", ppd / "dangling.ppd");

    std::vector<PelloraPPDInfo> list;
    int counter = 0;
    traverseInstalledDescriptions({ppd.string(), model.string()}, processIfPPDFile, list, &counter);
    std::vector<std::string> found;
    for (const PelloraPPDInfo& info : list)
        found.push_back(info.model + " " + info.path);
    // Under the real path it stands for: once through the file link, once in its
    // folder (walked once, whether through the link or on its own).
    EXPECT_EQ(found.size(), 2u);
    // Model and path are joined, so one comparison checks both; a record from out.ppd would begin
    // with "Outside".
    for (const std::string& entry : found)
        EXPECT_EQ(entry, "Linked " + (model / "vendor/real.ppd").string());
    EXPECT_EQ(counter, 2);

    // Only through the link: the model's folder alone is not walked.
    list.clear();
    // With ppd as the only folder, model/vendor lies outside, and the same two links now give
    // nothing. The counter still holds its 2 from before, so only the list is checked.
    traverseInstalledDescriptions({ppd.string()}, processIfPPDFile, list, &counter);
    EXPECT_TRUE(list.empty());
}
