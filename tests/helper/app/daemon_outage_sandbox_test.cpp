// The tray application while the daemon is away, offscreen on a virtual clock against the
// recording fake daemon: the status line and one notice when the daemon closes the
// connection, one connect when it is back, and the fallback pop-up through a long outage.
#include "tests/helper/app/AppFixture.h"

#include "PelloraHelper/App/NotificationPopover.h"
#include "PelloraHelper/App/NotificationPresenter.h"
#include "PelloraHelper/App/PanelController.h"
#include "PelloraHelper/Views/KVQHoverButton.h"

#include "Common/Client/PelloraDaemonProxy.h"

#include <QApplication>
#include <QLabel>

#include <mutex>
#include <vector>

namespace {

using apptest::AppFixture;
using helpertest::PumpReady;
using helpertest::PumpUntil;
using helpertest::SaveScreenshot;
using namespace std::chrono_literals;

constexpr const char* kNoDaemon = "Could not Connect to the Pellora Daemon";

class DaemonOutageTest : public AppFixture {
protected:
    std::size_t noticesOfNoDaemon() const
    {
        std::lock_guard lock(mutex_);
        return noDaemonNotices_;
    }
    void countNotices()
    {
        center_.addObserver(DisplayPelloraNotification, [this](const Notification& notification) {
            std::lock_guard lock(mutex_);
            noDaemonNotices_ += notification.object == PlistValue(kNoDaemon);
        });
    }
    static int visiblePopovers()
    {
        int visible = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            visible += dynamic_cast<NotificationPopover*>(widget) != nullptr && widget->isVisible();
        }
        return visible;
    }
    // Connected, then the daemon goes: its loss is said as soon as the connection closes,
    // without waiting for a retry. The panel, opened then; none when it is not said.
    PanelController* loseTheDaemonAndOpenThePanel()
    {
        launchConnected();
        fakeDaemon_.reset();
        if (!PumpUntil([&] { return delegate_->manager().statusMessage() == kNoDaemon; }, 3s))
            return nullptr;
        PanelController* panel = delegate_->panelController();
        panel->openPanel();
        PumpReady();
        return panel;
    }
    std::size_t noDaemonNotices_ = 0;
};

TEST_F(DaemonOutageTest, DaemonClosingTheConnectionShowsItRetriesAndReconnectsOnce)
{
    countNotices();
    PanelController* panel = loseTheDaemonAndOpenThePanel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->messageTextField()->text(), kNoDaemon);
    EXPECT_TRUE(panel->messageTextField()->isVisible());
    EXPECT_EQ(panel->connectButton()->text(), "Connect");
    EXPECT_EQ(noticesOfNoDaemon(), 1u);
    SaveScreenshot(panel->window(), "app-panel-daemon-gone");

    // Back before the retry: the retry connects, once.
    testsupport::FakeDaemon& daemon = fakeDaemon_.emplace();
    advance(5s);
    ASSERT_TRUE(daemon.waitForType(kPacketTypeConnect));
    ASSERT_TRUE(PumpUntil([&] { return delegate_->manager().isConnectedToServer(); }));
    panel->openPanel();
    PumpReady();
    EXPECT_EQ(panel->connectButton()->text(), "Disconnect");
    advance(5s);
    advance(5s);
    PumpReady();
    EXPECT_EQ(daemon.packetsOfType(kPacketTypeConnect).size(), 1u);
    EXPECT_EQ(daemon.packetsOfType(kPacketTypeIsClientBillingEnabled).size(), 1u);
    EXPECT_EQ(noticesOfNoDaemon(), 1u);

    // The returning daemon's restart notice comes after the retry reached it: no second
    // connect. A later notice, with no absence before it, restarts as ever.
    delegate_->allDistributedNotifications("PelloraDaemonRestart", {});
    advance(5s);
    PumpReady();
    EXPECT_EQ(daemon.packetsOfType(kPacketTypeConnect).size(), 1u);
    EXPECT_TRUE(delegate_->manager().isConnectedToServer());
    delegate_->allDistributedNotifications("PelloraDaemonRestart", {});
    ASSERT_TRUE(daemon.waitForType(kPacketTypeConnect, 2));
}

// While a retry or a click on Connect waits for the daemon's answer, the open panel says
// a connection is under way and its Connect button waits (read when the daemon has the
// request in hand and the application waits for the answer).
TEST_F(DaemonOutageTest, ARetryAndAClickOnConnectSayWhileTheyAreUnderWay)
{
    PanelController* panel = loseTheDaemonAndOpenThePanel();
    ASSERT_TRUE(panel);

    struct Seen {
        QString text;
        bool buttonEnabled = true;
    };
    std::mutex seenMutex;
    std::vector<Seen> seen;
    // The retry's connection is closed unanswered, so that a click has its own attempt,
    // which connects.
    testsupport::FakeDaemon& daemon = fakeDaemon_.emplace();
    daemon.answer(kPacketTypeConnect, [&](const testsupport::RecordedPacket& request) {
        const std::lock_guard lock(seenMutex);
        seen.push_back({panel->messageTextField()->text(), panel->connectButton()->isEnabled()});
        return seen.size() == 1 ? testsupport::FakeDaemon::Answer{{}, true}
                                : testsupport::FakeDaemon::DefaultAnswer(request);
    });
    advance(5s);
    ASSERT_TRUE(daemon.waitForType(kPacketTypeConnect));
    ASSERT_TRUE(PumpUntil([&] { return delegate_->manager().statusMessage() != PelloraManager::kConnectingMessage; }));
    ASSERT_FALSE(delegate_->manager().isConnectedToServer());
    panel->openPanel();
    PumpReady();
    panel->connectPressed();
    ASSERT_TRUE(daemon.waitForType(kPacketTypeConnect, 2));
    ASSERT_TRUE(PumpUntil([&] { return delegate_->manager().isConnectedToServer(); }));
    {
        const std::lock_guard lock(seenMutex);
        ASSERT_EQ(seen.size(), 2u);
        for (const Seen& one : seen) {
            EXPECT_EQ(one.text, PelloraManager::kConnectingMessage);
            EXPECT_FALSE(one.buttonEnabled);
        }
    }
    // Over: Disconnect can be clicked.
    PumpReady();
    EXPECT_EQ(panel->connectButton()->text(), "Disconnect");
    EXPECT_TRUE(panel->connectButton()->isEnabled());
}

TEST_F(DaemonOutageTest, WithoutNotificationServerALongOutageShowsOnePopUpThatCloses)
{
    countNotices();
    fakeDaemon_.reset();
    launch();
    // 90 s without the daemon: a notice every 5 s, one pop-up window at most, none after
    // the first minute.
    for (int second = 1; second <= 90; ++second) {
        advance(1s);
        if (delegate_->notificationPresenter()->flareRunning()) {
            ASSERT_TRUE(PumpUntil([&] { return !delegate_->notificationPresenter()->flareRunning(); }));
        }
        ASSERT_LE(visiblePopovers(), 1) << "at " << second << " s";
        if (second == 2 && delegate_->notificationPresenter()->popoverWindow() != nullptr) {
            SaveScreenshot(delegate_->notificationPresenter()->popoverWindow(), "app-outage-popup");
        }
        if (second > 60) {
            ASSERT_EQ(delegate_->notificationPresenter()->popoverWindow(), nullptr) << "at " << second << " s";
        }
    }
    EXPECT_GE(noticesOfNoDaemon(), 17u);
    EXPECT_TRUE(delegate_->notificationPresenter()->popupQueue().queue().empty());
}

TEST_F(DaemonOutageTest, WithNotificationServerTheOutageIsOneBubbleReplaced)
{
    countNotices();
    apptest::RecordingNotificationServer server(true);
    fakeDaemon_.reset();
    launch();
    // 30 s without the daemon: a notice every 5 s; each one the server shows replaces
    // the first bubble.
    for (int second = 1; second <= 30; ++second) {
        advance(1s);
    }
    ASSERT_TRUE(PumpUntil([&] { return server.notifications.size() >= 2; }));
    PumpReady();
    EXPECT_GE(noticesOfNoDaemon(), 5u);
    const auto& first = server.notifications.front();
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.body, kNoDaemon);
    for (const auto& notify : server.notifications) {
        EXPECT_EQ(notify.body, first.body);
        EXPECT_EQ(notify.id, first.id);
        EXPECT_EQ(notify.appIcon, "printer");
        // The desktop entry the tray application installs.
        EXPECT_EQ(notify.desktopEntry, "vnd.pellora.PelloraHelper");
    }
    for (std::size_t i = 1; i < server.notifications.size(); ++i) {
        EXPECT_EQ(server.notifications[i].replacesId, first.id) << i;
    }
    EXPECT_EQ(delegate_->notificationPresenter()->popoverWindow(), nullptr);
}

} // namespace
