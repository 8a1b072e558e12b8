// A desktop session for a test that runs inside tests/support/sandbox: Xvfb (with lock
// files and sockets of its own), and as
// asked a tray (trayer) or a StatusNotifierWatcher, a notification daemon (dunst) and a
// window manager (openbox),
// all on a session bus of their own and as the unprivileged user "nobody". Programs run
// in it as that user with its DISPLAY and bus.
#pragma once

#include "Platform/ProcessRunner.h"
#include "tests/support/daemon/DaemonProcess.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A picture of the screen: 0xRRGGBB a pixel, row by row.
struct Screen {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    bool empty() const { return pixels.empty(); }
    std::uint32_t pixel(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// A window on the screen and its geometry.
struct Window {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

struct DesktopOptions {
    enum class Tray { None, Trayer, Watcher };
    Tray tray = Tray::Trayer;
    bool notifications = true;  // dunst
    // Without a running one, dunst as the bus starts it on demand (its service file in
    // the session bus's service folder). The bus knows no other services.
    bool activatableNotifications = false;
    bool windowManager = false; // openbox, which places and decorates windows as it likes
};

class DesktopSession {
public:
    // Starts the session and waits until it is ready; throws std::runtime_error when it
    // cannot.
    explicit DesktopSession(DesktopOptions options);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // The session's user's folder (its HOME, configuration and runtime folders below it).
    const std::string& folder() const { return folder_; }
    // DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME, XDG_* of the session, as "NAME=value".
    std::vector<std::string> environment() const;
    // Starts a program of the session (collecting its output, as the daemon's).
    // `extraEnvironment` ("NAME=value") comes on top of the session's.
    std::unique_ptr<DaemonProcess> start(const std::string& program, std::vector<std::string> arguments = {},
                                         const std::vector<std::string>& extraEnvironment = {}) const;
    // Runs a program of the session to its end.
    platform::ProcessResult run(const std::string& program, std::vector<std::string> arguments,
                                std::chrono::milliseconds timeLimit = std::chrono::seconds(30)) const;
    // The visible windows whose name matches the regular expression `name` (xdotool).
    std::vector<Window> windows(const std::string& name) const;
    // The whole screen (xwd), also saved as a PNG at `pngPath` when one is given; empty
    // when it cannot be read.
    Screen screenshot(const std::string& pngPath = {}) const;
    // What the session's helpers wrote (trayer, dunst, the watcher), for failure reports.
    std::string logs() const;

private:
    std::string folder_;
    std::vector<std::pair<std::string, std::string>> environment_;
    std::unique_ptr<DaemonProcess> xserver_;
    std::unique_ptr<DaemonProcess> session_;
};

// Reads an XWD screen dump of 24 or 32 bits per pixel (what xwd writes of Xvfb's
// screen).
Screen ReadXwd(const std::string& bytes);

} // namespace testsupport
