// The connection manager on a run loop of its own thread and a virtual clock, with every
// notification it posts recorded: shared by the manager tests.
#pragma once

#include "Common/PropertyList.h"
#include "PelloraHelper/PelloraHelper/PelloraManager.h"
#include "Platform/Clock.h"
#include "Platform/ProcessRunner.h"
#include "Platform/RunLoop.h"
#include "tests/support/testutil/LoopThread.h"
#include "tests/support/testutil/Polling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace managertest {

using testutil::WaitUntil;

// Inside tests/helper/sandbox-own-host: a host name of its own and /run/systemd on a
// tmpfs of its own, so a test may change both without touching the machine's.
inline bool OwnHostAndLoginState()
{
    const char* own = std::getenv("PELLORA_SANDBOX_OWN_HOSTNAME");
    if (own == nullptr || std::string(own) != "1")
        return false;
    struct stat run {};
    struct stat systemd {};
    return stat("/run", &run) == 0 && stat("/run/systemd", &systemd) == 0 && run.st_dev != systemd.st_dev;
}

inline bool Ip(std::vector<std::string> arguments)
{
    platform::ProcessRunner ip("/usr/sbin/ip", std::move(arguments));
    ip.errorOutput = platform::ProcessStream::Capture;
    const platform::ProcessResult result = ip.run();
    EXPECT_TRUE(result.succeeded()) << result.errorOutput;
    return result.succeeded();
}

// True once `name` is up and has its carrier (a veth gets it some time after "up").
inline bool LinkRunning(const char* name)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request {};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    const bool running = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0 &&
                         (request.ifr_flags & IFF_RUNNING) != 0;
    close(fd);
    return running;
}

class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(OwnHostAndLoginState()) << "run this test in tests/helper/sandbox-own-host";
        char templ[] = "/tmp/pellora-manager-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        folder_ = templ;
        setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
        setenv("LANG", "de_DE.UTF-8", 1);
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
            unsetenv(name);
        for (const char* dir : {"/run/systemd/seats", "/run/systemd/sessions", "/run/systemd/users"})
            std::filesystem::create_directories(dir);
    }

    void TearDown() override
    {
        if (thread_) {
            onLoop([this] { manager_.reset(); });
            thread_.reset();
        }
        manager_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Makes the manager and runs its loop on a thread of its own.
    void startManager()
    {
        center_.addObserver("", [this](const Notification& notification) {
            std::lock_guard lock(mutex_);
            notes_.push_back(notification);
        });
        manager_ = std::make_unique<PelloraManager>(*loop_, center_, clock_);
        thread_.emplace(*loop_);
    }

    void onLoop(const std::function<void()>& fn) { ASSERT_TRUE(loop_->invokeAndWait(fn)); }

    // Moves the virtual time; the timers that came due have run on the loop on return.
    void advance(std::chrono::seconds by)
    {
        clock_.advance(by);
        onLoop([] {});
    }

    // Notifications of `name` (with the text `object`, when given) posted so far.
    std::size_t count(const std::string& name, const std::optional<std::string>& object = std::nullopt) const
    {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const Notification& note : notes_) {
            if (note.name != name)
                continue;
            if (object && !(note.object && note.object->text() && *note.object->text() == *object))
                continue;
            ++n;
        }
        return n;
    }

    std::vector<Notification> notes(const std::string& name) const
    {
        std::lock_guard lock(mutex_);
        std::vector<Notification> found;
        for (const Notification& note : notes_) {
            if (note.name == name)
                found.push_back(note);
        }
        return found;
    }

    std::string status()
    {
        std::string text;
        onLoop([&] { text = manager_->statusMessage(); });
        return text;
    }

    std::string folder_;
    std::unique_ptr<platform::RunLoop> loop_ = platform::CreateAsioRunLoop();
    NotificationCenter center_;
    platform::VirtualClock clock_;
    std::unique_ptr<PelloraManager> manager_;
    std::optional<testutil::LoopThread> thread_;
    mutable std::mutex mutex_;
    std::vector<Notification> notes_;
};

} // namespace managertest
