// Work done as the unprivileged user: a thread of its own takes uid 65534 (a thread's
// credentials are its own), so what it makes (a socket, a connection) is that user's.
#pragma once

#include "tests/support/testutil/Programs.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace testutil {

// What `make` returns, made as uid 65534; a value-initialised one when the thread could
// not become that user (the test then fails).
template <typename Make>
auto AsNobody(Make make)
{
    decltype(make()) made{};
    std::thread([&] {
        if (syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
            ADD_FAILURE() << "could not become uid " << kNobody;
            return;
        }
        made = make();
    }).join();
    return made;
}

} // namespace testutil
