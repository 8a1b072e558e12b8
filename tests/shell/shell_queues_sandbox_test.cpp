// The local-queue commands of the built pellorash against a private cupsd: raw,
// PPD-driven and managed queues, an lpoptions instance and a default queue.
#include "tests/shell/ShellRun.h"

#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/Polling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using shelltest::RunShell;
using shelltest::ShellRun;
using testsupport::PrivateCupsd;

const std::string kFixtures = std::string(PELLORA_SOURCE_DIR) + "/tests/shell/fixtures";

using testutil::ReadFile;

using testutil::WriteFile;

using testutil::WaitUntil;

// Three queues, sorted by name as the print system lists them: Alpha (raw, default, a
// backend that reports ink levels and writes each job to a file), Beta (PPD with
// margins, with the instance Beta/duplex) and Gamma (managed).
class ShellQueues : public ::testing::Test {
protected:
    // The order matters: the backends go into the options before the private cupsd is built from
    // them, the queues are added before Alpha can be made the default, and Beta must exist before
    // its instance is saved.
    void SetUp() override
    {
        testsupport::CupsdOptions options;
        // CUPS runs a backend as root when group and others have no rights to it, which is what
        // mode 0700 gives here.
        options.extraBackends.push_back({"pelloracbe", std::string(PELLORA_BINARY_DIR) + "/bin/pelloracbe", 0700});
        options.extraBackends.push_back({"markers", kFixtures + "/markers-backend", 0700});
        cupsd_ = std::make_unique<PrivateCupsd>(options);
        home_ = cupsd_->folder() + "/home";
        std::filesystem::create_directories(home_);
        alphaOut_ = cupsd_->folder() + "/alpha.out";
        cupsd_->addQueue("Alpha", "markers:" + alphaOut_);
        cupsd_->addQueue("Beta", "file:///dev/null", kFixtures + "/margins.ppd");
        // The listing shows this address decoded and without scheme and host: "%20" becomes a
        // space, which gives "/0/queue one/driver-7".
        cupsd_->addQueue("Gamma", "pelloracbe://0.0.0.0/0/queue%20one/driver-7");
        ASSERT_EQ(cupsd_->run({"lpadmin", "-d", "Alpha"}).status, 0);
        // These saved options are what "listpresets 1" must translate: page-ranges=2-5 becomes
        // firstPage 2 and lastPage 5, long-edge sides become duplex 2, and collate=false becomes
        // 0. Running with environment() stores them where the shell under test looks.
        const auto instance = testsupport::RunProgram(
            {"lpoptions", "-p", "Beta/duplex", "-o", "sides=two-sided-long-edge", "-o", "page-ranges=2-5", "-o",
             "copies=3", "-o", "collate=false"},
            environment());
        ASSERT_EQ(instance.status, 0) << instance.output;
    }

    // Shared by lpoptions and the shell, so both reach the same scheduler and the same saved
    // options. CUPS_SERVERROOT and HOME keep the machine's own lpoptions files out of the results.
    std::vector<std::string> environment() const
    {
        return {cupsd_->serverEnv(), "CUPS_SERVERROOT=" + cupsd_->folder() + "/root", "HOME=" + home_};
    }

    // The extra entries are appended to the fixture's environment for this one run; the
    // launchbrowser case passes its PATH this way.
    ShellRun shell(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {}) const
    {
        shelltest::ShellOptions options;
        options.environment = environment();
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        return RunShell(arguments, {}, options);
    }

    // Built in SetUp, because its backends must be known at construction. The two paths below lie
    // inside its folder.
    std::unique_ptr<PrivateCupsd> cupsd_;
    std::string home_;
    std::string alphaOut_;
};

// A raw queue takes every format, PostScript too.
TEST_F(ShellQueues, ListsQueuesAndTheirSettings)
{
    const std::string root = cupsd_->folder() + "/root";
    auto run = shell({"listlocalqueues"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Printer queue 0 is named Alpha\n"
                       "  Printer uri is " + alphaOut_ + "\n"
                       "  Printer driver has shortVersion \n"
                       "  isPSCapable 1\n"
                       "  isPostscriptPrinter 0\n"
                       "  isRemote 0\n"
                       "  isDefault 1\n"
                       "  isFavorite 0\n"
                       "Printer queue 1 is named Beta\n"
                       "  Printer uri is /dev/null\n"
                       "  Printer driver has shortVersion 2.5\n"
                       "  PPD file path to printer is " + root + "/ppd/Beta.ppd\n"
                       "  isPSCapable 1\n"
                       "  isPostscriptPrinter 1\n"
                       "  isRemote 0\n"
                       "  isDefault 0\n"
                       "  isFavorite 0\n"
                       "Printer queue 2 is named Gamma\n"
                       "  Printer uri is /0/queue one/driver-7\n"
                       "  Printer driver has shortVersion \n"
                       "  isPSCapable 1\n"
                       "  isPostscriptPrinter 0\n"
                       "  isRemote 0\n"
                       "  isDefault 0\n"
                       "  isFavorite 0\n");

    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
    };
    // Indexes follow the listing: 0 is Alpha, 1 Beta, 2 Gamma. A bad index ends with status 0 in
    // the commands that print "Wrong index" and with 1 in those that print "Index out of bounds";
    // a missing argument gives 2. The rectangles are measured from the corner of the printable
    // area: for the 612 x 792 page with margins top 12, left 12.5, bottom 24 and right 12, the
    // paper runs from -12 to 792 - 12 = 780 and the page ends at 780 - 24 = 756; across, 612 -
    // 12.5 = 599.5 and 599.5 - 12 = 587.5.
    const Case cases[] = {
        {{"connectiontype", "0"}, 0, "scheme: markers\n"},
        {{"connectiontype", "1"}, 0, "scheme: file\n"},
        {{"connectiontype", "2"}, 0, "scheme: pelloracbe\n"},
        {{"connectiontype", "3"}, 0, "Wrong index\n"},
        {{"connectiontype", "x"}, 0, "Wrong index\n"},
        {{"listpageformats", "-1"}, 1, "Index out of bounds\n"},
        {{"listpageformats", "3"}, 1, "Index out of bounds\n"},
        {{"listpageformats"}, 2, "Wrong number of arguments to listpageformat\n"},
        {{"listpageformats", "0"}, 0, "\nPage formats for local printer queue Alpha is:\n"},
        {{"listpageformats", "1"}, 0,
         "\nPage formats for local printer queue Beta is:\n"
         "Page format 0\n"
         "  paperWidth          595.000000\n"
         "  paperHeight         842.000000\n"
         "  paperMargins        top=36.000000, left=18.000000, bottom=36.000000, right=18.000000\n"
         "  unadjustedPaperRect top=-36.000000, left=-18.000000, bottom=806.000000, right=577.000000\n"
         "  paperRect           top=-36.000000, left=-18.000000, bottom=806.000000, right=577.000000\n"
         "  unadjustedPageRect  top=0.000000, left=0.000000, bottom=770.000000, right=559.000000\n"
         "  adjustedPageRect    top=0.000000, left=0.000000, bottom=770.000000, right=559.000000\n"
         "  orientation         1\n"
         "  scale               100.000000\n"
         "Page format 1\n"
         "  paperWidth          612.000000\n"
         "  paperHeight         792.000000\n"
         "  paperMargins        top=12.000000, left=12.500000, bottom=24.000000, right=12.000000\n"
         "  unadjustedPaperRect top=-12.000000, left=-12.500000, bottom=780.000000, right=599.500000\n"
         "  paperRect           top=-12.000000, left=-12.500000, bottom=780.000000, right=599.500000\n"
         "  unadjustedPageRect  top=0.000000, left=0.000000, bottom=756.000000, right=587.500000\n"
         "  adjustedPageRect    top=0.000000, left=0.000000, bottom=756.000000, right=587.500000\n"
         "  orientation         1\n"
         "  scale               100.000000\n"},
        {{"listpresets", "1"}, 0,
         "Preset 0\n"
         "  collate   0\n"
         "  copies    3\n"
         "  duplex    2\n"
         "  firstPage 2\n"
         "  lastPage  5\n"
         "  minPage   1, maxPage -1\n"},
        {{"listpresets", "0"}, 0, "No presets\n"},
        {{"listpresets", "3"}, 1, "Index out of bounds\n"},
        {{"displayppd", "0"}, 0, ""},
        {{"displayppd", "9"}, 0, "Wrong index\n"},
        {{"displayppd"}, 2, "Invalid number of arguments to displayppd\n"},
        {{"displayppd", "1"}, 0, "\nppd uri is " + root + "/ppd/Beta.ppd\n\n" + ReadFile(root + "/ppd/Beta.ppd")},
        {{"inklevel", "0"}, 0, "  No ink levels reported\n"}, // no job yet
        {{"inklevel", "1"}, 0, "  No ink levels reported\n"},
        {{"inklevel", "7"}, 0, "Wrong index\n"},
        {{"parseppd", kFixtures + "/two-models.ppd"}, 0,
         "Parsing .ppd file " + kFixtures + "/two-models.ppd\n"
         "Manufacturer value Acme\n"
         "ModelName value Acme One\n"
         "ModelName value Acme Two\n"
         "APPrinterIconPath value /usr/share/acme/one.icns\n"},
        {{"parseppd", kFixtures + "/missing.ppd"}, 0, "Parsing .ppd file " + kFixtures + "/missing.ppd\n"},
        {{"setdefault", "99"}, 0, "Wrong index\n"},
    };
    // The cases run in order against one cupsd, and none of them prints, which the empty ink
    // levels of Alpha depend on. A failure is labelled with the command name only, so compare the
    // output to tell apart cases of the same command.
    for (const Case& c : cases) {
        run = shell(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments.front();
        EXPECT_EQ(run.out, c.out) << c.arguments.front();
    }

    // The expected text comes from lpoptions itself, run in the same environment, so the test does
    // not fix which options this CUPS reports.
    const auto lpoptions = testsupport::RunProgram({"lpoptions"}, environment());
    ASSERT_EQ(lpoptions.status, 0);
    run = shell({"defaultoptions"});
    EXPECT_EQ(run.out, "CUPS options are \n" + lpoptions.output);
}

TEST_F(ShellQueues, ListsPrinterDescriptionsByDomain)
{
    // This is a fixed system path outside the private cupsd's folder, so the test needs the right
    // to write there and leaves its files behind.
    std::filesystem::create_directories("/var/pellora/ppd/vendor");
    WriteFile("/var/pellora/ppd/vendor/Local One.ppd", ReadFile(kFixtures + "/two-models.ppd"));
    WriteFile("/var/pellora/ppd/readme.txt", "not a printer description");
    const auto run = shell({"listppds"});
    EXPECT_EQ(run.status, 0);
    const auto at = [&](const std::string& text) { return run.out.find(text); };
    ASSERT_EQ(at("System domain\n"), 0u) << run.out;
    // Heading and path are matched as one string, so the description must come directly after its
    // heading. It also covers a file in a subfolder with a space in its name.
    EXPECT_NE(at("Local domain\n  /var/pellora/ppd/vendor/Local One.ppd\n"), std::string::npos) << run.out;
    EXPECT_EQ(at("readme.txt"), std::string::npos);
    EXPECT_NE(at("Network domain\n  Specified domain not valid\nUser domain\n  Specified domain not valid\n"
                 "CUPS domain\n"),
              std::string::npos)
        << run.out;
}

TEST_F(ShellQueues, PrintsSetsTheDefaultRemovesAndReadsInk)
{
    const std::string document = cupsd_->folder() + "/document.bin";
    std::string bytes;
    // Since 7 is odd, the low byte of i * 7 takes all 256 values before it repeats, and 4096 bytes
    // hold 16 such rounds. Zero bytes, line ends and high bytes are all included, so a text
    // conversion on the way would show.
    for (int i = 0; i < 4096; ++i)
        bytes.push_back(static_cast<char>(i * 7));
    WriteFile(document, bytes);
    // No queue is named, so the job goes to the default, Alpha, whose backend writes it to
    // alphaOut_.
    auto run = shell({"print", document});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Printing the file '" + document + "'\nlpr returned 0\n");
    // The first job of this cupsd; once it has ended, the scheduler has read everything
    // the backend reported.
    ASSERT_EQ(cupsd_->waitForJob(1, 60s), IPP_JSTATE_COMPLETED) << cupsd_->errorLog();
    EXPECT_EQ(ReadFile(alphaOut_), bytes);

    // The ink backend's levels reached the queue with its job.
    run = shell({"inklevel", "0"});
    EXPECT_EQ(run.out, "  Cyan: 40%\n  Black: 85%\n");

    // A user sets that user's own default, which the user's print and listlocalqueues
    // read; the scheduler's default stays.
    const std::string userHome = cupsd_->folder() + "/user-home";
    std::filesystem::create_directories(userHome);
    const testsupport::Identity nobody = testsupport::NobodyIdentity();
    // The folder was created by the account running the test; without the new owner, the other
    // user could not create .cups/lpoptions in it. Giving a folder away needs root.
    ASSERT_EQ(chown(userHome.c_str(), nobody.uid, nobody.gid), 0);
    shelltest::ShellOptions asUser;
    asUser.environment = {cupsd_->serverEnv(), "CUPS_SERVERROOT=" + cupsd_->folder() + "/root", "HOME=" + userHome};
    asUser.runAs = nobody;
    run = RunShell({"setdefault", "1"}, {}, asUser);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Setting default printer to 1\n");
    EXPECT_EQ(cupsd_->run({"lpstat", "-d"}).output, "system default destination: Alpha\n");
    EXPECT_NE(ReadFile(userHome + "/.cups/lpoptions").find("Default Beta"), std::string::npos)
        << ReadFile(userHome + "/.cups/lpoptions");
    // Returns the flag of one queue, such as "isDefault 1": ten characters of label and one digit.
    // The line end in the search keeps a queue from matching a longer name that starts the same,
    // and a missing queue or flag gives an empty string, which fails the comparison.
    const auto isDefault = [](const std::string& listing, const std::string& queue) {
        const auto at = listing.find("is named " + queue + "\n");
        const auto flag = at == std::string::npos ? at : listing.find("isDefault ", at);
        return flag == std::string::npos ? std::string() : listing.substr(flag, 11);
    };
    const std::string userListing = RunShell({"listlocalqueues"}, {}, asUser).out;
    EXPECT_EQ(isDefault(userListing, "Alpha"), "isDefault 0") << userListing;
    EXPECT_EQ(isDefault(userListing, "Beta"), "isDefault 1") << userListing;
    EXPECT_EQ(isDefault(shell({"listlocalqueues"}).out, "Alpha"), "isDefault 1");

    // The same command as above, now run by the test's own account instead of the ordinary user:
    // this time the scheduler's default itself moves from Alpha to Beta.
    run = shell({"setdefault", "1"});
    EXPECT_EQ(run.out, "Setting default printer to 1\n");
    EXPECT_EQ(cupsd_->run({"lpstat", "-d"}).output, "system default destination: Beta\n");

    run = shell({"rmlocalqueue", "Gamma"});
    EXPECT_EQ(run.out, "Removing printer queue 'Gamma'\nreturned 0\n");
    EXPECT_NE(cupsd_->run({"lpstat", "-p", "Gamma"}).status, 0);
    // The second removal fails because the queue is gone. The 256 has the form of a raw wait
    // status, with exit code 1 in the high byte: 1 * 256.
    run = shell({"rmlocalqueue", "Gamma"});
    EXPECT_EQ(run.out, "Removing printer queue 'Gamma'\nreturned 256\n");

    // The printer browser opens with the user's URL handler.
    const std::string bin = cupsd_->folder() + "/bin-stand-in";
    std::filesystem::create_directories(bin);
    const std::string record = cupsd_->folder() + "/opened-url";
    // The script writes to a ".part" file and then renames it, so the record appears under its
    // final name only when complete. Otherwise the wait below could end on a file that is still
    // empty.
    WriteFile(bin + "/xdg-open", "#!/bin/sh\necho \"$@\" > \"" + record + ".part\" && mv \"" + record + ".part\" \"" +
                                    record + "\"\n");
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    // The folder comes first in PATH so that its xdg-open is found before an installed one; the
    // rest stays because the script itself needs mv.
    run = shell({"launchbrowser"}, {"PATH=" + bin + ":" + std::string(getenv("PATH"))});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    // The shell's end does not show that the handler has finished, so the test waits for the
    // record before reading it.
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(record); }));
    EXPECT_EQ(ReadFile(record), "http://localhost:631/printers/\n");
}

} // namespace
