// The login sessions of systemd-logind (sd-login): the own session, whether it is the
// active one of its seat, the console user of seat0 (Platform/ConsoleUser.h), and a watch
// for their changes.
#pragma once

#include "Platform/ConsoleUser.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {
class RunLoop;
}

// The session of this process (its cgroup), else XDG_SESSION_ID; none when neither.
std::optional<std::string> OwnLoginSession();
// Whether the session is the active one of its seat; none when it is unknown.
std::optional<bool> LoginSessionActive(const std::string& session);

// Calls onChange on the loop's thread after login state of one category ("seat",
// "session", "uid") changed. Create and destroy it on the loop's thread.
class LoginMonitor {
public:
    LoginMonitor(platform::RunLoop& loop, const char* category, std::function<void()> onChange);
    ~LoginMonitor();
    LoginMonitor(const LoginMonitor&) = delete;
    LoginMonitor& operator=(const LoginMonitor&) = delete;

    // False when sd-login could not watch the category (nothing is called then).
    bool watching() const { return monitor_ != nullptr; }

private:
    void changed();

    platform::RunLoop& loop_;
    std::function<void()> onChange_;
    struct sd_login_monitor* monitor_ = nullptr;
    int fd_ = -1;
};
