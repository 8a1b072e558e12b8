// The tray application's desktop tests share this: the real daemon, the test server and
// a desktop session (Xvfb with a tray, a StatusNotifierWatcher or none), the application
// run in it as "nobody", and what the tests look for on the screen.
#pragma once

#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/desktop/DesktopSession.h"
#include "tests/support/tqpserver/TestServer.h"

#include "Common/Configuration.h"
#include "tests/support/testutil/Polling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <regex>
#include <sstream>

namespace traydesktop {

using testsupport::DesktopOptions;
using testsupport::DesktopSession;
using testsupport::Window;
using namespace std::chrono_literals;

using testutil::WaitUntil;

inline std::string ScreenPath(const std::string& name)
{
    return PELLORA_BINARY_DIR "/screenshots/helper/" + name + ".png";
}

// How light a pixel is (0 to 255).
inline int Lightness(std::uint32_t pixel)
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
        startDaemon();
    }
    // The daemon, at first and again after a test stopped it.
    void startDaemon()
    {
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
    void startHelper(const std::vector<std::string>& environment = {})
    {
        helper_ = desktop_->start(PELLORA_BINARY_DIR "/bin/PelloraHelper", {"-platform", "xcb"}, environment);
        ASSERT_TRUE(helper_->waitForLog("Connected successfully to the Pellora Daemon", 30s)) << helper_->log();
    }
    // The screen saved as `name`; xwd can fail while a window goes, so it tries again.
    bool screenSaved(const std::string& name) const
    {
        return WaitUntil([&] { return !desktop_->screenshot(ScreenPath(name)).empty(); });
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
    // The status item the StatusNotifierWatcher registered ("service/path" or a bus name),
    // none when none came.
    std::optional<std::string> registeredItem() const
    {
        std::optional<std::string> item;
        WaitUntil([&] {
            const std::string log = desktop_->logs();
            const auto at = log.find("registered ");
            if (at == std::string::npos) {
                return false;
            }
            item = log.substr(at + 11, log.find('\n', at) - at - 11);
            return true;
        });
        return item;
    }
    // What a StatusNotifierItem host does on a click at (x, y).
    platform::ProcessResult activateItem(const std::string& item, int x, int y) const
    {
        const auto slash = item.find('/');
        const std::string service = slash == std::string::npos ? item : item.substr(0, slash);
        const std::string path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
        return desktop_->run("/usr/bin/dbus-send",
                             {"--session", "--print-reply", "--dest=" + service, path,
                              "org.kde.StatusNotifierItem.Activate", "int32:" + std::to_string(x),
                              "int32:" + std::to_string(y)});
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

} // namespace traydesktop
