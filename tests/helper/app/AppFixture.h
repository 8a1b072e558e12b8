// The application delegate against the recording fake daemon, on the Qt run loop and a
// virtual clock, offscreen, inside the tray application's sandbox with a session bus of
// its own. Also a recording notification server on that bus.
#pragma once

#include "PelloraHelper/App/AppDelegate.h"
#include "PelloraHelper/App/QtAppPanels.h"
#include "PelloraHelper/App/QtRunLoop.h"
#include "PelloraHelper/PelloraHelper/PelloraManager.h"
#include "tests/helper/app/QtTestMain.h"
#include "tests/support/fakedaemon/FakeDaemon.h"

#include "Common/Client/NotificationCenter.h"
#include "Common/LocalPackets.h"
#include "Platform/Clock.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace apptest {

// What a desktop's notification server receives, answered as one would (with or
// without markup in bodies). It has a bus connection of its own.
class RecordingNotificationServer : public QDBusVirtualObject {
public:
    struct Notify {
        QString summary;
        QString body;
        uint replacesId = 0;
        QString appIcon;
        QString desktopEntry;  // the hint, "" when not given
        uint id = 0;           // what the server answered
    };
    explicit RecordingNotificationServer(bool markup) : markup_(markup)
    {
        connection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notification-server")));
        EXPECT_TRUE(connection_->registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), this));
        EXPECT_TRUE(connection_->registerService(QStringLiteral("org.freedesktop.Notifications")));
    }
    ~RecordingNotificationServer() override
    {
        connection_->unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        connection_->unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notification-server"));
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() == QLatin1String("GetCapabilities")) {
            QStringList capabilities {QStringLiteral("body")};
            if (markup_) {
                capabilities << QStringLiteral("body-markup");
            }
            connection.send(message.createReply(QVariant(capabilities)));
            return true;
        }
        if (message.member() == QLatin1String("Notify")) {
            const QList<QVariant> arguments = message.arguments();
            Notify notify;
            notify.summary = arguments.value(3).toString();
            notify.body = arguments.value(4).toString();
            notify.replacesId = arguments.value(1).toUInt();
            notify.appIcon = arguments.value(2).toString();
            const QVariant hints = arguments.value(6);
            if (hints.canConvert<QDBusArgument>()) {
                QVariantMap map;
                hints.value<QDBusArgument>() >> map;
                notify.desktopEntry = map.value(QStringLiteral("desktop-entry")).toString();
            }
            // As servers do: a known id is replaced, anything else is a new bubble.
            notify.id = notify.replacesId != 0 && notify.replacesId <= lastId_ ? notify.replacesId : ++lastId_;
            notifications.push_back(notify);
            connection.send(message.createReply(QVariant(notify.id)));
            return true;
        }
        return false;
    }
    std::vector<Notify> notifications;

private:
    bool markup_;
    uint lastId_ = 0;
    std::unique_ptr<QDBusConnection> connection_;
};

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(std::getenv("PELLORA_SANDBOX_OWN_HOSTNAME") ? std::string(std::getenv("PELLORA_SANDBOX_OWN_HOSTNAME")) : "", "1")
            << "run in tests/helper/app/offscreen";
        char folder[] = "/tmp/pellora-app-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
        for (const char* dir : {"/run/systemd/seats", "/run/systemd/sessions", "/run/systemd/users"}) {
            std::filesystem::create_directories(dir);
        }
        center_.addObserver("", [this](const Notification& notification) {
            std::lock_guard lock(mutex_);
            notes_.push_back(notification.name);
        });
    }
    void TearDown() override
    {
        delegate_.reset();
        helpertest::PumpReady();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    void launch(AppDelegate::Options options = {})
    {
        options.useTray = false;
        options.installSignalHandler = false;
        delegate_ = std::make_unique<AppDelegate>(loop_, center_, clock_, panels_, options);
        delegate_->applicationDidFinishLaunching();
        helpertest::PumpReady();
    }
    // Launches and connects (the connect comes 0.5 s after the start).
    void launchConnected(AppDelegate::Options options = {})
    {
        launch(options);
        advance(std::chrono::milliseconds(500));
        ASSERT_TRUE(helpertest::PumpUntil([this] { return delegate_->manager().isConnectedToServer(); }));
        ASSERT_TRUE(daemon_.waitForListeners(1));
    }
    // Moves the virtual time; the work that came due has run on return.
    void advance(std::chrono::milliseconds by)
    {
        clock_.advance(by);
        helpertest::PumpReady();
    }
    std::size_t sent(std::uint32_t type) const { return daemon_.packetsOfType(type).size(); }
    // Waits, running the application's events, until `count` requests of `type` came.
    bool waitSent(std::uint32_t type, std::size_t count = 1)
    {
        return helpertest::PumpUntil([&] { return sent(type) >= count; });
    }

    // Reset by a test that wants no daemon at all.
    std::optional<testsupport::FakeDaemon> fakeDaemon_ {std::in_place};
    testsupport::FakeDaemon& daemon_ = *fakeDaemon_;
    platform::VirtualClock clock_;
    QtRunLoop loop_ {QtRunLoop::StopPolicy::Restart};
    NotificationCenter center_;
    QtAppPanels panels_;
    std::unique_ptr<AppDelegate> delegate_;
    std::string folder_;
    mutable std::mutex mutex_;
    std::vector<std::string> notes_;
};

} // namespace apptest
