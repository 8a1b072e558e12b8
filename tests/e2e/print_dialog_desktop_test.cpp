// pellora-print on a real desktop (Xvfb, xcb platform) as the unprivileged user, with
// the built plug-ins, against a private cupsd whose queue's PPD makes all three show.
// Its window is found, pictured and must hold drawn content; a click on Print sends
// the job to that cupsd.
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/desktop/DesktopSession.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/Polling.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using testsupport::DesktopOptions;
using testsupport::DesktopSession;
using namespace std::chrono_literals;

using testutil::WaitUntil;

std::string Replace(std::string text, const std::string& token, const std::string& with)
{
    for (std::size_t at; (at = text.find(token)) != std::string::npos;) {
        text.replace(at, token.size(), with);
    }
    return text;
}

// The plug-ins' fixture PPD: every OM* option, numbering and trim-lock limits.
std::string FixturePpd(const std::string& passThrough)
{
    std::string text = testutil::ReadFile(PELLORA_SOURCE_DIR "/tests/addons/pde/omrel-test.ppd.in");
    text = Replace(text, "@ATTRIBUTES@\n",
                   "*OMBackgroundNumberingSupport: \"true\"\n*OMMaxTrimLockMarginTop: \"40\"\n");
    text = Replace(text, "@COLOR@", "True");
    return Replace(text, "@PASSTHRU@", passThrough);
}

// The value of `key` in the desktop entry's text, "" when it has none.
std::string EntryValue(const std::string& entry, const std::string& key)
{
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

// A job's name attribute as the private cupsd keeps it, "" when it has none.
std::string JobName(const testsupport::PrivateCupsd& cupsd, int job, const char* attribute)
{
    const std::string socket = cupsd.serverEnv().substr(std::string("CUPS_SERVER=").size());
    http_t* http = httpConnect2(socket.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http) {
        return {};
    }
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = "ipp://localhost/jobs/" + std::to_string(job);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, attribute);
    ipp_t* response = cupsDoRequest(http, request, "/");
    std::string value;
    if (ipp_attribute_t* found = ippFindAttribute(response, attribute, IPP_TAG_NAME)) {
        value = ippGetString(found, 0, nullptr);
    }
    ippDelete(response);
    httpClose(http);
    return value;
}

TEST(PrintDialogDesktop, TheDialogDrawsOnXAndItsPrintButtonSendsTheJob)
{
    testsupport::CupsdOptions options;
    options.systemBackends = {};
    options.extraBackends = {{"recorder", PELLORA_SOURCE_DIR "/tests/addons/pde/recorder-backend", 0700}};
    testsupport::PrivateCupsd cupsd(options);
    const std::string records = cupsd.folder() + "/records";
    ASSERT_EQ(mkdir(records.c_str(), 0755), 0);
    const std::string ppd = cupsd.folder() + "/omrel.ppd";
    testutil::WriteFile(ppd, FixturePpd(cupsd.passThroughFilter()));
    // A managed queue's policy: a job only in its submitter's name, which the dialog,
    // running as nobody, passes over the local socket without a password.
    cupsd.addQueue("omrel", "recorder:" + records, ppd, {"-o", "printer-op-policy=authenticated"});
    const std::string document = cupsd.folder() + "/document.txt";
    testutil::WriteFile(document, "printed from the desktop\n");
    chmod(document.c_str(), 0644);

    DesktopSession desktop({DesktopOptions::Tray::None, false});
    // The session's environment plus the private cupsd's socket; Qt's own -platform
    // would be taken for one of the program's options. Leak checks belong to the
    // offscreen tests: here the X libraries' own caches would count against us.
    auto dialog = desktop.start("/usr/bin/env", {cupsd.serverEnv(), "LANG=C.UTF-8", "QT_QPA_PLATFORM=xcb",
                                                 "ASAN_OPTIONS=detect_leaks=0",
                                                 PELLORA_BINARY_DIR "/bin/pellora-print", "-d", "omrel", "-o", "OMBNSize=Large", document});
    const auto report = [&] { return "---- pellora-print ----\n" + dialog->log() + desktop.logs(); };

    testsupport::Window window;
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<testsupport::Window> found = desktop.windows("^Print document.txt$");
        if (found.size() != 1) {
            return false;
        }
        window = found.front();
        return window.width > 0;
    })) << report();
    // At least the size the program asks for (its tabs may widen it), and on the screen.
    EXPECT_GE(window.width, 640);
    EXPECT_GE(window.height, 480);
    EXPECT_LE(window.x + window.width, 1280);
    EXPECT_LE(window.y + window.height, 800);

    // Docks know the window's program: WM_CLASS is the desktop entry's StartupWMClass,
    // and the window has an icon.
    const std::string entry = testutil::ReadFile(PELLORA_SOURCE_DIR "/packaging/xdg/vnd.pellora.pellora-print.desktop");
    const std::string wmClass = EntryValue(entry, "StartupWMClass");
    ASSERT_FALSE(wmClass.empty()) << entry;
    const platform::ProcessResult classes = desktop.run("/usr/bin/xprop", {"-id", window.id, "-notype", "WM_CLASS"});
    ASSERT_TRUE(classes.succeeded()) << classes.errorOutput;
    EXPECT_EQ(classes.output, "WM_CLASS = \"pellora-print\", \"" + wmClass + "\"\n");
    const platform::ProcessResult icon =
        desktop.run("/usr/bin/xprop", {"-id", window.id, "-notype", "-len", "8", "_NET_WM_ICON"});
    ASSERT_TRUE(icon.succeeded()) << icon.errorOutput;
    EXPECT_NE(icon.output.find("Icon ("), std::string::npos) << icon.output;

    // Drawn: the window's area of the screen holds many colours, not one background.
    testsupport::Screen screen;
    ASSERT_TRUE(WaitUntil([&] {
        screen = desktop.screenshot(PELLORA_BINARY_DIR "/screenshots/addons/desktop-pellora-print.png");
        if (screen.empty()) {
            return false;
        }
        const std::uint32_t background = screen.pixel(window.x + 2, window.y + window.height / 2);
        int differing = 0;
        for (int y = window.y; y < std::min(window.y + window.height, screen.height); ++y) {
            for (int x = window.x; x < std::min(window.x + window.width, screen.width); ++x) {
                differing += screen.pixel(x, y) != background;
            }
        }
        return differing > 2000;
    })) << report();

    // Print sits at the bottom right, beside Cancel.
    const platform::ProcessResult click =
        desktop.run("/usr/bin/xdotool", {"mousemove", std::to_string(window.x + window.width - 50),
                                         std::to_string(window.y + window.height - 22), "click", "1"});
    ASSERT_TRUE(click.succeeded()) << click.errorOutput;
    // The dialog closes once the job is queued; the job is the cupsd's first.
    const std::optional<int> status = dialog->waitForExit(30s);
    EXPECT_EQ(status, 0) << report();
    ASSERT_EQ(cupsd.waitForJob(1, 30s), IPP_JSTATE_COMPLETED) << cupsd.errorLog() << report();
    const std::string sent = testutil::ReadFile(records + "/job-1.options");
    EXPECT_NE(sent.find("OMBNSize=Large"), std::string::npos) << sent;
    EXPECT_NE(sent.find("OMBackgroundNumbering=Off"), std::string::npos) << sent;
    // The job id as lp tells it; the plug-ins' debug lines stay in the system log.
    EXPECT_EQ(dialog->standardOutput(), "request id is omrel-1 (1 file(s))\n");
    EXPECT_EQ(dialog->log().find("supportedPPDOptionKeys"), std::string::npos) << dialog->log();

    // The document on standard input, as lp takes it; Return presses Print. A missing
    // file is said in the dialog, Escape closes it, nothing is queued and the status
    // says it failed.
    const std::string program = std::string("exec /usr/bin/env ") + cupsd.serverEnv() +
                                " LANG=C.UTF-8 QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0 " PELLORA_BINARY_DIR
                                "/bin/pellora-print -d omrel ";
    struct Run {
        std::string command;
        std::string title;
        const char* key;
        int status;
    } runs[] = {
        {program + "< " + document, "^Print \\(stdin\\)$", "Return", 0},
        {program + cupsd.folder() + "/missing.pdf", "^Print missing.pdf$", "Escape", 2},
    };
    for (const Run& run : runs) {
        auto shown = desktop.start("/bin/sh", {"-c", run.command});
        testsupport::Window found;
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<testsupport::Window> windows = desktop.windows(run.title);
            found = windows.empty() ? testsupport::Window{} : windows.front();
            return found.width > 0;
        })) << run.title << "\n" << shown->log() << desktop.logs();
        const platform::ProcessResult key =
            desktop.run("/usr/bin/xdotool", {"windowfocus", "--sync", found.id, "key", run.key});
        ASSERT_TRUE(key.succeeded()) << key.errorOutput;
        EXPECT_EQ(shown->waitForExit(30s), run.status) << run.title << "\n" << shown->log();
        if (run.status == 2) {
            EXPECT_NE(shown->log().find("Cannot read " + cupsd.folder() + "/missing.pdf"), std::string::npos)
                << shown->log();
        }
    }
    ASSERT_EQ(cupsd.waitForJob(2, 30s), IPP_JSTATE_COMPLETED) << cupsd.errorLog();
    EXPECT_EQ(testutil::ReadFile(records + "/job-2.data"), "printed from the desktop\n");
    // Standard input is named as lp names it, not after the file that kept it.
    EXPECT_EQ(JobName(cupsd, 2, "job-name"), "(stdin)");
    EXPECT_EQ(JobName(cupsd, 2, "document-name-supplied"), "(stdin)");
    EXPECT_EQ(JobName(cupsd, 1, "document-name-supplied"), "document.txt");
    EXPECT_EQ(JobName(cupsd, 1, "job-originating-user-name"), "nobody");
    EXPECT_EQ(JobName(cupsd, 2, "job-originating-user-name"), "nobody");
    EXPECT_EQ(cupsd.jobState(3), 0);
}

} // namespace
