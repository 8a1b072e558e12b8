// A program started on a fresh pseudo-terminal (forkpty), as a user at a terminal would
// run it: the test types bytes, reads what the program writes to the terminal and, after
// it ends, compares the terminal's modes with those it started with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <thread>
#include <vector>

namespace testsupport {

class PtyProcess {
public:
    // Starts argv[0] (a path) on a new terminal in cooked mode (InitialModes(), 80x24),
    // with the test's environment plus `environment` ("NAME=value", replacing). Throws
    // std::runtime_error when it cannot be started.
    explicit PtyProcess(std::vector<std::string> argv, std::vector<std::string> environment = {});
    // Kills the program if it still runs and reaps it.
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    // The modes every terminal of this fixture starts with.
    static termios InitialModes();

    // Types the bytes (all of them).
    void type(std::string_view bytes);

    // Waits until the output after offset `from` holds `text` `count` times.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::size_t count = 1, std::size_t from = 0) const;
    // Everything the program wrote to the terminal so far (with the terminal's echo).
    std::string output() const;
    std::size_t outputSize() const;

    // The exit status (128 + signal when a signal ended it), or none on time-out.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The terminal's current modes.
    termios terminalModes() const;

private:
    void readOutput();

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1; // kept open, so the terminal outlives the program
    int stopPipe_[2] = {-1, -1}; // ends the reader
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string output_;
    std::optional<int> status_;
    std::thread reader_;
    std::thread reaper_;
};

// Whether two terminal mode sets are the same in every flag and control character.
bool SameModes(const termios& a, const termios& b);

} // namespace testsupport
