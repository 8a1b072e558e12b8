// PelloraHelper on a real desktop: Xvfb with a tray (trayer) or a StatusNotifierWatcher,
// a notification daemon (dunst), the real pellorad and the test print-management server.
// The desktop and the application run as "nobody"; the daemon runs as root.
#include "support/daemon/DaemonProcess.h"
#include "support/desktop/DesktopSession.h"
#include "support/tqpserver/TestServer.h"

#include "Common/Configuration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <regex>
#include <sstream>

namespace {

using testsupport::DesktopOptions;
using testsupport::DesktopSession;
using testsupport::Window;
using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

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
    bool panelOpen() const
    {
        for (const Window& window : windows("Pellora")) {
            if (window.width == 320) {
                return true;
            }
        }
        return false;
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
    Window icon;
    ASSERT_TRUE(WaitUntil([&] {
        const platform::ProcessResult tree = desktop_->run("/usr/bin/xwininfo", {"-root", "-tree"});
        std::smatch match;
        // A child window of the application: "name": ("PelloraHelper" "PelloraHelper")  WxH+x+y  +X+Y
        static const std::regex line(R"(\("PelloraHelper" "PelloraHelper"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
        std::istringstream lines(tree.output);
        for (std::string text; std::getline(lines, text);) {
            if (std::regex_search(text, match, line) && std::stoi(match[1]) <= 64) {
                icon = {"", std::stoi(match[3]), std::stoi(match[4]), std::stoi(match[1]), std::stoi(match[2])};
                return true;
            }
        }
        return false;
    }));
    EXPECT_TRUE(windows("Pellora").empty()) << "no fallback window beside the tray";
    EXPECT_FALSE(desktop_->screenshot(ScreenPath("desktop-tray-icon")).empty());

    click(icon.x + icon.width / 2, icon.y + icon.height / 2);
    ASSERT_TRUE(WaitUntil([&] { return panelOpen(); }));
    EXPECT_FALSE(desktop_->screenshot(ScreenPath("desktop-panel-open")).empty());
    // A second click closes it, so that the corner holds only what dunst draws.
    click(icon.x + icon.width / 2, icon.y + icon.height / 2);
    ASSERT_TRUE(WaitUntil([&] { return !panelOpen(); }));

    daemon_->signal(SIGUSR2);
    ASSERT_TRUE(WaitUntil([&] {
        const std::string seen = monitor->standardOutput();
        return seen.find("member=Notify") != std::string::npos && seen.find("string \"test\"") != std::string::npos;
    })) << monitor->standardOutput();
    // dunst's bubble: top right by default, light text on a dark box over the black root.
    ASSERT_TRUE(WaitUntil([&] {
        const testsupport::Screen screen = desktop_->screenshot(ScreenPath("desktop-dunst-bubble"));
        if (screen.empty()) {
            return false;
        }
        int lit = 0;
        for (int y = 0; y < 200; ++y) {
            for (int x = screen.width - 400; x < screen.width; ++x) {
                lit += Lightness(screen.pixel(x, y)) > 60;
            }
        }
        return lit > 200;
    }));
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

} // namespace
