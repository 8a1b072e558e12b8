// The shell's observer of driver installations: a queue is made with lpadmin only for
// an installed driver with a printer description.
#include "shell/Shell.h"

#include "Common/Configuration.h"
#include "support/cupsd/PrivateCupsd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// What the process writes to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        file_ = memfd_create("stdout-capture", MFD_CLOEXEC);
        saved_ = dup(STDOUT_FILENO);
        if (file_ < 0 || saved_ < 0 || dup2(file_, STDOUT_FILENO) < 0)
            throw std::runtime_error("cannot capture standard output");
    }
    ~StdoutCapture()
    {
        finish();
        close(file_);
    }
    std::string finish()
    {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
        std::string text;
        char buffer[4096];
        ssize_t got;
        for (off_t at = 0; (got = pread(file_, buffer, sizeof buffer, at)) > 0; at += got)
            text.append(buffer, static_cast<std::size_t>(got));
        return text;
    }

private:
    int file_ = -1;
    int saved_ = -1;
};

TEST(InstallerListener, MakesAQueueOnlyForAnInstalledDriver)
{
    PelloraWriteConfiguration("192.0.2.7", 5100, 5001, 8089);
    testsupport::CupsdOptions options;
    // lpadmin takes a pelloracbe:// device only when the backend is there.
    options.extraBackends.push_back({"pelloracbe", std::string(PELLORA_BINARY_DIR) + "/bin/pelloracbe", 0700});
    testsupport::PrivateCupsd cupsd(options);
    cupsd.exportServer();

    NotificationCenter center;
    InstallerListener listener(center);
    const auto info = [&](std::int64_t status, const std::string& ppd) {
        return ValueDictionary {{"printerId", "Q-1"},    {"printerName", "Office Printer"},
                                {"ppdFilePath", ppd},    {"driverId", "D-2"},
                                {"status", status}};
    };

    struct Failed {
        std::int64_t status;
        std::string ppd;
        std::string out;
    };
    const Failed failures[] = {
        {3, cupsd.testPpd(), "Printer driver installation failed with status 3.\n"},
        {0, "", "Printer driver installation failed with status 0.\n"},
    };
    for (const Failed& failure : failures) {
        Shell().isInstallingDriver = true;
        StdoutCapture capture;
        center.post(PelloraNotificationDidInstallPrinterDriver, std::nullopt, info(failure.status, failure.ppd));
        EXPECT_EQ(capture.finish(), failure.out);
        EXPECT_FALSE(Shell().isInstallingDriver);
        EXPECT_NE(cupsd.run({"lpstat", "-v", "Office_Printer"}).status, 0) << "no queue after a failure";
    }

    Shell().isInstallingDriver = true;
    StdoutCapture capture;
    EXPECT_EQ(listener.didInstallPrinterDriver({PelloraNotificationDidInstallPrinterDriver, std::nullopt,
                                                info(0, cupsd.testPpd())}),
              0);
    EXPECT_EQ(capture.finish(), "Creating printer queue.\nPrinter queue installation returned 0.\n");
    EXPECT_FALSE(Shell().isInstallingDriver);
    const auto queue = cupsd.run({"lpstat", "-v", "Office_Printer"});
    EXPECT_EQ(queue.output, "device for Office_Printer: pelloracbe://192.0.2.7/5100/Q-1/D-2\n");
    EXPECT_NE(cupsd.run({"lpstat", "-l", "-p", "Office_Printer"}).output.find("Location: Managed By Pellora"),
              std::string::npos);
}

} // namespace
