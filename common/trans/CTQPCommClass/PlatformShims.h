// The few platform calls the protocol library is written against, with their
// Linux meanings.
#pragma once

#include <cstdio>
#include <sys/ioctl.h> // FIONBIO

// Paths and modes are narrowed with W2A, then given to fopen/unlink.
FILE* _wfopen(const wchar_t* path, const wchar_t* mode);
int _wunlink(const wchar_t* path);

// Suspends the calling thread for that many milliseconds.
void Sleep(unsigned int milliseconds);

// FIONBIO sets (non-zero *argument) or clears O_NONBLOCK and returns the
// fcntl result; every other command does nothing and returns 0. errno is
// cleared first.
int ioctlsocket(int descriptor, unsigned long command, unsigned long* argument);

// errno when it is EAGAIN, else 0: the code carried by transport status texts.
int WSAGetLastError();
