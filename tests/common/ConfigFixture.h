// Helpers for the configuration and system-information tests: capturing what Log()
// copies to standard error, private folders, child processes.
#pragma once

#include "Common/Log.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/Spawn.h"
#include "tests/support/testutil/StderrCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace configtest {

// The log opened once, before anything captures what it copies to fd 2.
struct TestLogOpened {
    TestLogOpened()
    {
        static const bool logOpen = [] {
            InitializeLog("pellora-test", LOG_DEBUG);
            return true;
        }();
        (void)logOpen;
    }
};

// Everything written to fd 2 while the object lives (Log() copies each line there).
class StderrCapture : private TestLogOpened, public testutil::StderrCapture {
public:
    // Stops capturing and gives what was written.
    std::string Text() { return finish(); }
};

inline int Count(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

inline int LineCount(const std::string& text)
{
    return Count(text, "\n");
}

// A fresh private folder, removed with everything in it.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellora-test.XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        path_ = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << file;
}

using testutil::ReadFile;

// An XML property list whose root dictionary holds `body`.
inline std::string PlistText(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
        + body + "</dict>\n</plist>\n";
}

// Runs `body` in a forked child and gives its exit status (-1 when it did not exit).
// The child never returns into the test framework.
inline int RunInChild(const std::function<int()>& body)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program with an argument vector and waits for it; its exit status, or -1.
inline int RunProgram(const std::vector<std::string>& argv)
{
    return testutil::RunToExit(argv);
}

} // namespace configtest
