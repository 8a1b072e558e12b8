// Collects what the process writes to descriptor 2 (the log's copy of every message)
// while the object is alive.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace testutil {

class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        file_ = memfd_create("stderr-capture", MFD_CLOEXEC);
        saved_ = dup(STDERR_FILENO);
        if (file_ < 0 || saved_ < 0 || dup2(file_, STDERR_FILENO) < 0)
            throw std::runtime_error("cannot capture standard error");
    }

    ~StderrCapture()
    {
        restore();
        if (file_ >= 0)
            close(file_);
    }

    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Stops capturing and returns everything written meanwhile.
    std::string finish()
    {
        restore();
        std::string text;
        char buffer[4096];
        ssize_t n;
        off_t offset = 0;
        while ((n = pread(file_, buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return text;
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    int file_ = -1;
    int saved_ = -1;
};

} // namespace testutil
