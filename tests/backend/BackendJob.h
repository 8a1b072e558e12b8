// Helpers of the backend tests: running the built backend with chosen arguments,
// environment and input, and looking at the spool folder.
#pragma once

#include "Platform/FdIo.h"
#include "Platform/UniqueFd.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/Programs.h"
#include "tests/support/testutil/Spawn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace backendtest {

using testutil::kBackendProgram;
inline const std::string kSpool = "/var/spool/pellora";

using testutil::ReadFile;
using testutil::WriteFile;

// Names in the spool folder, hidden ones included.
inline std::vector<std::string> SpoolEntries()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(kSpool))
        names.push_back(entry.path().filename());
    return names;
}

using testutil::IsSpoolName;

// Job bytes as a stream: every byte value, in an order that shows shifts and cuts. The
// same seed gives the same stream, so a big job can be checked without holding it.
class JobStream {
public:
    explicit JobStream(std::uint32_t seed = 0x12345678) : x_(seed) {}
    std::string next(std::size_t size)
    {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            x_ = x_ * 1664525u + 1013904223u;
            bytes[i] = static_cast<char>(x_ >> 24);
        }
        return bytes;
    }

private:
    std::uint32_t x_;
};

inline std::string JobBytes(std::size_t size)
{
    return JobStream().next(size);
}

// The built backend as a child process; standard input is a pipe the test writes.
class BackendProcess {
public:
    BackendProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
    {
        // A backend that stops reading must not end the test with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        char outputName[] = "/var/tmp/pelloracbe-output-XXXXXX";
        output_.reset(mkstemp(outputName));
        unlink(outputName);

        try {
            pid_ = testutil::Spawn(argv, extraEnv, {{0, input[0]}, {1, output_.get()}, {2, output_.get()}},
                                   kBackendProgram);
        } catch (const std::runtime_error& e) {
            close(input[0]);
            close(input[1]);
            throw std::runtime_error(std::string("cannot start the backend: ") + e.what());
        }
        close(input[0]);
        input_.reset(input[1]);
    }

    ~BackendProcess()
    {
        closeInput();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // False when the backend stopped reading.
    bool write(const std::string& bytes)
    {
        return platform::WriteAll(input_.get(), bytes.data(), bytes.size()) == 0;
    }

    void closeInput() { input_.reset(); }

    void signal(int number) { kill(pid_, number); }

    // The exit status, 128 + signal when a signal ended it.
    int wait()
    {
        closeInput();
        int status = 0;
        rusage usage {};
        while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        maxRssKb_ = usage.ru_maxrss;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string output() const
    {
        std::string text;
        char buffer[4096];
        off_t offset = 0;
        ssize_t n;
        while ((n = pread(output_.get(), buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return text;
    }

    long maxRssKb() const { return maxRssKb_; }

private:
    pid_t pid_ = -1;
    platform::UniqueFd input_;
    platform::UniqueFd output_;
    long maxRssKb_ = 0;
};

// Runs the backend to its end with `input` on standard input.
struct Finished {
    int status;
    std::string output;
    long maxRssKb;
};

inline Finished RunBackend(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                           const std::string& input = {})
{
    BackendProcess backend(argv, extraEnv);
    backend.write(input);
    const int status = backend.wait();
    return {status, backend.output(), backend.maxRssKb()};
}

} // namespace backendtest
