// PelloraHelper as a citizen of the desktop session: a tray that comes after it and
// restarts, a StatusNotifierItem host that tells no icon geometry, a second start, and
// the end of the session (a hang-up, the session manager's quit, the display's end),
// which logs out of the server once.
#include "tests/e2e/TrayDesktopFixture.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/tqpserver/Commands.h"
#include "tests/support/tqpserver/MessageHandlers.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace {

// The fixture's names: DesktopOptions, Window, WaitUntil, the chrono literals.
using namespace traydesktop;

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class TraySessionTest : public TrayDesktopTest {
protected:
    std::unique_ptr<testsupport::DaemonProcess> startTrayer() const
    {
        return desktop_->start("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                                                   "--height", "24", "--heighttype", "pixel", "--transparent",
                                                   "false", "--tint", "0x303030", "--SetDockType", "true"});
    }
    // What the server heard of log-outs (the daemon reports them as message results).
    std::size_t logoutsSeen() const
    {
        std::size_t count = 0;
        for (const tqpserver::Arrival& arrival : server_->arrivals()) {
            const auto* result = std::any_cast<tqpserver::ClientMessageResultArrival>(&arrival.value);
            count += result != nullptr && result->messageId == "LOGOUT";
        }
        return count;
    }
    bool fallbackShown() const
    {
        const std::vector<Window> shown = windows("Pellora");
        return std::any_of(shown.begin(), shown.end(), [](const Window& window) { return window.width == 24; });
    }
};

TEST_F(TraySessionTest, ALateTrayTakesTheIconBackAfterARestartASecondStartOpensThePanelAndSighupLogsOutOnce)
{
    startDesktop({DesktopOptions::Tray::None, false});
    startHelper();
    ASSERT_TRUE(WaitUntil([&] { return fallbackShown(); }));

    // The panel's tray starts after the application (XDG autostart runs first).
    auto trayer = startTrayer();
    ASSERT_TRUE(trayIcon()) << desktop_->logs();
    ASSERT_TRUE(WaitUntil([&] { return !fallbackShown(); }));
    EXPECT_FALSE(desktop_->screenshot(ScreenPath("desktop-late-tray")).empty());

    // The tray's host restarts: the fallback stands in meanwhile, then the icon is back.
    trayer->signal(SIGTERM);
    ASSERT_TRUE(trayer->waitForExit(10s));
    ASSERT_TRUE(WaitUntil([&] { return fallbackShown(); }));
    trayer = startTrayer();
    const std::optional<Window> icon = trayIcon();
    ASSERT_TRUE(icon) << desktop_->logs();
    ASSERT_TRUE(WaitUntil([&] { return !fallbackShown(); }));

    // A second start opens the first copy's panel and leaves without reaching the daemon.
    const platform::ProcessResult second =
        desktop_->run(PELLORA_BINARY_DIR "/bin/PelloraHelper", {"-platform", "xcb"}, 60s);
    EXPECT_TRUE(second.succeeded()) << second.output << second.errorOutput;
    ASSERT_TRUE(WaitUntil([&] { return panelOpen(); }));
    // One listener: a push reaches one client. The daemon pushes in turn, so once the
    // second push began the first one's clients are all in its log.
    daemon_->signal(SIGUSR2);
    ASSERT_TRUE(WaitUntil([&] { return Count(daemon_->log(), "Shouting to client 0") >= 1; }));
    daemon_->signal(SIGUSR2);
    ASSERT_TRUE(WaitUntil([&] { return Count(daemon_->log(), "Shouting to client 0") >= 2; }));
    EXPECT_EQ(Count(daemon_->log(), "Shouting to client 1"), 0u) << daemon_->log();

    // The session that started it hangs up: one log-out, then the application ends.
    helper_->signal(SIGHUP);
    EXPECT_EQ(helper_->waitForExit(20s), 0);
    ASSERT_TRUE(daemon_->waitForLog("Recieved Client Logout.", 20s));
    EXPECT_EQ(Count(daemon_->log(), "Recieved Client Logout."), 1u);
    const auto logout = server_->waitFor<tqpserver::ClientMessageResultArrival>(tqpserver::kCmdClientMessageResult);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->messageId, "LOGOUT");
    EXPECT_EQ(logoutsSeen(), 1u);
}

TEST_F(TraySessionTest, OnAStatusNotifierDesktopThePanelOpensAtThePointerAndTheSessionManagersQuitLogsOutOnce)
{
    startDesktop({DesktopOptions::Tray::Watcher, true});
    // The application takes part in the desktop's session (XSMP).
    auto sessionManager = desktop_->start(PELLORA_BINARY_DIR "/bin/pellora-test-session-manager");
    std::string address;
    ASSERT_TRUE(WaitUntil([&] {
        const std::string said = sessionManager->standardOutput();
        const auto at = said.find("SESSION_MANAGER=");
        if (at == std::string::npos || said.find('\n', at) == std::string::npos) {
            return false;
        }
        address = said.substr(at, said.find('\n', at) - at);
        return true;
    })) << sessionManager->log();
    startHelper({address});
    ASSERT_TRUE(WaitUntil([&] { return sessionManager->standardOutput().find("saved") != std::string::npos; }))
        << sessionManager->log();
    const std::optional<std::string> item = registeredItem();
    ASSERT_TRUE(item) << desktop_->logs();
    // The icon sits at the bottom right corner: the host activates it under the pointer.
    const platform::ProcessResult move = desktop_->run("/usr/bin/xdotool", {"mousemove", "1275", "796"});
    ASSERT_TRUE(move.succeeded()) << move.errorOutput;
    const platform::ProcessResult activate = activateItem(*item, 1275, 796);
    ASSERT_TRUE(activate.succeeded()) << activate.errorOutput;
    std::optional<Window> panel;
    ASSERT_TRUE(WaitUntil([&] {
        for (const Window& window : windows("Pellora")) {
            if (window.width == 320) {
                panel = window;
            }
        }
        return panel.has_value();
    }));
    EXPECT_FALSE(desktop_->screenshot(ScreenPath("desktop-sni-panel")).empty());
    EXPECT_GE(panel->x, 640);
    EXPECT_GE(panel->y, 400);
    EXPECT_LE(panel->x + panel->width, 1280);
    EXPECT_LE(panel->y + panel->height, 800);

    // The user logs out of the desktop: the session manager's save, then its quit. The
    // first save (at registration) ended nothing; the quit logs out of the server once.
    EXPECT_EQ(logoutsSeen(), 0u);
    sessionManager->signal(SIGUSR1);
    EXPECT_EQ(helper_->waitForExit(20s), 0) << sessionManager->log();
    EXPECT_NE(helper_->log().find("the session manager quits the application"), std::string::npos) << helper_->log();
    const auto logout = server_->waitFor<tqpserver::ClientMessageResultArrival>(tqpserver::kCmdClientMessageResult);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->messageId, "LOGOUT");
    EXPECT_EQ(logoutsSeen(), 1u);
    EXPECT_NE(sessionManager->standardOutput().find("die"), std::string::npos);
}

TEST_F(TraySessionTest, LosingTheDisplayLogsOutOnce)
{
    startDesktop({DesktopOptions::Tray::None, false});
    startHelper();
    ASSERT_TRUE(server_->waitForArrival(tqpserver::kCmdStartClientSession, 0, 30s));
    // The X server goes away under the application, as when the desktop's display ends.
    // The sandbox has a process namespace of its own: its one Xvfb is this desktop's.
    int xvfb = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (std::all_of(name.begin(), name.end(), ::isdigit) &&
            testutil::ReadFile(entry.path() / "comm") == "Xvfb\n") {
            xvfb = std::stoi(name);
        }
    }
    ASSERT_GT(xvfb, 1);
    ASSERT_EQ(::kill(xvfb, SIGTERM), 0) << std::strerror(errno);
    // Qt ends the program itself; the log-out goes first.
    ASSERT_TRUE(helper_->waitForExit(20s));
    EXPECT_NE(helper_->log().find("Desktop session ended (the display connection ended)"), std::string::npos)
        << helper_->log();
    EXPECT_TRUE(helper_->sanitizerClean()) << helper_->log();
    ASSERT_TRUE(daemon_->waitForLog("Recieved Client Logout.", 20s)) << helper_->log();
    const auto logout = server_->waitFor<tqpserver::ClientMessageResultArrival>(tqpserver::kCmdClientMessageResult);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->messageId, "LOGOUT");
    EXPECT_EQ(logoutsSeen(), 1u);
    // It has ended: nothing left to stop.
    helper_.reset();
}

} // namespace
