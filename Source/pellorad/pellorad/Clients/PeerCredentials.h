// Who is behind a local socket connection, and what that peer may ask of the daemon.
// The socket file is open to every local user; these checks decide per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Common/pqcl.h"

// The peer as the kernel saw it when it connected.
struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;  // the process's supplementary groups
    // Terminal (audit) session of the peer process; kNoSessionId when it has none or
    // it cannot be read, as the client itself would report it.
    uint32_t sessionID = 0xFFFFFFFFu;
};

// Reads SO_PEERCRED, SO_PEERGROUPS and the peer's terminal session (ReadPeerSessionID,
// taken as accepted now) of a connected unix socket; none when the kernel gives no
// credentials.
std::optional<PeerCredentials> ReadPeerCredentials(int fd);

// The boot clock (CLOCK_BOOTTIME), on which process start times are counted.
std::chrono::nanoseconds BootClockNow();

// /proc/<pid>/sessionid of the peer, only when that process runs as `uid` (effective)
// and began no later than `acceptedAt` (BootClockNow when the connection was taken);
// otherwise, or when it cannot be read, kNoSessionId.
uint32_t ReadPeerSessionID(pid_t pid, uid_t uid, std::chrono::nanoseconds acceptedAt);

// Whether the peer runs as root or belongs to the named group: as its primary group,
// one of its process's supplementary groups, or through the group database.
bool PeerIsRootOrInGroup(const PeerCredentials& peer, const char* groupName);
// Every group the peer acts with: its primary group, its process's supplementary
// groups and those the group database gives its user (a fresh login would have them).
std::vector<gid_t> PeerGroups(const PeerCredentials& peer);
// Whether the peer runs as root or as the named user.
bool PeerIsRootOrUser(const PeerCredentials& peer, const char* userName);
// Whether the peer may speak for `userName` (UTF-8): root for anyone, any other peer
// only for a name of its own account: the name the user database (with the directory
// behind it) gives its uid, or a name it resolves to that uid (a directory user's
// "DOMAIN\user" form among them).
bool PeerMayNameUser(const PeerCredentials& peer, const std::string& userName);
// Whether the peer may name `domain` (UTF-8) as its directory domain: root any, any
// other peer none (empty, or the workstation's MAC address that the tray sends in its
// place) or the one its account has (DirectoryDomainOfUser of the name the user
// database gives its uid, compared without case).
bool PeerMayNameDomain(const PeerCredentials& peer, const std::string& domain);

// The group allowed to make root read, send or install files, and the user the print
// system runs the backend as.
inline constexpr char kAdminGroupName[] = "lpadmin";
inline constexpr char kPrintSystemUserName[] = "lp";

enum class PeerDecision {
    Allowed,
    NotRoot,          // needs root
    NotPrivileged,    // needs root or the admin group
    NotPrintSystem,   // needs root or the print-system user
    ForeignSession,   // a non-root peer named a terminal session other than its own
    ForeignUser,      // a non-root peer's connect named a user other than itself
    ForeignDomain,    // a non-root peer's connect named a domain other than its account's
};

// The check that runs before a request is dispatched. `packet` holds `size` bytes
// (the whole request). Type 8 needs root; 10, 11, 12, 30 and 31 root or the admin group,
// 20 and 21 root or the print-system user; listen (0) and connect (9) from a non-root
// peer must name the peer's own terminal session, and connect its own user
// (PeerMayNameUser) and domain (PeerMayNameDomain). A packet too short to carry its session or user field is left to
// its handler's size check.
PeerDecision CheckPeerMayUse(const PeerCredentials& peer, const PacketHeader* packet, std::size_t size);
