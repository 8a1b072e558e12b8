// Collects what the process writes to one of its standard descriptors (standard error
// carries the log's copy of every message) while the object is alive.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace testutil {

class OutputCapture {
public:
    OutputCapture(std::FILE* stream, int descriptor) : stream_(stream), descriptor_(descriptor)
    {
        std::fflush(stream_);
        file_ = memfd_create("output-capture", MFD_CLOEXEC);
        saved_ = dup(descriptor_);
        if (file_ < 0 || saved_ < 0 || dup2(file_, descriptor_) < 0)
            throw std::runtime_error("cannot capture descriptor " + std::to_string(descriptor_));
    }

    ~OutputCapture()
    {
        restore();
        if (file_ >= 0)
            close(file_);
    }

    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Stops capturing and returns everything written meanwhile.
    std::string finish()
    {
        restore();
        std::string text;
        char buffer[4096];
        ssize_t n;
        for (off_t offset = 0; (n = pread(file_, buffer, sizeof buffer, offset)) > 0; offset += n)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stream_);
            dup2(saved_, descriptor_);
            close(saved_);
            saved_ = -1;
        }
    }

    std::FILE* stream_;
    int descriptor_;
    int file_ = -1;
    int saved_ = -1;
};

class StderrCapture : public OutputCapture {
public:
    StderrCapture() : OutputCapture(stderr, STDERR_FILENO) {}
};

class StdoutCapture : public OutputCapture {
public:
    StdoutCapture() : OutputCapture(stdout, STDOUT_FILENO) {}
};

} // namespace testutil
