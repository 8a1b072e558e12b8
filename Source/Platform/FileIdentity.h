// Work that opens files as another user: a root program that must read only what a
// user could read lets the kernel judge (modes, ACLs, security modules) by taking that
// user's file-system identity on a thread of the work's own.
#pragma once

#include <functional>
#include <sys/types.h>
#include <vector>

namespace platform {

// The identity the kernel checks file access with.
struct FileIdentity {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;  // supplementary groups
};

// Runs `work` on a new thread whose fsuid, fsgid and supplementary groups are
// `identity`'s (set on that thread only), and waits for it. The thread ends with the
// work, so nothing else ever runs with that identity; an exception of the work is
// thrown again here. 0, or an errno value when no thread could be started or it could
// not take the identity (the work is not run then). Any thread; needs CAP_SETUID and
// CAP_SETGID for another user's identity.
int RunWithFileIdentity(const FileIdentity& identity, const std::function<void()>& work);

} // namespace platform
