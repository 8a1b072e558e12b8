/*
 * Finds the login session this process belongs to, tells whether a session is active, and calls
 * back when systemd's login state changes. The callback carries no details, so its receiver has to
 * query the state again.
 */
#include "PelloraHelper/PelloraHelper/LoginSessions.h"

#include "Common/Log.h"
#include "Platform/RunLoop.h"

#include <systemd/sd-login.h>

#include <cstdlib>
#include <cstring>

std::optional<std::string> OwnLoginSession()
{
    char* session = nullptr;
    if (sd_pid_get_session(0, &session) >= 0 && session != nullptr) {
        std::string text = session;
        std::free(session);
        return text;
    }
    // Used when systemd reports no session for the process; an empty variable counts as unset.
    const char* env = std::getenv("XDG_SESSION_ID");
    if (env != nullptr && *env != '\0')
        return std::string(env);
    return std::nullopt;
}

std::optional<bool> LoginSessionActive(const std::string& session)
{
    const int active = sd_session_is_active(session.c_str());
    // A negative result is an error, so the answer is unknown rather than inactive.
    if (active < 0)
        return std::nullopt;
    return active > 0;
}

LoginMonitor::LoginMonitor(platform::RunLoop& loop, const char* category, std::function<void()> onChange)
    : loop_(loop), onChange_(std::move(onChange))
{
    sd_login_monitor* monitor = nullptr;
    const int err = sd_login_monitor_new(category, &monitor);
    if (err < 0) {
        Log(kLogWarning, "Cannot watch login %s changes: %s", category, std::strerror(-err));
        return;
    }
    monitor_ = monitor;
    fd_ = sd_login_monitor_get_fd(monitor_);
    // The reader captures this object, so it must be removed before the object goes.
    loop_.addReader(fd_, [this] { changed(); });
}

LoginMonitor::~LoginMonitor()
{
    if (monitor_ == nullptr)
        return;
    // Removed before the monitor is released, because that closes the descriptor.
    loop_.removeReader(fd_);
    sd_login_monitor_unref(monitor_);
}

void LoginMonitor::changed()
{
    // Flushing empties the descriptor; the state is read afresh by the callback.
    sd_login_monitor_flush(monitor_);
    onChange_();
}
