// The real pellorad with the test TQP server as its print-management server and a
// menu-bar application's side of it: the client library's proxy with both of its
// connections, whose pushes arrive as notifications on a run loop of their own.
#pragma once

#include "tests/support/printroad/PrintRoadFixture.h"

#include "Common/Client/ClientHooks.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/SystemInfo.h"
#include "Platform/RunLoop.h"
#include "tests/support/testutil/LoopThread.h"
#include "tests/support/tqpserver/SessionHandlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sessiontest {

using namespace std::chrono_literals;
using e2e::ArrivalsOf;

// The token the test server gives every session.
inline const std::string kToken = "token-of-alice";

// A menu-bar application: the proxy connected to the daemon and to the server as
// alice, its notifications and the web pages it was asked to open recorded.
class MenuBarApplication {
public:
    MenuBarApplication() : loop_(platform::CreateAsioRunLoop())
    {
        PelloraDaemonProxy::initialize(*loop_);
        for (const char* name : {DisplayPelloraNotification, DisplayMessageBoxNotification,
                                 PelloraNotificationWillAuthenticateForPrintout, DisplayClientBillingNotification}) {
            center_.addObserver(name, [this](const Notification& n) {
                std::lock_guard lock(mutex_);
                seen_.push_back(n);
            });
        }
        SetURLOpener([this](const std::string& url) {
            std::lock_guard lock(mutex_);
            urls_.push_back(url);
            return 0;
        });
        proxy_ = std::make_unique<PelloraDaemonProxy>(*loop_, center_);
        connected_ = proxy_->connectToDaemon() == 0;
        thread_.emplace(*loop_);
    }
    ~MenuBarApplication()
    {
        proxy_.reset();
        thread_.reset();
        SetURLOpener({});
    }
    MenuBarApplication(const MenuBarApplication&) = delete;
    MenuBarApplication& operator=(const MenuBarApplication&) = delete;

    bool connected() const { return connected_; }
    PelloraDaemonProxy& proxy() { return *proxy_; }
    // The terminal session both connections speak for.
    static uint32_t session() { return SessionId(); }

    std::vector<Notification> notifications() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::string> urls() const
    {
        std::lock_guard lock(mutex_);
        return urls_;
    }

private:
    std::unique_ptr<platform::RunLoop> loop_;
    NotificationCenter center_;
    std::unique_ptr<PelloraDaemonProxy> proxy_;
    bool connected_ = false;
    mutable std::mutex mutex_;
    std::vector<Notification> seen_;
    std::vector<std::string> urls_;
    std::optional<testutil::LoopThread> thread_;
};

// The daemon and the server, and alice's application with her session open.
class SessionTest : public e2e::PrintRoadTest {
protected:
    void startAll(std::vector<std::string> environment = {})
    {
        startServer();
        tqpserver::StartSessionAnswer session;
        session.token = std::wstring(kToken.begin(), kToken.end());
        server->setAnswer(tqpserver::kCmdStartClientSession, session);
        startDaemon(std::move(environment));
        app = std::make_unique<MenuBarApplication>();
        ASSERT_TRUE(app->connected());
        ASSERT_EQ(app->proxy().connectToPellora("alice", "CORP", "en", 0), 0);
        // The server records a request once it has answered it: wait for that, so the
        // session start is not taken for a later request's.
        ASSERT_TRUE(server->waitForArrival(tqpserver::kCmdStartClientSession, 0, 20s));
    }

    void TearDown() override
    {
        app.reset();
        e2e::PrintRoadTest::TearDown();
    }

    // The text of a notification's value, "" when it has none.
    static std::string TextOf(const Notification& n, const std::string& key)
    {
        if (!n.userInfo || n.userInfo->count(key) == 0 || !n.userInfo->at(key).text())
            return "";
        return *n.userInfo->at(key).text();
    }

    std::unique_ptr<MenuBarApplication> app;
};

} // namespace sessiontest
