// pellora-test-tray: a signed-in user's tray application at its smallest, for the
// installed road: it connects to pellorad through the client library, opens the user's
// session with the server, then prints the first notification pellorad pushes and ends.
//
//   pellora-test-tray USER DOMAIN
//
// Standard output: "session open" once pellorad holds the session's token, then
// `notification "<caption>" "<body>"`. Exit 0 after the notification, 1 when pellorad
// cannot be reached, refuses the session or closes the connection first.
#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/Log.h"
#include "Common/PlistValue.h"
#include "Platform/RunLoop.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <syslog.h>
#include <thread>

namespace {

std::string Text(const Notification& notification, const char* key)
{
    return notification.userInfo ? DictionaryText(*notification.userInfo, key).value_or("") : "";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: pellora-test-tray USER DOMAIN\n");
        return 2;
    }
    InitializeLog("pellora-test-tray", LOG_WARNING);
    std::unique_ptr<platform::RunLoop> loop = platform::CreateAsioRunLoop();
    PelloraDaemonProxy::initialize(*loop);

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> shown;
    bool loopEnded = false;
    NotificationCenter center;
    center.addObserver(DisplayPelloraNotification, [&](const Notification& notification) {
        std::lock_guard lock(mutex);
        if (!shown)
            shown = "notification \"" + Text(notification, "caption") + "\" \"" + Text(notification, "body") + "\"";
        changed.notify_all();
    });

    auto proxy = std::make_unique<PelloraDaemonProxy>(*loop, center);
    if (proxy->connectToDaemon() != 0) {
        std::fprintf(stderr, "pellora-test-tray: pellorad cannot be reached\n");
        return 1;
    }
    // The loop carries the pushes; it ends when pellorad closes the listener.
    std::thread pushes([&] {
        loop->run();
        std::lock_guard lock(mutex);
        loopEnded = true;
        changed.notify_all();
    });

    int status = 1;
    if (const int result = proxy->connectToPellora(argv[1], argv[2], "en", 0); result != 0) {
        std::fprintf(stderr, "pellora-test-tray: no session (%d)\n", result);
    } else {
        std::printf("session open\n");
        std::fflush(stdout);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return shown || loopEnded; });
        if (shown) {
            std::printf("%s\n", shown->c_str());
            std::fflush(stdout);
            status = 0;
        } else {
            std::fprintf(stderr, "pellora-test-tray: pellorad closed the connection\n");
        }
    }
    proxy.reset();
    loop->stop();
    pushes.join();
    return status;
}
