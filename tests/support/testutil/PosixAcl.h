// POSIX access ACLs set straight through their extended attribute (no acl tools
// needed): the kernel's own record of "system.posix_acl_access".
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <sys/xattr.h>
#include <vector>

namespace testutil {

// One entry beyond the owner, group and others: a named user or group and its
// permissions (4 read, 2 write, 1 search).
struct AclEntry {
    bool group = false;
    uint32_t id = 0;
    uint16_t perms = 0;
};

// Sets the access ACL of `path`: the owner's, the owning group's and others'
// permissions (as mode bits of one class, 0-7), `named` entries, and a mask granting
// what the named entries and the owning group ask. 0, or errno.
inline int SetAccessAcl(const std::string& path, uint16_t owner, uint16_t owningGroup, uint16_t other,
                        const std::vector<AclEntry>& named)
{
    // The kernel's layout: a version, then entries of tag, permissions and id, sorted
    // by tag and then id, all little-endian.
    enum : uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
    constexpr uint32_t kNoId = 0xffffffffu;
    std::string value;
    auto put16 = [&](uint16_t v) { value.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}); };
    auto put32 = [&](uint32_t v) {
        put16(static_cast<uint16_t>(v & 0xffff));
        put16(static_cast<uint16_t>(v >> 16));
    };
    auto entry = [&](uint16_t tag, uint16_t perms, uint32_t id) {
        put16(tag);
        put16(perms);
        put32(id);
    };
    put32(2);
    entry(kUserObj, owner, kNoId);
    uint16_t mask = owningGroup;
    for (const AclEntry& e : named) {
        if (!e.group)
            entry(kUser, e.perms, e.id);
        mask = static_cast<uint16_t>(mask | e.perms);
    }
    entry(kGroupObj, owningGroup, kNoId);
    for (const AclEntry& e : named) {
        if (e.group)
            entry(kGroup, e.perms, e.id);
    }
    if (!named.empty())
        entry(kMask, mask, kNoId);
    entry(kOther, other, kNoId);
    return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0 ? 0 : errno;
}

} // namespace testutil
