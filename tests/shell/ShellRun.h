// Runs the built pellorash as a user would from another program: given standard input,
// with standard output and standard error kept apart.
#pragma once

#include "shell/Shell.h"
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/OutputCapture.h"
#include "tests/support/testutil/Spawn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace shelltest {

inline std::string ShellBinaryPath()
{
    return std::string(PELLORA_BINARY_DIR) + "/bin/pellorash";
}

struct ShellRun {
    int status = -1; // exit status; 128 + signal when a signal ended it
    std::string out;
    std::string err;
};

struct ShellOptions {
    std::vector<std::string> environment; // "NAME=value", added to the test's own
    std::optional<testsupport::Identity> runAs;
};

// Runs pellorash with `arguments`, writes `input` to its standard input and closes it,
// and collects both outputs until it ends.
inline ShellRun RunShell(const std::vector<std::string>& arguments, std::string_view input = {},
                         const ShellOptions& options = {})
{
    std::vector<std::string> argv{ShellBinaryPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    // A shell that ends before reading all its input must not end the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = testutil::Spawn(argv, options.environment,
                                      {{STDIN_FILENO, in[0]}, {STDOUT_FILENO, out[1]}, {STDERR_FILENO, err[1]}},
                                      {}, {.closeOthers = true, .cleanSignals = true, .runAs = options.runAs});
    close(in[0]);
    close(out[1]);
    close(err[1]);
    ShellRun run;
    std::size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[3] = {{out[0], static_cast<short>(outOpen ? POLLIN : 0), 0},
                         {err[0], static_cast<short>(errOpen ? POLLIN : 0), 0},
                         {inFd, POLLOUT, 0}};
        if (poll(fds, inFd >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        char buffer[8192];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0)
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
            else
                (i == 0 ? outOpen : errOpen) = false;
        }
        if (inFd >= 0 && fds[2].revents != 0) {
            const ssize_t put = (fds[2].revents & POLLOUT)
                                    ? write(inFd, input.data() + written, input.size() - written)
                                    : -1;
            if (put > 0)
                written += static_cast<std::size_t>(put);
            if (put <= 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0)
        close(inFd);
    close(out[0]);
    close(err[0]);
    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    run.status = testutil::ExitStatusOf(waitStatus);
    return run;
}

inline const std::string& FixturesFolder()
{
    static const std::string folder = std::string(PELLORA_SOURCE_DIR) + "/tests/shell/fixtures";
    return folder;
}

// The model of the printer description in the fixture driver package.
inline constexpr const char* kFixtureDriverModel = "Margins Test Printer";
inline constexpr const char* kFixtureDriverPpd = "/usr/share/ppd/pellora-fixture/margins.ppd";

// Makes the driver package "pellora-fixture-driver" (one printer description, at
// kFixtureDriverPpd) with dpkg-deb in `folder`; its path, or "" after a test failure.
inline std::string BuildFixtureDriverPackage(const std::string& folder)
{
    const std::string tree = folder + "/fixture-driver-tree";
    std::filesystem::create_directories(tree + "/DEBIAN");
    std::filesystem::create_directories(tree + std::filesystem::path(kFixtureDriverPpd).parent_path().string());
    testutil::WriteFile(tree + "/DEBIAN/control", "Package: pellora-fixture-driver\n"
                                                  "Version: 1.0\n"
                                                  "Architecture: all\n"
                                                  "Maintainer: Pellora Tests <tests@pellora.invalid>\n"
                                                  "Description: printer description for the shell's tests\n");
    std::filesystem::copy_file(FixturesFolder() + "/margins.ppd", tree + kFixtureDriverPpd);
    const std::string package = folder + "/fixture-driver.deb";
    const auto built = testsupport::RunProgram({"dpkg-deb", "--root-owner-group", "-b", tree, package});
    EXPECT_EQ(built.status, 0) << built.output;
    return built.status == 0 ? package : "";
}

using testutil::StdoutCapture;

// Runs one command line in this process, as the program runs the words of its command
// line (with the shell's state and proxy of this process).
inline ShellRun RunInProcess(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    ShellRun run;
    testutil::StderrCapture err;
    StdoutCapture out;
    run.status = execute_command(static_cast<int>(words.size()), argv.data()) & 0xff;
    run.out = out.finish();
    run.err = err.finish();
    return run;
}

inline std::size_t Count(const std::string& text, std::string_view part)
{
    std::size_t seen = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++seen;
    return seen;
}

} // namespace shelltest
