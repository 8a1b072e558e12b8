// PelloraHelper while the daemon goes away and comes back, on a desktop without any
// notification server: the status line says so, the application reconnects with one
// connect request per return, and its own pop-up neither piles up nor outlives the
// first minute of a long outage. With dunst, the outage's notices are one bubble. The application's clock runs ten times as fast (its
// test hook), so the outage's minutes pass in seconds; the test counts the application's
// attempts at the daemon's socket, never the time.
#include "tests/e2e/TrayDesktopFixture.h"
#include "tests/support/tqpserver/Commands.h"

#include "Common/LocalPackets.h"
#include "Platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The fixture's names: DesktopOptions, Window, WaitUntil, the chrono literals.
using namespace traydesktop;

constexpr int kClockSpeed = 10;
// Seconds of the application's clock between two attempts to reach the daemon.
constexpr int kRetrySeconds = 5;

// In the daemon's place while it is down: its socket, where each attempt of the
// application is accepted and closed at once: its command connection, then its listener
// connection, whose sign-on finds the socket closed.
class DaemonStandIn {
public:
    DaemonStandIn()
    {
        ::unlink(kPelloradSocketPath);
        listener_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, kPelloradSocketPath, sizeof kPelloradSocketPath);
        bound_ = listener_.get() >= 0 &&
                 ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::chmod(kPelloradSocketPath, 0666) == 0 && ::listen(listener_.get(), 16) == 0;
    }
    ~DaemonStandIn() { ::unlink(kPelloradSocketPath); }
    DaemonStandIn(const DaemonStandIn&) = delete;
    DaemonStandIn& operator=(const DaemonStandIn&) = delete;

    bool bound() const { return bound_; }
    // Accepts and closes what came, waiting up to a moment for the first; returns how
    // many connections came so far.
    int serve()
    {
        pollfd ready {listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0) {
            for (int fd; (fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                ::close(fd);
                ++connections_;
            }
        }
        return connections_;
    }

private:
    platform::UniqueFd listener_;
    bool bound_ = false;
    int connections_ = 0;
};

class TrayOutageTest : public TrayDesktopTest {
protected:
    // Connect requests (request 9) that reached the server: a new session, or a refresh.
    std::size_t connectsSeen() const
    {
        std::size_t count = 0;
        for (const tqpserver::Arrival& arrival : server_->arrivals()) {
            count += arrival.command == tqpserver::kCmdStartClientSession ||
                     arrival.command == tqpserver::kCmdRefreshClientSession;
        }
        return count;
    }
    void stopDaemon()
    {
        ASSERT_TRUE(daemon_->stop());
        stoppedLogs_ += daemon_->log();
    }
    // The application's own pop-ups on the screen (neither its status window nor its panel).
    std::size_t popupsShowing() const
    {
        std::size_t count = 0;
        for (const Window& window : windows("Pellora")) {
            count += window.width != 24 && window.width != 320;
        }
        return count;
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
    // Text in the middle of the panel's empty table, where the status line goes (below
    // any pop-up, which hangs from the top), on the screen saved as `name`.
    bool statusLineShown(const Window& open, const std::string& name) const
    {
        const testsupport::Screen screen = desktop_->screenshot(ScreenPath(name));
        int dark = 0;
        for (int y = open.y + 80; y < open.y + 140 && y < screen.height; ++y) {
            for (int x = open.x + 20; x < open.x + open.width - 20 && x < screen.width; ++x) {
                dark += Lightness(screen.pixel(x, y)) < 200;
            }
        }
        return dark > 50;
    }
    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "---- pellorad before its restarts ----\n" << stoppedLogs_ << "----\n";
        }
        TrayDesktopTest::TearDown();
    }

    std::string stoppedLogs_;
};

TEST_F(TrayOutageTest, TheDaemonsOutagesShowInTheStatusLineEachReturnConnectsOnceAndThePopupEndsWithinAMinute)
{
    startDesktop({DesktopOptions::Tray::None, false});
    startHelper({"PELLORA_HELPER_TEST_CLOCK_SPEED=" + std::to_string(kClockSpeed)});
    ASSERT_TRUE(WaitUntil([&] { return connectsSeen() == 1; }));
    std::vector<Window> status;
    ASSERT_TRUE(WaitUntil([&] {
        status = windows("Pellora");
        return status.size() == 1 && status.front().width == 24;
    }));
    click(status.front().x + 12, status.front().y + 12);
    std::optional<Window> open;
    ASSERT_TRUE(WaitUntil([&] { return (open = panel()).has_value(); }));
    EXPECT_FALSE(statusLineShown(*open, "desktop-connected-panel"));

    // The daemon stops while the panel is open: the status line says so at once.
    stopDaemon();
    ASSERT_TRUE(helper_->waitForLog("The Pellora Daemon closed the connection.", 20s)) << helper_->log();
    ASSERT_TRUE(WaitUntil([&] { return statusLineShown(*open, "desktop-daemon-stopped"); }));
    ASSERT_TRUE(WaitUntil([&] { return popupsShowing() == 1; }));

    // It comes back: one connect request, and no second one from a retry still armed or
    // from the daemon's restart notice. The pop-up's end (8 s of the application's clock
    // after its text, later than any retry) is the moment to count.
    startDaemon();
    ASSERT_TRUE(helper_->waitForLog("Connected to pellora again as", 20s)) << helper_->log();
    ASSERT_TRUE(WaitUntil([&] { return popupsShowing() == 0; }));
    EXPECT_EQ(connectsSeen(), 2u);

    // A long outage, the panel closed: in the daemon's place a socket that counts the
    // attempts. Attempt n comes at least 5 (n - 1) s of the application's clock after the
    // first; from the 13th (a minute later) no pop-up may show, and never two at once.
    click(status.front().x + 12, status.front().y + 12);
    ASSERT_TRUE(WaitUntil([&] { return !panelOpen(); }));
    stopDaemon();
    {
        DaemonStandIn standIn;
        ASSERT_TRUE(standIn.bound()) << std::strerror(errno);
        std::size_t mostShown = 0;
        bool shownAtAll = false;
        int attempts = 0;
        while (attempts < 90 / kRetrySeconds + 1) {
            // Two connections an attempt; the first attempt is a retry 5 s after the closing.
            attempts = (standIn.serve() + 1) / 2;
            const std::size_t shown = popupsShowing();
            mostShown = std::max(mostShown, shown);
            shownAtAll = shownAtAll || shown > 0;
            if (attempts >= 60 / kRetrySeconds + 1) {
                ASSERT_EQ(shown, 0u) << "a pop-up after the first minute, at attempt " << attempts;
            }
        }
        EXPECT_TRUE(shownAtAll);
        EXPECT_EQ(mostShown, 1u);
        EXPECT_TRUE(screenSaved("desktop-long-outage-end"));
    }
    startDaemon();
    ASSERT_TRUE(helper_->waitForLog("Connected to pellora again as", 20s, 2)) << helper_->log();
    ASSERT_TRUE(WaitUntil([&] { return connectsSeen() >= 3; }));
    // The status window's not-connected look has gone with the reconnect.
    EXPECT_TRUE(screenSaved("desktop-after-outages"));
    EXPECT_EQ(connectsSeen(), 3u);
}

// The Notify calls on the session bus (dbus-monitor's lines) whose body is `body`: the
// replaces_id, app_icon and desktop-entry hint of each.
struct NotifySeen {
    std::string replacesId;
    std::string appIcon;
    std::string desktopEntry;
};
std::vector<NotifySeen> NotifyCalls(const std::string& monitored, const std::string& body)
{
    std::vector<NotifySeen> calls;
    const std::string header = "member=Notify";
    for (std::size_t at = monitored.find(header); at != std::string::npos; at = monitored.find(header, at + 1)) {
        const std::size_t end = std::min(monitored.find("method call", at), monitored.find("signal ", at));
        std::istringstream lines(monitored.substr(at, end == std::string::npos ? std::string::npos : end - at));
        std::vector<std::string> values;
        std::string entry;
        bool entryNext = false;
        for (std::string line; std::getline(lines, line);) {
            line.erase(0, line.find_first_not_of(' '));
            if (entryNext && line.rfind("variant", 0) == 0) {
                entry = line.substr(line.find('"') + 1);
                entry.erase(entry.rfind('"'));
            }
            entryNext = line == "string \"desktop-entry\"";
            if (values.size() < 5 && (line.rfind("string ", 0) == 0 || line.rfind("uint32 ", 0) == 0)) {
                values.push_back(line.substr(line.find(' ') + 1));
            }
        }
        if (values.size() == 5 && values[4] == "\"" + body + "\"") {
            calls.push_back({values[1], values[2], entry});
        }
    }
    return calls;
}

TEST_F(TrayOutageTest, WithANotificationServerTheOutageIsOneBubbleReplaced)
{
    startDesktop({DesktopOptions::Tray::None, true});
    auto monitor = desktop_->start("/usr/bin/dbus-monitor",
                                   {"--session", "interface='org.freedesktop.Notifications',member='Notify'"});
    startHelper({"PELLORA_HELPER_TEST_CLOCK_SPEED=" + std::to_string(kClockSpeed)});
    stopDaemon();
    constexpr const char* kNoDaemon = "Could not Connect to the Pellora Daemon";
    // The notice repeats every 5 s of the application's clock: three of them on the bus.
    ASSERT_TRUE(WaitUntil([&] { return NotifyCalls(monitor->standardOutput(), kNoDaemon).size() >= 3; }))
        << monitor->standardOutput();
    const std::vector<NotifySeen> calls = NotifyCalls(monitor->standardOutput(), kNoDaemon);
    EXPECT_EQ(calls.front().replacesId, "0");
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i > 0) {
            EXPECT_NE(calls[i].replacesId, "0") << i << "\n" << monitor->standardOutput();
            EXPECT_EQ(calls[i].replacesId, calls[1].replacesId) << i;
        }
        EXPECT_EQ(calls[i].appIcon, "\"printer\"") << i;
        EXPECT_EQ(calls[i].desktopEntry, "vnd.pellora.PelloraHelper") << i;
    }
    monitor->signal(SIGTERM);
    startDaemon();
    ASSERT_TRUE(helper_->waitForLog("Connected to pellora again as", 20s)) << helper_->log();
}

} // namespace
