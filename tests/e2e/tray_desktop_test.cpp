// PelloraHelper on a real desktop: Xvfb with a tray (trayer) or a StatusNotifierWatcher,
// a notification daemon (dunst), the real pellorad and the test print-management server.
// The desktop and the application run as "nobody"; the daemon runs as root. The queue
// search and installation run there too, against a private cupsd.
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/desktop/DesktopSession.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/tqpserver/DriverHandlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include "Common/Configuration.h"
#include "tests/support/testutil/Polling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <regex>
#include <sstream>

namespace {

using testsupport::DesktopOptions;
using testsupport::DesktopSession;
using testsupport::Window;
using namespace std::chrono_literals;

using testutil::WaitUntil;

std::string ScreenPath(const std::string& name)
{
    return PELLORA_BINARY_DIR "/screenshots/helper/" + name + ".png";
}

// How light a pixel is (0 to 255).
int Lightness(std::uint32_t pixel)
{
    const int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
    return (std::max({r, g, b}) + std::min({r, g, b})) / 2;
}

class TrayDesktopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PelloraWriteConfiguration("127.0.0.1", 5000, 5001, 8089);
        server_ = std::make_unique<tqpserver::TestServer>("127.0.0.1", 5000);
        server_->setWorkstation("127.0.0.1", 5001);
        server_->start();
        testsupport::DaemonOptions options;
        options.arguments = {"7"};
        daemon_ = std::make_unique<testsupport::DaemonProcess>(options);
        ASSERT_TRUE(daemon_->waitForSocket());
    }
    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "---- PelloraHelper ----\n" << (helper_ ? helper_->log() : "") << "---- pellorad ----\n"
                      << daemon_->log() << (desktop_ ? desktop_->logs() : "") << "----\n";
        }
        if (helper_) {
            helper_->signal(SIGTERM);
            const std::optional<int> status = helper_->waitForExit(20s);
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(helper_->sanitizerClean());
            if (status != 0 || !helper_->sanitizerClean()) {
                std::cerr << "---- PelloraHelper at its end ----\n" << helper_->log() << "----\n";
            }
        }
        helper_.reset();
        desktop_.reset();
        EXPECT_TRUE(daemon_->stop());
    }
    void startDesktop(DesktopOptions options)
    {
        desktop_ = std::make_unique<DesktopSession>(options);
    }
    // The application, connected to the daemon.
    void startHelper()
    {
        helper_ = desktop_->start(PELLORA_BINARY_DIR "/bin/PelloraHelper", {"-platform", "xcb"});
        ASSERT_TRUE(helper_->waitForLog("Connected successfully to the Pellora Daemon", 30s)) << helper_->log();
    }
    std::vector<Window> windows(const std::string& name) const { return desktop_->windows("^" + name + "$"); }
    // The application's icon, embedded in trayer's window (none when it never appears).
    std::optional<Window> trayIcon() const
    {
        std::optional<Window> icon;
        WaitUntil([&] {
            const platform::ProcessResult tree = desktop_->run("/usr/bin/xwininfo", {"-root", "-tree"});
            std::smatch match;
            // A child window of the application: "name": ("PelloraHelper" "PelloraHelper")  WxH+x+y  +X+Y
            static const std::regex line(R"(\("PelloraHelper" "PelloraHelper"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
            std::istringstream lines(tree.output);
            for (std::string text; std::getline(lines, text);) {
                if (std::regex_search(text, match, line) && std::stoi(match[1]) <= 64) {
                    icon = Window{"", std::stoi(match[3]), std::stoi(match[4]), std::stoi(match[1]), std::stoi(match[2])};
                    return true;
                }
            }
            return false;
        });
        return icon;
    }
    bool panelOpen() const
    {
        for (const Window& window : windows("Pellora")) {
            if (window.width == 320) {
                return true;
            }
        }
        return false;
    }
    // The notification server was asked to show the daemon's test push.
    static bool notifiedTest(const testsupport::DaemonProcess& monitor)
    {
        const std::string seen = monitor.standardOutput();
        return seen.find("member=Notify") != std::string::npos && seen.find("string \"test\"") != std::string::npos;
    }
    // dunst's bubble: top right by default, light text on a dark box over the black root,
    // below the tray's strip. The screen is saved as `name`.
    bool dunstBubbleShows(const std::string& name) const
    {
        const testsupport::Screen screen = desktop_->screenshot(ScreenPath(name));
        if (screen.empty()) {
            return false;
        }
        int lit = 0;
        for (int y = 30; y < 200; ++y) {
            for (int x = screen.width - 400; x < screen.width; ++x) {
                lit += Lightness(screen.pixel(x, y)) > 60;
            }
        }
        return lit > 200;
    }
    void click(int x, int y) const
    {
        const platform::ProcessResult result = desktop_->run(
            "/usr/bin/xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        EXPECT_TRUE(result.succeeded()) << result.errorOutput;
    }

    std::unique_ptr<tqpserver::TestServer> server_;
    std::unique_ptr<testsupport::DaemonProcess> daemon_;
    std::unique_ptr<DesktopSession> desktop_;
    std::unique_ptr<testsupport::DaemonProcess> helper_;
};

TEST_F(TrayDesktopTest, IconSitsInTheTrayAClickOpensThePanelAndDunstShowsTheDaemonsText)
{
    startDesktop({DesktopOptions::Tray::Trayer, true});
    auto monitor = desktop_->start("/usr/bin/dbus-monitor",
                                   {"--session", "interface='org.freedesktop.Notifications',member='Notify'"});
    startHelper();
    // The icon is embedded in trayer's window, and no fallback window exists.
    const std::optional<Window> found = trayIcon();
    ASSERT_TRUE(found);
    const Window icon = *found;
    EXPECT_TRUE(windows("Pellora").empty()) << "no fallback window beside the tray";
    EXPECT_FALSE(desktop_->screenshot(ScreenPath("desktop-tray-icon")).empty());

    click(icon.x + icon.width / 2, icon.y + icon.height / 2);
    ASSERT_TRUE(WaitUntil([&] { return panelOpen(); }));
    EXPECT_FALSE(desktop_->screenshot(ScreenPath("desktop-panel-open")).empty());
    // A second click closes it, so that the corner holds only what dunst draws.
    click(icon.x + icon.width / 2, icon.y + icon.height / 2);
    ASSERT_TRUE(WaitUntil([&] { return !panelOpen(); }));

    daemon_->signal(SIGUSR2);
    ASSERT_TRUE(WaitUntil([&] { return notifiedTest(*monitor); })) << monitor->standardOutput();
    ASSERT_TRUE(WaitUntil([&] { return dunstBubbleShows("desktop-dunst-bubble"); }));
    monitor->signal(SIGTERM);
}

TEST_F(TrayDesktopTest, WithoutTrayOrNotificationDaemonTheFallbacksAppear)
{
    startDesktop({DesktopOptions::Tray::None, false});
    startHelper();
    std::vector<Window> status;
    ASSERT_TRUE(WaitUntil([&] {
        status = windows("Pellora");
        return status.size() == 1 && status.front().width == 24;
    }));
    EXPECT_EQ(status.front().x, (1280 - 24) / 2);
    EXPECT_EQ(status.front().y, 0);

    daemon_->signal(SIGUSR2);
    ASSERT_TRUE(WaitUntil([&] {
        for (const Window& window : windows("Pellora")) {
            if (window.width > 24 && window.y >= 24) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_FALSE(desktop_->screenshot(ScreenPath("desktop-fallback-popup")).empty());
}

TEST_F(TrayDesktopTest, ANotificationServerTheBusStartsOnDemandShowsTheDaemonsText)
{
    // No notification daemon runs; the bus knows how to start dunst.
    DesktopOptions options {DesktopOptions::Tray::Trayer, false};
    options.activatableNotifications = true;
    startDesktop(options);
    auto monitor = desktop_->start("/usr/bin/dbus-monitor",
                                   {"--session", "interface='org.freedesktop.Notifications',member='Notify'"});
    startHelper();
    daemon_->signal(SIGUSR2);
    ASSERT_TRUE(WaitUntil([&] { return notifiedTest(*monitor); })) << monitor->standardOutput();
    // Started by the bus, dunst owns the name now and draws the bubble; no pop-up of ours.
    const platform::ProcessResult owner = desktop_->run(
        "/usr/bin/dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                               "org.freedesktop.DBus.GetNameOwner", "string:org.freedesktop.Notifications"});
    EXPECT_TRUE(owner.succeeded()) << owner.errorOutput;
    ASSERT_TRUE(WaitUntil([&] { return dunstBubbleShows("desktop-activated-dunst-bubble"); }));
    EXPECT_TRUE(windows("Pellora").empty()) << "no fallback pop-up";
    monitor->signal(SIGTERM);
}

TEST_F(TrayDesktopTest, WithAStatusNotifierWatcherTheItemRegistersAndItsActivationOpensThePanel)
{
    startDesktop({DesktopOptions::Tray::Watcher, true});
    startHelper();
    std::string item;
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = desktop_->logs();
        const auto at = log.find("registered ");
        if (at == std::string::npos) {
            return false;
        }
        item = log.substr(at + 11, log.find('\n', at) - at - 11);
        return true;
    })) << desktop_->logs();
    EXPECT_TRUE(windows("Pellora").empty()) << "no fallback window beside a watcher";
    // The host activates the item as a click on it would.
    const auto slash = item.find('/');
    const std::string service = slash == std::string::npos ? item : item.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
    const platform::ProcessResult activate = desktop_->run(
        "/usr/bin/dbus-send", {"--session", "--print-reply", "--dest=" + service, path,
                               "org.kde.StatusNotifierItem.Activate", "int32:640", "int32:12"});
    ASSERT_TRUE(activate.succeeded()) << activate.errorOutput;
    ASSERT_TRUE(WaitUntil([&] { return panelOpen(); }));
}

// The queue search and installation on the same desktop, with a private cupsd whose
// backend is the built pelloracbe. The server holds the installation conversation until
// the picture of the spinning row is taken.
class TrayDesktopInstallTest : public TrayDesktopTest {
protected:
    void SetUp() override
    {
        testsupport::CupsdOptions options;
        // Mode 0700: CUPS runs the backend as root, as it must to reach the daemon.
        options.extraBackends.push_back({"pelloracbe", PELLORA_BINARY_DIR "/bin/pelloracbe", 0700});
        cupsd_ = std::make_unique<testsupport::PrivateCupsd>(options);
        // The daemon inherits it, and lpadmin with it.
        cupsd_->exportServer();
        TrayDesktopTest::SetUp();
        std::vector<std::shared_ptr<trans::SearchPrinter>> found;
        for (const auto& [id, name, location] : kQueues) {
            found.push_back(tqpserver::QueueResult(id, name, location));
        }
        server_->setAnswer(tqpserver::kCmdPrinterSearch, tqpserver::SearchAnswer{found});
        const std::string ppd = testutil::ReadFile(cupsd_->testPpd());
        tqpserver::InstallScript script;
        script.printerName = L"Lab Colour";
        script.model = L"Pellora Test Printer";
        script.driverId = kDriver;
        script.configData.assign(ppd.begin(), ppd.end());
        server_->setAnswer(tqpserver::kCmdPrinterInstall, script);
        const tqpserver::TestServer::Handler install = server_->handler(tqpserver::kCmdPrinterInstall);
        server_->setHandler(tqpserver::kCmdPrinterInstall,
                            [this, install](tqpserver::TestServer& server, trans::CTQPCommClass& connection,
                                            tqpserver::Arrival& arrival) {
                                std::unique_lock lock(gateMutex_);
                                installHeld_ = true;
                                gate_.notify_all();
                                gate_.wait(lock, [this] { return installReleased_; });
                                lock.unlock();
                                install(server, connection, arrival);
                            });
    }
    void TearDown() override
    {
        release();
        TrayDesktopTest::TearDown();
        if (HasFailure()) {
            std::cerr << "---- cupsd ----\n" << cupsd_->errorLog() << "----\n";
        }
    }
    // Waits until the server holds an installation conversation.
    bool installHeld()
    {
        std::unique_lock lock(gateMutex_);
        return gate_.wait_for(lock, 60s, [this] { return installHeld_; });
    }
    void release()
    {
        std::lock_guard lock(gateMutex_);
        installReleased_ = true;
        gate_.notify_all();
    }
    void xdotool(std::vector<std::string> arguments) const
    {
        const platform::ProcessResult result = desktop_->run("/usr/bin/xdotool", std::move(arguments));
        EXPECT_TRUE(result.succeeded()) << result.errorOutput;
    }
    std::optional<Window> panel() const
    {
        for (const Window& window : windows("Pellora")) {
            if (window.width == 320) {
                return window;
            }
        }
        return std::nullopt;
    }

    // The first row's top below the panel's top edge: margin, search field, spacing.
    static constexpr int kFirstRowTop = 33;
    static constexpr const char* kDriver = "9E4CC9A4-443D-11E2-8E0B-000C2958810F";
    static constexpr const char* kColourQueue = "42D062F7-443E-11E2-8E0B-000C2958810F";
    // The daemon lists the server's results last to first: "Lab Colour" is the second row.
    inline static const std::vector<std::tuple<std::string, std::wstring, std::wstring>> kQueues {
        {"6A1B2C3D-0000-4000-8000-000000000001", L"Lab Archive", L"Basement, room 002"},
        {"6A1B2C3D-0000-4000-8000-000000000002", L"Lab Plotter", L"Floor 3, room 310"},
        {"6A1B2C3D-0000-4000-8000-000000000003", L"Lab Mono", L"Floor 2, room 210"},
        {kColourQueue, L"Lab Colour", L"Floor 2, room 204"},
        {"6A1B2C3D-0000-4000-8000-000000000005", L"Lab Reception", L"Ground floor"}};
    std::unique_ptr<testsupport::PrivateCupsd> cupsd_;
    std::mutex gateMutex_;
    std::condition_variable gate_;
    bool installHeld_ = false;
    bool installReleased_ = false;
};

TEST_F(TrayDesktopInstallTest, TypingFindsQueuesAndOkInstallsOneWhileItsRowSpins)
{
    startDesktop({DesktopOptions::Tray::Trayer, true});
    auto monitor = desktop_->start("/usr/bin/dbus-monitor",
                                   {"--session", "interface='org.freedesktop.Notifications',member='Notify'"});
    startHelper();
    const std::optional<Window> icon = trayIcon();
    ASSERT_TRUE(icon);
    click(icon->x + icon->width / 2, icon->y + icon->height / 2);
    ASSERT_TRUE(WaitUntil([&] { return panelOpen(); }));

    // Five rows make the table 32 x 5 + 0.5 high: the window grows from 211.
    xdotool({"type", "--delay", "50", "lab"});
    std::optional<Window> open;
    ASSERT_TRUE(WaitUntil([&] {
        open = panel();
        return open && open->height >= 229;
    })) << (open ? open->height : -1);
    EXPECT_FALSE(desktop_->screenshot(ScreenPath("desktop-search-results")).empty());

    // The second row is "Lab Colour"; a click asks "Install printer?" in a window of its
    // own, which takes the focus (the panel closes), and Return says "Ok".
    const int rowX = open->x + open->width / 2;
    const int rowY = open->y + kFirstRowTop + 30 + 15;
    click(rowX, rowY);
    ASSERT_TRUE(WaitUntil([&] { return !panelOpen() && windows(".*").size() > 1; }));
    xdotool({"key", "Return"});
    ASSERT_TRUE(installHeld());

    // Opened again, the panel keeps the rows, the row spins, and hovering it shows its
    // details beside the panel.
    click(icon->x + icon->width / 2, icon->y + icon->height / 2);
    ASSERT_TRUE(WaitUntil([&] { return panelOpen(); }));
    const std::size_t shown = windows(".*").size();
    xdotool({"mousemove", std::to_string(rowX), std::to_string(rowY + 30)});
    xdotool({"mousemove", std::to_string(rowX), std::to_string(rowY)});
    ASSERT_TRUE(WaitUntil([&] { return windows(".*").size() > shown; }));
    EXPECT_FALSE(desktop_->screenshot(ScreenPath("desktop-install-spinning")).empty());

    release();
    ASSERT_TRUE(WaitUntil([&] {
        return monitor->standardOutput().find("Installation of printer Lab_Colour successful") != std::string::npos;
    }, 60s)) << monitor->standardOutput();
    const testsupport::ProgramResult device = cupsd_->run({"lpstat", "-v", "Lab_Colour"});
    EXPECT_NE(device.output.find(std::string("pelloracbe://0.0.0.0/0/") + kColourQueue + "/" + kDriver),
              std::string::npos)
        << device.output;
    monitor->signal(SIGTERM);
}

} // namespace
