// The shell's observer of driver installations: a queue is made with lpadmin only for
// an installed driver with a printer description.
#include "shell/Shell.h"
#include "tests/shell/ShellRun.h"

#include "Common/Configuration.h"
#include "Common/PlistValue.h"
#include "tests/support/cupsd/PrivateCupsd.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using shelltest::StdoutCapture;

// Sends the listener two failing results through the notification center and one good result by a
// direct call, and after each asks a private cupsd whether the queue exists.
TEST(InstallerListener, MakesAQueueOnlyForAnInstalledDriver)
{
    PelloraWriteConfiguration("192.0.2.7", 5100, 5001, 8089);
    testsupport::CupsdOptions options;
    // lpadmin takes a pelloracbe:// device only when the backend is there.
    options.extraBackends.push_back({"pelloracbe", std::string(PELLORA_BINARY_DIR) + "/bin/pelloracbe", 0700});
    testsupport::PrivateCupsd cupsd(options);
    // Has to come before the listener runs lpadmin, so that the queue is made on the private
    // server and not on the machine's own.
    cupsd.exportServer();

    NotificationCenter center;
    // Made with the center, so a notification posted there reaches it. The center is declared
    // first and therefore outlives it.
    InstallerListener listener(center);
    // Only the status and the description path vary; every other value is the same in the good and
    // the failing cases.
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
    // Each row breaks one condition alone: a status other than 0 with a usable description, then
    // status 0 with an empty path. The second prints "failed with status 0", so status 0 is not
    // enough for success.
    const Failed failures[] = {
        {3, cupsd.testPpd(), "Printer driver installation failed with status 3.\n"},
        {0, "", "Printer driver installation failed with status 0.\n"},
    };
    for (const Failed& failure : failures) {
        // Set by hand, as if an installation were running, so the check below can see the listener
        // clear it.
        Shell().isInstallingDriver = true;
        StdoutCapture capture;
        center.post(PelloraNotificationDidInstallPrinterDriver, std::nullopt, info(failure.status, failure.ppd));
        EXPECT_EQ(capture.finish(), failure.out);
        EXPECT_FALSE(Shell().isInstallingDriver);
        EXPECT_NE(cupsd.run({"lpstat", "-v", "Office_Printer"}).status, 0) << "no queue after a failure";
    }

    Shell().isInstallingDriver = true;
    StdoutCapture capture;
    // Called directly, because the return value is checked here as well; post() is used above only
    // for its effects.
    EXPECT_EQ(listener.didInstallPrinterDriver({PelloraNotificationDidInstallPrinterDriver, std::nullopt,
                                                info(0, cupsd.testPpd())}),
              0);
    EXPECT_EQ(capture.finish(), "Creating printer queue.\nPrinter queue installation returned 0.\n");
    EXPECT_FALSE(Shell().isInstallingDriver);
    const auto queue = cupsd.run({"lpstat", "-v", "Office_Printer"});
    // The device is put together as server address, port, printerId and driverId. The blank in
    // "Office Printer" becomes an underscore in the queue name.
    EXPECT_EQ(queue.output, "device for Office_Printer: pelloracbe://192.0.2.7/5100/Q-1/D-2\n");
    EXPECT_NE(cupsd.run({"lpstat", "-l", "-p", "Office_Printer"}).output.find("Location: Managed By Pellora"),
              std::string::npos);
}

} // namespace
