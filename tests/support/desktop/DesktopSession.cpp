/*
 * Builds a private desktop in a fresh folder: an X server first, then a session bus whose main
 * program starts the chosen helpers as user 65534. Both are DaemonProcess objects that report
 * readiness on standard output, and the constructor waits for each in turn. The display number
 * from the first is passed to the second, and the NAME=value lines the second prints are added to
 * the environment that later programs receive. Screenshots and window queries are made by running
 * X tools in that environment and parsing what they leave behind. Setting up needs root, for the
 * chown and mount calls.
 */
#include "tests/support/desktop/DesktopSession.h"

#include "tests/support/testutil/Files.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

// run() repeats these two numbers as text in its setpriv arguments, so change them together.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

using testutil::ReadFile;

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the check brings out write errors that buffering would otherwise hide until
    // the stream is destroyed.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Going through unsigned char keeps bytes from 0x80 up from being sign-extended. The bytes 00 00
// 05 00 give 1280. The caller must make sure that four bytes exist at `offset`.
std::uint32_t BigEndian32(const std::string& bytes, std::size_t offset)
{
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

} // namespace

DesktopSession::DesktopSession(DesktopOptions options)
{
    // mkdtemp replaces the six X's in place, so this has to be a writable array and not a pointer
    // to a literal.
    char templ[] = "/var/tmp/desktop-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    folder_ = templ;
    for (const char* sub : {"/config", "/run", "/cache"}) {
        ::mkdir((folder_ + sub).c_str(), 0700);
        if (::chown((folder_ + sub).c_str(), kNobody, kNogroup) != 0) {
            throw std::runtime_error("chown failed");
        }
    }
    // The session's user needs to create files directly in this folder as well; screenshot() has
    // xwd write its dump there.
    if (::chown(folder_.c_str(), kNobody, kNogroup) != 0) {
        throw std::runtime_error("chown failed");
    }
    // X's sockets: a folder of this sandbox's own, so displays of parallel tests never meet;
    // the X server keeps its lock files to itself (tests/support/desktop/xserver).
    const std::string sockets = folder_ + "/x11";
    ::mkdir(sockets.c_str(), 0);
    ::chmod(sockets.c_str(), 01777);
    ::mkdir("/tmp/.X11-unix", 01777);
    // X clients turn display ":5" into the socket /tmp/.X11-unix/X5, so the sandbox's own folder
    // has to appear under that fixed path before any client starts.
    if (::mount(sockets.c_str(), "/tmp/.X11-unix", nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error(std::string("cannot mount /tmp/.X11-unix: ") + std::strerror(errno));
    }
    DaemonOptions xserver;
    xserver.binary = PELLORA_DESKTOP_XSERVER;
    xserver.arguments = {sockets, "-screen", "0", "1280x800x24"};
    xserver_ = std::make_unique<DaemonProcess>(xserver);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits for the newline and not just for some output, so a display number that has arrived
    // only in part is not used.
    while (xserver_->standardOutput().find('\n') == std::string::npos) {
        // waitForExit serves two purposes: its 50 ms time-out paces the polling, and a returned
        // status ends the wait at once when the server has died.
        if (std::chrono::steady_clock::now() > deadline || xserver_->waitForExit(std::chrono::milliseconds(50))) {
            throw std::runtime_error("the X server did not start:\n" + xserver_->log());
        }
    }
    const std::string output = xserver_->standardOutput();
    // The first line is the display number: "7\n" becomes ":7".
    const std::string display = ":" + output.substr(0, output.find('\n'));

    environment_ = {{"HOME", folder_},
                    {"XDG_CONFIG_HOME", folder_ + "/config"},
                    {"XDG_RUNTIME_DIR", folder_ + "/run"},
                    {"XDG_CACHE_HOME", folder_ + "/cache"},
                    {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                    {"USER", "nobody"},
                    {"LOGNAME", "nobody"}};

    // The session bus starts only what the test puts in its service folder.
    const std::string services = folder_ + "/services";
    ::mkdir(services.c_str(), 0755);
    // The policy lets any client own any name and send to any destination, so helpers and test
    // programs can claim well-known names without further configuration. The file has to exist
    // before dbus-run-session below reads it.
    WriteFile(folder_ + "/bus.conf", "<busconfig>\n  <type>session</type>\n  <keep_umask/>\n"
                                     "  <listen>unix:tmpdir=/tmp</listen>\n  <auth>EXTERNAL</auth>\n"
                                     "  <servicedir>" + services + "</servicedir>\n"
                                     "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                     "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    if (options.activatableNotifications) {
        WriteFile(services + "/org.freedesktop.Notifications.service",
                  "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/usr/bin/dunst\n");
    }

    DaemonOptions session;
    session.binary = "/usr/bin/dbus-run-session";
    const char* tray = options.tray == DesktopOptions::Tray::Trayer    ? "trayer"
                       : options.tray == DesktopOptions::Tray::Watcher ? "watcher"
                                                                       : "none";
    // dbus-run-session starts a bus from this configuration, runs the command after "--" with
    // DBUS_SESSION_BUS_ADDRESS set, and ends the bus when that command exits. The command's
    // lifetime is therefore that of the whole session.
    session.arguments = {"--config-file=" + folder_ + "/bus.conf", "--", PELLORA_DESKTOP_SESSION, "--display", display, "--tray", tray, "--notifications",
                         options.notifications ? "dunst" : "none", "--wm", options.windowManager ? "openbox" : "none", folder_};
    for (const auto& [name, value] : environment_) {
        session.environment.push_back(name + "=" + value);
    }
    session.runAs = Identity {kNobody, kNogroup, {}};
    session_ = std::make_unique<DaemonProcess>(session);
    // The session prints its environment and "ready" once everything runs.
    const auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (session_->standardOutput().find("ready\n") == std::string::npos) {
        if (std::chrono::steady_clock::now() > ready || session_->waitForExit(std::chrono::milliseconds(50))) {
            throw std::runtime_error("the desktop session did not start:\n" + session_->log() + logs());
        }
    }
    std::istringstream lines(session_->standardOutput());
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        // Splits at the first '=' only, because values may contain more:
        // "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus" keeps "unix:path=/tmp/bus" as its value.
        // Lines without one, such as "ready", are skipped.
        if (equals != std::string::npos) {
            environment_.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
    }
}

// The session goes before the X server, since its programs are clients of that server. Each gets
// SIGTERM and up to 10 seconds to leave in order; the reset then kills what is still running. The
// socket folder is detached last, when the server no longer needs it.
DesktopSession::~DesktopSession()
{
    session_->signal(SIGTERM);
    session_->waitForExit(std::chrono::seconds(10));
    session_.reset();
    xserver_->signal(SIGTERM);
    xserver_->waitForExit(std::chrono::seconds(10));
    xserver_.reset();
    ::umount2("/tmp/.X11-unix", MNT_DETACH);
}

std::vector<std::string> DesktopSession::environment() const
{
    std::vector<std::string> result;
    for (const auto& [name, value] : environment_) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// Returns without waiting for the program to finish. The caller must keep the returned object for
// as long as the program should run, because its destructor kills the process.
std::unique_ptr<DaemonProcess> DesktopSession::start(const std::string& program, std::vector<std::string> arguments,
                                                     const std::vector<std::string>& extraEnvironment) const
{
    DaemonOptions options;
    options.binary = program;
    options.arguments = std::move(arguments);
    options.environment = environment();
    options.environment.insert(options.environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    options.environment.push_back("LSAN_OPTIONS=suppressions=" PELLORA_DESKTOP_LEAKS);
    options.runAs = Identity {kNobody, kNogroup, {}};
    return std::make_unique<DaemonProcess>(options);
}

// Builds the command line setpriv ... env NAME=value ... program arguments. env takes the leading
// words that contain '=' as settings and the first word without one as the program, so the
// settings must come before `program`, and its path must not contain '='.
platform::ProcessResult DesktopSession::run(const std::string& program, std::vector<std::string> arguments,
                                            std::chrono::milliseconds timeLimit) const
{
    // setpriv changes the user; the program gets the session's environment.
    std::vector<std::string> argv = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env"};
    for (const std::string& setting : environment()) {
        argv.push_back(setting);
    }
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::ProcessRunner runner("/usr/bin/setpriv", argv);
    runner.output = platform::ProcessStream::Capture;
    runner.errorOutput = platform::ProcessStream::Capture;
    runner.timeLimit = timeLimit;
    return runner.run();
}

Screen DesktopSession::screenshot(const std::string& pngPath) const
{
    // The same file is overwritten by each call, so two screenshots of one session must not be
    // taken at the same time.
    const std::string dump = folder_ + "/screen.xwd";
    const platform::ProcessResult result = run("/usr/bin/xwd", {"-root", "-silent", "-out", dump});
    if (!result.succeeded()) {
        return {};
    }
    Screen screen = ReadXwd(ReadFile(dump));
    if (!screen.empty() && !pngPath.empty()) {
        QDir().mkpath(QFileInfo(QString::fromStdString(pngPath)).absolutePath());
        // QImage uses the pixel buffer in place without copying it, so `screen` must stay
        // unchanged until the image is saved. The row stride is width * 4 because each pixel is
        // one 32-bit value.
        const QImage image(reinterpret_cast<const uchar*>(screen.pixels.data()), screen.width, screen.height,
                           screen.width * 4, QImage::Format_RGB32);
        image.save(QString::fromStdString(pngPath));
    }
    return screen;
}

// Needs a started X server; the constructor relies on this when it reports a session that failed
// to come up. Helpers with empty logs are left out.
std::string DesktopSession::logs() const
{
    std::string text = "---- Xvfb ----\n" + xserver_->log();
    for (const char* name : {"trayer.log", "dunst.log", "watcher.log", "openbox.log"}) {
        const std::string content = ReadFile(folder_ + "/" + name);
        if (!content.empty()) {
            text += std::string("---- ") + name + " ----\n" + content;
        }
    }
    return text;
}

// Reads the big-endian header fields, skips the colour map and converts each pixel to one 32-bit
// value. Input that is too short or has an unsupported format gives an empty Screen instead of an
// exception.
Screen ReadXwd(const std::string& bytes)
{
    // The fixed part of the header is 100 bytes, which covers the fields read below; the last of
    // them ends at byte 80.
    if (bytes.size() < 100) {
        return {};
    }
    const std::uint32_t headerSize = BigEndian32(bytes, 0);
    const std::uint32_t width = BigEndian32(bytes, 16);
    const std::uint32_t height = BigEndian32(bytes, 20);
    const std::uint32_t byteOrder = BigEndian32(bytes, 28);  // 0: least significant byte first
    const std::uint32_t bitsPerPixel = BigEndian32(bytes, 44);
    const std::uint32_t bytesPerLine = BigEndian32(bytes, 48);
    const std::uint32_t colours = BigEndian32(bytes, 76);
    // The header size includes the window name that follows the fixed part, and each colour entry
    // takes 12 bytes. A 104-byte header with 256 colours puts the pixels at 104 + 3072 = 3176.
    const std::size_t pixels = headerSize + static_cast<std::size_t>(colours) * 12;
    if ((bitsPerPixel != 32 && bitsPerPixel != 24) || width == 0 || height == 0 || width > 10000 || height > 10000 ||
        pixels + static_cast<std::size_t>(bytesPerLine) * height > bytes.size()) {
        return {};
    }
    Screen screen;
    screen.width = static_cast<int>(width);
    screen.height = static_cast<int>(height);
    screen.pixels.resize(static_cast<std::size_t>(width) * height);
    const std::size_t step = bitsPerPixel / 8;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Rows start bytesPerLine apart, which may be more than width * step because of
            // padding: three 24-bit pixels take 9 bytes, but their row may take 12.
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pixels + y * bytesPerLine + x * step);
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < step; ++i) {
                // With least significant byte first, 33 22 11 00 shifts by 0, 8, 16 and 24 into
                // 0x00112233. In the other order the first byte gets the highest shift, so 00 11
                // 22 33 gives the same value.
                value |= static_cast<std::uint32_t>(p[i]) << (byteOrder == 0 ? 8 * i : 8 * (step - 1 - i));
            }
            // Replaces whatever the unused top byte held with 0xff, as Format_RGB32 expects.
            // Comparisons must include it: pure red is 0xffff0000.
            screen.pixels[static_cast<std::size_t>(y) * width + x] = 0xff000000u | (value & 0xffffffu);
        }
    }
    return screen;
}

std::vector<Window> DesktopSession::windows(const std::string& name) const
{
    std::vector<Window> found;
    // The search prints one window id per line; no match leaves the output empty, and so the
    // result.
    const platform::ProcessResult search = run("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", name});
    std::istringstream ids(search.output);
    for (std::string id; std::getline(ids, id);) {
        const platform::ProcessResult geometry = run("/usr/bin/xdotool", {"getwindowgeometry", "--shell", id});
        // The geometry starts at zero, so a window that vanishes between the two commands is still
        // listed, with zeros.
        Window window {id};
        std::istringstream lines(geometry.output);
        for (std::string line; std::getline(lines, line);) {
            const auto equals = line.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            const std::string key = line.substr(0, equals);
            // The --shell output has lines such as "WIDTH=640"; the number is parsed from just
            // after the '='. Keys other than the four below are ignored.
            const int value = std::atoi(line.c_str() + equals + 1);
            if (key == "X") window.x = value;
            if (key == "Y") window.y = value;
            if (key == "WIDTH") window.width = value;
            if (key == "HEIGHT") window.height = value;
        }
        found.push_back(window);
    }
    return found;
}

} // namespace testsupport
