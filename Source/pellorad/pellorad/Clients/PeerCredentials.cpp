#include "pellorad/pellorad/Clients/PeerCredentials.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <utility>

#include "Common/DirectoryDomain.h"
#include "Common/LocalPackets.h"
#include "Common/PacketText.h"
#include "Common/SystemInfo.h"
#include "Common/Utf8.h"
#include "Platform/FdIo.h"
#include "Platform/UniqueFd.h"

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

// A small file of the process folder `dir`; none when it cannot be read.
std::optional<std::string> ReadProcessFile(int dir, const char* name)
{
    const platform::UniqueFd fd(openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return platform::ReadAll(fd.get(), 65536);
}

// The effective uid of a process's "status" text.
std::optional<uid_t> EffectiveUid(const std::string& status)
{
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0;
        unsigned long effective = 0;
        if (fields >> real >> effective)
            return static_cast<uid_t>(effective);
        return std::nullopt;
    }
    return std::nullopt;
}

// The start of a process in clock ticks after boot (field 22 of its "stat" text; the
// command name before it may hold spaces and parentheses).
std::optional<unsigned long long> StartTicks(const std::string& stat)
{
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int index = 3; index < 22; ++index) {
        if (!(fields >> field))
            return std::nullopt;
    }
    unsigned long long ticks = 0;
    if (!(fields >> ticks))
        return std::nullopt;
    return ticks;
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

// The domain a connect request names, when the packet is long enough to carry it.
std::optional<std::wstring> RequestedDomain(const PacketHeader* packet, std::size_t size)
{
    if (packet->fType != kPacketTypeConnect || size < sizeof(PacketConnect))
        return std::nullopt;
    PacketConnect request;
    std::memcpy(&request, packet, sizeof request);
    return PacketWideTextValue(request.fDomain);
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

std::chrono::nanoseconds BootClockNow()
{
    timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

uint32_t ReadPeerSessionID(pid_t pid, uid_t uid, std::chrono::nanoseconds acceptedAt)
{
    if (pid <= 0)
        return kNoSessionId;
    // Every file is read through one open of the folder: a process that takes the pid
    // meanwhile is not read in place of the one opened.
    const platform::UniqueFd dir(open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return kNoSessionId;
    const std::optional<std::string> status = ReadProcessFile(dir.get(), "status");
    const std::optional<std::string> stat = ReadProcessFile(dir.get(), "stat");
    if (!status || !stat || EffectiveUid(*status) != uid)
        return kNoSessionId;
    const std::optional<unsigned long long> started = StartTicks(*stat);
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (!started || ticksPerSecond <= 0)
        return kNoSessionId;
    // A process that began after the connection was taken is not the peer (the peer
    // left and its pid was given again).
    const auto acceptedTicks = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(acceptedAt).count() / (1000000000LL / ticksPerSecond));
    if (*started > acceptedTicks)
        return kNoSessionId;
    const std::optional<std::string> session = ReadProcessFile(dir.get(), "sessionid");
    return session ? ParseSessionId(*session).value_or(kNoSessionId) : kNoSessionId;
}

std::optional<PeerCredentials> ReadPeerCredentials(int fd)
{
    const std::chrono::nanoseconds acceptedAt = BootClockNow();
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    PeerCredentials peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    peer.groups = ReadPeerGroups(fd);
    peer.sessionID = ReadPeerSessionID(credentials.pid, credentials.uid, acceptedAt);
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

bool PeerMayNameDomain(const PeerCredentials& peer, const std::string& domain)
{
    if (peer.uid == 0 || domain.empty())
        return true;
    // The tray names the workstation's hardware address when the account has no domain.
    if (domain == MacAddress())
        return true;
    const std::optional<std::string> account = UserName(peer.uid);
    if (!account)
        return false;
    const std::optional<std::string> own = DirectoryDomainOfUser(*account);
    return own && SameDomain(*own, domain);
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
        if (const std::optional<std::wstring> domain = RequestedDomain(packet, size)) {
            // A domain that is no text is none of the account's.
            const std::optional<std::string> text = WideToUtf8(*domain);
            if (!text || !PeerMayNameDomain(peer, *text))
                return PeerDecision::ForeignDomain;
        }
    }
    return PeerDecision::Allowed;
}
