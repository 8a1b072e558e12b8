// PelloraHelper on a real desktop: Xvfb with a tray (trayer) or a StatusNotifierWatcher,
// a notification daemon (dunst), the real pellorad and the test print-management server.
// The desktop and the application run as "nobody"; the daemon runs as root. The queue
// search and installation run there too, against a private cupsd.
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/desktop/DesktopSession.h"
#include "tests/e2e/TrayDesktopFixture.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/tqpserver/Commands.h"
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
#include <utility>

namespace {

// The fixture's names: DesktopOptions, Window, WaitUntil, the chrono literals.
using namespace traydesktop;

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
    // Docks know the window's program: its class is the desktop entry's StartupWMClass,
    // and it has an icon.
    const std::string entry = testutil::ReadFile(PELLORA_SOURCE_DIR "/packaging/xdg/vnd.pellora.PelloraHelper.desktop");
    const auto startupClass = entry.find("\nStartupWMClass=");
    ASSERT_NE(startupClass, std::string::npos) << entry;
    const std::string wmClass = entry.substr(startupClass + 16, entry.find('\n', startupClass + 1) - startupClass - 16);
    const platform::ProcessResult classes =
        desktop_->run("/usr/bin/xprop", {"-id", status.front().id, "-notype", "WM_CLASS"});
    EXPECT_EQ(classes.output, "WM_CLASS = \"PelloraHelper\", \"" + wmClass + "\"\n") << classes.errorOutput;
    const platform::ProcessResult icon =
        desktop_->run("/usr/bin/xprop", {"-id", status.front().id, "-notype", "-len", "8", "_NET_WM_ICON"});
    EXPECT_NE(icon.output.find("Icon ("), std::string::npos) << icon.output << icon.errorOutput;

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

// Under a window manager, which places windows as it likes unless told, the pop-up and
// the panel still open under the small window at the top centre.
TEST_F(TrayDesktopTest, UnderAWindowManagerThePopUpAndThePanelOpenUnderTheSmallWindow)
{
    DesktopOptions options{DesktopOptions::Tray::None, false};
    options.windowManager = true;
    startDesktop(options);
    startHelper();
    std::vector<Window> status;
    ASSERT_TRUE(WaitUntil([&] {
        status = windows("Pellora");
        return status.size() == 1 && status.front().width == 24;
    })) << desktop_->logs();
    const Window small = status.front();
    EXPECT_EQ(small.x, (1280 - 24) / 2);
    EXPECT_LT(small.y, 24);
    // Under it: its centre within the window's width, its top a little below the small
    // window's bottom.
    const auto under = [&](const Window& window) {
        const int centre = small.x + small.width / 2;
        return window.x <= centre && centre <= window.x + window.width && window.y >= small.y + small.height &&
               window.y <= small.y + small.height + 40;
    };
    const auto shown = [&](auto wanted) {
        std::optional<Window> found;
        WaitUntil([&] {
            for (const Window& window : windows("Pellora"))
                if (wanted(window))
                    found = window;
            return found.has_value();
        });
        return found;
    };

    daemon_->signal(SIGUSR2);
    const std::optional<Window> popup = shown([](const Window& w) { return w.width > 24 && w.width != 320; });
    ASSERT_TRUE(popup);
    EXPECT_TRUE(screenSaved("desktop-wm-popup"));
    EXPECT_TRUE(under(*popup)) << popup->x << "," << popup->y << " " << popup->width << "x" << popup->height;

    click(small.x + small.width / 2, small.y + small.height / 2);
    const std::optional<Window> panel = shown([](const Window& w) { return w.width == 320; });
    ASSERT_TRUE(panel);
    EXPECT_TRUE(screenSaved("desktop-wm-panel"));
    EXPECT_TRUE(under(*panel)) << panel->x << "," << panel->y << " " << panel->width << "x" << panel->height;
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
    const std::optional<std::string> item = registeredItem();
    ASSERT_TRUE(item) << desktop_->logs();
    EXPECT_TRUE(windows("Pellora").empty()) << "no fallback window beside a watcher";
    // The host activates the item as a click on it would.
    const platform::ProcessResult activate = activateItem(*item, 640, 12);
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
    // own, which takes the focus (the panel closes), and Return says "OK".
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

// At scale 2 (QT_SCALE_FACTOR, as a high-density screen sets it) the icon, the panel,
// the pop-up and the status window are drawn whole; the icon looks different while the
// application is not connected. The screens are saved to be looked at.
TEST_F(TrayDesktopTest, AtScaleTwoEverythingIsDrawnWholeAndTheIconSaysWhenNotConnected)
{
    // A tray of the test's own, to take it away later.
    startDesktop({DesktopOptions::Tray::None, false});
    auto trayer = desktop_->start("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                                                       "--height", "24", "--heighttype", "pixel", "--transparent",
                                                       "false", "--tint", "0x303030", "--SetDockType", "true"});
    startHelper({"QT_SCALE_FACTOR=2", "PELLORA_HELPER_TEST_CLOCK_SPEED=10"});
    const std::optional<Window> found = trayIcon();
    ASSERT_TRUE(found) << desktop_->logs();
    const Window icon = *found;
    // The icon's pixels on the screen saved as `name`.
    const auto iconPixels = [&](const std::string& name) {
        const testsupport::Screen screen = desktop_->screenshot(ScreenPath(name));
        std::vector<std::uint32_t> pixels;
        for (int y = icon.y; y < icon.y + icon.height && y < screen.height; ++y) {
            for (int x = icon.x; x < icon.x + icon.width && x < screen.width; ++x) {
                pixels.push_back(screen.pixel(x, y));
            }
        }
        return pixels;
    };
    const auto scaledPanel = [&]() -> std::optional<Window> {
        for (const Window& window : windows("Pellora")) {
            if (window.width == 2 * 320) {
                return window;
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(server_->waitForArrival(tqpserver::kCmdStartClientSession, 0, 30s));
    click(icon.x + icon.width / 2, icon.y + icon.height / 2);
    std::optional<Window> panel;
    ASSERT_TRUE(WaitUntil([&] { return (panel = scaledPanel()).has_value(); }));
    EXPECT_GE(panel->height, 2 * 200);
    EXPECT_LE(panel->x + panel->width, 1280);
    EXPECT_TRUE(screenSaved("desktop-scale2-panel-connected"));

    // The daemon stops: the status line, the pop-up and the icon say so.
    const auto popup = [&]() -> std::optional<Window> {
        for (const Window& window : windows("Pellora")) {
            if (window.width != 2 * 320 && window.height > 2 * 24) {
                return window;
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(daemon_->stop());
    ASSERT_TRUE(helper_->waitForLog("The Pellora Daemon closed the connection.", 20s)) << helper_->log();
    ASSERT_TRUE(WaitUntil([&] { return popup().has_value(); }));
    EXPECT_TRUE(screenSaved("desktop-scale2-panel-not-connected"));
    click(icon.x + icon.width / 2, icon.y + icon.height / 2);
    ASSERT_TRUE(WaitUntil([&] { return !scaledPanel(); }));
    // The pop-up under the icon at the screen's right edge stays on the screen through
    // each flip to the next text, which narrows it in place, until it closes.
    EXPECT_TRUE(screenSaved("desktop-scale2-popup"));
    std::optional<Window> last;
    ASSERT_TRUE(WaitUntil([&] {
        last = popup();
        if (last) {
            EXPECT_GE(last->x, 0);
            EXPECT_LE(last->x + last->width, 1280) << "the pop-up runs off the screen";
        }
        return !last || HasFailure();
    }));
    // The look was set before the pop-up showed; two equal pictures say it is drawn.
    std::vector<std::uint32_t> notConnected;
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::uint32_t> previous = std::exchange(notConnected, iconPixels("desktop-scale2-tray-not-connected"));
        return !notConnected.empty() && notConnected == previous;
    }));
    // Back: the connected look differs.
    startDaemon();
    ASSERT_TRUE(helper_->waitForLog("Connected to pellora again as", 30s)) << helper_->log();
    ASSERT_TRUE(WaitUntil([&] { return iconPixels("desktop-scale2-tray-connected") != notConnected; }));

    // Without the tray, the status window stands in, drawn at scale 2 too.
    trayer->signal(SIGTERM);
    ASSERT_TRUE(trayer->waitForExit(10s));
    std::optional<Window> statusWindow;
    ASSERT_TRUE(WaitUntil([&] {
        for (const Window& window : windows("Pellora")) {
            if (window.width == 2 * 24 && window.height == 2 * 24) {
                statusWindow = window;
            }
        }
        return statusWindow.has_value();
    }));
    EXPECT_TRUE(screenSaved("desktop-scale2-status-window"));
}

} // namespace
