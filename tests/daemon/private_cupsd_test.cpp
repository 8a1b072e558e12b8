// The private cupsd fixture that every print-road test uses.
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/printers/RawReceiver.h"
#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

using testutil::ReadFile;

// Sends real jobs through a private cupsd and checks that the bytes at the far end equal the bytes
// submitted. Each printing test starts its own instance, adds a queue, writes the job into the
// instance's folder, submits it and waits for the job state before it reads the output, which ends
// up at a socket receiver, in a file or with a script backend. The last test prints nothing and
// checks the client environment and the removal of the folder instead.
std::string Binary(std::size_t size)
{
    std::mt19937 random(11);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random() & 0xFF);
    bytes[0] = '\0'; // never mistaken for a text or PostScript file
    return bytes;
}

TEST(PrivateCupsd, SocketQueueReceivesRawJob)
{
    testsupport::PrivateCupsd cupsd;
    testsupport::RawReceiver printer;
    cupsd.addQueue("raw9100", "socket://127.0.0.1:" + printer.portText());
    const std::string data = Binary(300000);
    const std::string path = cupsd.folder() + "/job.bin";
    std::ofstream(path, std::ios::binary) << data;

    const int job = cupsd.submit("raw9100", path, {"raw"}, "raw job");

    EXPECT_EQ(cupsd.waitForJob(job, 60s), IPP_JSTATE_COMPLETED) << cupsd.errorLog();
    // A completed job only means that cupsd is done with it; the receiver's bytes are whole once
    // its connection has closed.
    ASSERT_TRUE(printer.waitForClosed(1, 10s));
    // Compared with == so that a mismatch does not print 300000 bytes.
    EXPECT_TRUE(printer.received().at(0) == data);
}

// The filtered road: the test PPD's pass-through filter hands the bytes on unchanged.
TEST(PrivateCupsd, TestPpdFilterCopiesJobsUnchanged)
{
    testsupport::PrivateCupsd cupsd;
    const std::string out = cupsd.folder() + "/printed";
    cupsd.addQueue("filtered", "file:" + out, cupsd.testPpd());

    const std::string postscript = "%!PS-Adobe-3.0\n%%Pages: 1\n/Helvetica findfont 12 scalefont setfont\n"
                                   "72 720 moveto (Pellora) show showpage\n%%EOF\n";
    for (const std::string& data : {Binary(200000), postscript}) {
        const std::string path = cupsd.folder() + "/job";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
        const int job = cupsd.submit("filtered", path);
        ASSERT_EQ(cupsd.waitForJob(job, 60s), IPP_JSTATE_COMPLETED) << cupsd.errorLog();
        // Both jobs print to the same file, so this also shows that the second replaces the
        // first's 200000 bytes.
        EXPECT_TRUE(ReadFile(out) == data) << "job " << job;
    }
}

// A test's own backend is installed with the mode it asks for, which decides the user
// CUPS runs it as.
TEST(PrivateCupsd, InstallsExtraBackendsWithTheirMode)
{
    char folder[] = "/var/tmp/extra-backend-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // mkdtemp gives mode 0700, which would keep a backend run as lp from creating its output here.
    ASSERT_EQ(chmod(folder, 01777), 0);
    const std::string script = std::string(folder) + "/capture";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before cupsd gets it.
    std::ofstream(script) << "#!/bin/sh\n"
                             "[ $# -eq 0 ] && { echo 'direct capture \"Unknown\" \"Capture\"'; exit 0; }\n"
                             "out=${DEVICE_URI#capture:}\n"
                             "if [ $# -ge 6 ]; then cat \"$6\" > \"$out\"; else cat > \"$out\"; fi\n"
                             "id -u > \"$out.uid\"\n";
    struct Case {
        mode_t mode;
        std::string uid;
    } cases[] = {{0700, "0\n"}, {0755, "7\n"}}; // root, lp
    for (const Case& c : cases) {
        testsupport::CupsdOptions options;
        options.extraBackends.push_back({"capture", script, c.mode});
        testsupport::PrivateCupsd cupsd(options);
        // The mode is printed in decimal, giving out448 and out493; with separate files the lp run
        // need not overwrite one that root owns.
        const std::string out = std::string(folder) + "/out" + std::to_string(c.mode);
        cupsd.addQueue("captured", "capture:" + out);
        const std::string data = Binary(5000);
        const std::string path = cupsd.folder() + "/job";
        std::ofstream(path, std::ios::binary) << data;

        const int job = cupsd.submit("captured", path, {"raw"});

        ASSERT_EQ(cupsd.waitForJob(job, 60s), IPP_JSTATE_COMPLETED) << cupsd.errorLog();
        EXPECT_TRUE(ReadFile(out) == data);
        EXPECT_EQ(ReadFile(out + ".uid"), c.uid) << std::oct << c.mode;
    }
    std::filesystem::remove_all(folder);
}

TEST(PrivateCupsd, PointsClientsAtItselfAndCleansUp)
{
    std::string folder;
    {
        testsupport::PrivateCupsd cupsd;
        folder = cupsd.folder();
        cupsd.addQueue("q", "socket://127.0.0.1:9");
        cupsd.exportServer();
        EXPECT_EQ(std::string(getenv("CUPS_SERVER")), cupsd.server());
        const testsupport::ProgramResult printers = testsupport::RunProgram({"lpstat", "-p"});
        EXPECT_EQ(printers.status, 0) << printers.output;
        // The space after q keeps a longer name such as q2 from matching.
        EXPECT_NE(printers.output.find("printer q "), std::string::npos) << printers.output;
        unsetenv("CUPS_SERVER");
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

} // namespace
