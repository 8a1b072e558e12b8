#include "pellorad/pellorad/Clients/PeerCredentials.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <utility>

#include "Common/LocalPackets.h"
#include "Common/PacketText.h"
#include "Common/SystemInfo.h"
#include "Common/Utf8.h"

namespace {

std::vector<gid_t> ReadPeerGroups(int fd)
{
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE)
            break;
        groups.resize(length / sizeof(gid_t) + 1);
    }
    return {};
}

uint32_t ReadProcessSessionID(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/sessionid");
    if (!file)
        return kNoSessionId;
    std::ostringstream text;
    text << file.rdbuf();
    return ParseSessionId(text.str()).value_or(kNoSessionId);
}

std::optional<gid_t> GroupID(const char* name)
{
    std::vector<char> buffer(4096);
    group entry {};
    group* found = nullptr;
    while (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr)
        return std::nullopt;
    return found->gr_gid;
}

// A user of the user database, found by `lookup` (getpwnam_r or getpwuid_r) for `key`.
struct UserEntry {
    uid_t uid;
    std::string name;
};

template <typename Key, typename Lookup>
std::optional<UserEntry> FindUser(Key key, Lookup lookup)
{
    std::vector<char> buffer(4096);
    passwd entry {};
    passwd* found = nullptr;
    while (lookup(key, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr)
        return std::nullopt;
    return UserEntry{found->pw_uid, found->pw_name};
}

std::optional<uid_t> UserID(const char* name)
{
    const std::optional<UserEntry> user = FindUser(name, getpwnam_r);
    return user ? std::optional<uid_t>(user->uid) : std::nullopt;
}

std::optional<std::string> UserName(uid_t uid)
{
    std::optional<UserEntry> user = FindUser(uid, getpwuid_r);
    return user ? std::optional<std::string>(std::move(user->name)) : std::nullopt;
}

// The user a connect request names, when the packet is long enough to carry it.
std::optional<std::string> RequestedUser(const PacketHeader* packet, std::size_t size)
{
    if (packet->fType != kPacketTypeConnect || size < sizeof(PacketConnect))
        return std::nullopt;
    PacketConnect request;
    std::memcpy(&request, packet, sizeof request);
    // A name that is no text names nobody.
    return WideToUtf8(PacketWideTextValue(request.fUsername)).value_or(std::string());
}

// The user's groups as a fresh login would get them (the group database).
std::vector<gid_t> UserDatabaseGroups(uid_t uid, gid_t primary)
{
    const std::optional<std::string> name = UserName(uid);
    if (!name)
        return {};
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(name->c_str(), primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        groups.resize(static_cast<std::size_t>(count) + 1);
    }
    return {};
}

// Where the server is decides where every user's jobs and passwords go.
bool IsRootOnlyType(uint32_t type)
{
    return type == kPacketTypeWriteConfiguration;
}

bool IsPrivilegedType(uint32_t type)
{
    switch (type) {
    case kPacketTypeUploadDriver:
    case kPacketTypeUploadDriverList:
    case kPacketTypeUploadConfiguration:
    case kPacketTypeDebugInstall:
    case kPacketTypeDebugPrint:
        return true;
    default:
        return false;
    }
}

bool IsPrintSystemType(uint32_t type)
{
    return type == kPacketTypePrintRequest || type == kPacketTypePrintSpoolDone;
}

// The session a listen or connect request names, when the packet is long enough to
// carry it.
std::optional<uint32_t> RequestedSession(const PacketHeader* packet, std::size_t size)
{
    std::size_t offset = 0;
    if (packet->fType == kPacketTypeListen)
        offset = offsetof(PacketListen, fSessionID);
    else if (packet->fType == kPacketTypeConnect)
        offset = offsetof(PacketConnect, fSessionID);
    else
        return std::nullopt;
    if (size < offset + sizeof(uint32_t))
        return std::nullopt;
    uint32_t session = 0;
    std::memcpy(&session, reinterpret_cast<const unsigned char*>(packet) + offset, sizeof session);
    return session;
}

} // namespace

std::optional<PeerCredentials> ReadPeerCredentials(int fd)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    PeerCredentials peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    peer.groups = ReadPeerGroups(fd);
    peer.sessionID = credentials.pid > 0 ? ReadProcessSessionID(credentials.pid) : kNoSessionId;
    return peer;
}

bool PeerIsRootOrInGroup(const PeerCredentials& peer, const char* groupName)
{
    if (peer.uid == 0)
        return true;
    const std::optional<gid_t> wanted = GroupID(groupName);
    if (!wanted)
        return false;
    const std::vector<gid_t> groups = PeerGroups(peer);
    return std::find(groups.begin(), groups.end(), *wanted) != groups.end();
}

std::vector<gid_t> PeerGroups(const PeerCredentials& peer)
{
    std::vector<gid_t> groups = peer.groups;
    groups.push_back(peer.gid);
    for (const gid_t group : UserDatabaseGroups(peer.uid, peer.gid))
        groups.push_back(group);
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

bool PeerIsRootOrUser(const PeerCredentials& peer, const char* userName)
{
    if (peer.uid == 0)
        return true;
    const std::optional<uid_t> wanted = UserID(userName);
    return wanted && peer.uid == *wanted;
}

bool PeerMayNameUser(const PeerCredentials& peer, const std::string& userName)
{
    if (peer.uid == 0)
        return true;
    if (userName.empty())
        return false;
    if (UserName(peer.uid) == userName)
        return true;
    const std::optional<uid_t> named = UserID(userName.c_str());
    return named && *named == peer.uid;
}

PeerDecision CheckPeerMayUse(const PeerCredentials& peer, const PacketHeader* packet, std::size_t size)
{
    const uint32_t type = packet->fType;
    if (IsRootOnlyType(type))
        return peer.uid == 0 ? PeerDecision::Allowed : PeerDecision::NotRoot;
    if (IsPrivilegedType(type))
        return PeerIsRootOrInGroup(peer, kAdminGroupName) ? PeerDecision::Allowed : PeerDecision::NotPrivileged;
    if (IsPrintSystemType(type))
        return PeerIsRootOrUser(peer, kPrintSystemUserName) ? PeerDecision::Allowed : PeerDecision::NotPrintSystem;
    if (peer.uid != 0) {
        const std::optional<uint32_t> session = RequestedSession(packet, size);
        if (session && *session != peer.sessionID)
            return PeerDecision::ForeignSession;
        const std::optional<std::string> user = RequestedUser(packet, size);
        if (user && !PeerMayNameUser(peer, *user))
            return PeerDecision::ForeignUser;
    }
    return PeerDecision::Allowed;
}
