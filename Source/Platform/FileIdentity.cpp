#include "Platform/FileIdentity.h"

#include <cerrno>
#include <exception>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

#include "Platform/Threads.h"

namespace platform {
namespace {

// Takes the identity on the calling thread only: glibc's setgroups() would change
// every thread of the process, the raw system calls change just this one.
int TakeFileIdentity(const FileIdentity& identity)
{
    if (::syscall(SYS_setgroups, identity.groups.size(), identity.groups.data()) != 0)
        return errno;
    // setfsgid and setfsuid report only the previous value: asking again tells whether
    // the change was made.
    ::syscall(SYS_setfsgid, identity.gid);
    if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != identity.gid)
        return EPERM;
    ::syscall(SYS_setfsuid, identity.uid);
    if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != identity.uid)
        return EPERM;
    return 0;
}

} // namespace

int RunWithFileIdentity(const FileIdentity& identity, const std::function<void()>& work)
{
    int error = 0;
    std::exception_ptr thrown;
    try {
        std::thread thread = StartWorkerThread([&] {
            error = TakeFileIdentity(identity);
            if (error != 0)
                return;
            try {
                work();
            } catch (...) {
                thrown = std::current_exception();
            }
        });
        thread.join();
    } catch (const std::system_error& failure) {
        return failure.code().value() != 0 ? failure.code().value() : EAGAIN;
    }
    if (thrown)
        std::rethrow_exception(thrown);
    return error;
}

} // namespace platform
