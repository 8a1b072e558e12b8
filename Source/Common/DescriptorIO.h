// Reading and writing whole buffers on descriptors, and their modes. Functions return 0
// or an errno value; broken preconditions (null buffers, negative descriptors) abort.
#pragma once

#include <cstddef>

// The current errno when a system call's result is negative, else 0.
int Errno(long result);

// Adds O_NONBLOCK to the descriptor's status flags.
int SetNonBlocking(int fd);

// Reads exactly `length` bytes: 0, 32 (EPIPE) at end of file, or read's errno. EINTR is
// retried. `bytesRead`, when given, receives the count read, also on failure.
int Read(int fd, void* buffer, std::size_t length, std::size_t* bytesRead);

// Writes exactly `length` bytes; same conventions. Sockets never raise SIGPIPE here:
// a closed peer gives 32 (EPIPE).
int Write(int fd, const void* buffer, std::size_t length, std::size_t* bytesWritten);
