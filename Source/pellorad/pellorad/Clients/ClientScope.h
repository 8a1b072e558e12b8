// Which clients a session look-up or a push reaches, and the uid each client keeps to.
// Main run loop thread only; ClientPushes.h offers the look-ups and pushes to every
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "Common/pqcl.h"

struct ClientState;

// Whose clients a look-up made for one client's request may find.
struct ClientLookupScope {
    std::optional<uid_t> uid;  // none: every user's (a root request)
    std::optional<pid_t> pid;  // the asking process's own clients only
};

// The scope of a look-up about `session` for `client`'s request: its own uid (none for
// root when `rootSeesAll`), and for kNoSessionId, which does not tell sessions apart,
// its own process as well.
ClientLookupScope RequestLookupScope(const ClientState* client, uint32_t session, bool rootSeesAll);
// Whether `client` lies within `scope`.
bool InLookupScope(const ClientState* client, const ClientLookupScope& scope);

// The non-listening client of the session within `scope`, or none; logs each further
// match.
ClientState* GetCurrentState(uint32_t sessionID, const ClientLookupScope& scope);

// The user whose session `session` is: the one non-root user holding a server token in
// it, else the one non-root user with clients in it; root when only root's clients are
// there (root tools in a user's desktop session do not make it theirs). None when
// nobody is there or two users are (each with a token, or neither with one).
std::optional<uid_t> SessionOwner(uint32_t session, const std::vector<ClientState*>& clients);

// Which listening clients a push reaches.
enum class PushSessionRule {
    EqualOrAllWhenZero,  // the session's clients; every listening client for session 0
    EqualOnly,           // the session's clients only
    All,                 // every listening client, whatever the session
};

// A terminal session alone does not tell users apart: without an audit session every
// process reports the same id (kNoSessionId), and a session outlives a change of user.
// Look-ups and pushes for a session therefore never cross from one uid to another.

// The uid that look-ups and pushes made for `client` keep to: its own, unless it runs
// as root (none: every uid).
std::optional<uid_t> ClientUidScope(const ClientState* client);

// Whether `client` connected for `username` and may speak for it: a root peer for any
// user, any other peer only for the account it runs as (the name's uid in the user
// database).
bool ClientSpeaksForUser(const ClientState* client, const std::wstring& username);

// The listening clients a push for `session` reaches under `rule`, except `skip`, kept
// to `uid` when given. A push for one session (not a broadcast) without a uid reaches
// the listeners of the session's owner (SessionOwner); none, with a level-4 line, when
// the session has no owner. Throws std::bad_alloc.
std::vector<ClientState*> PushTargets(uint32_t session, PushSessionRule rule, const ClientState* skip = nullptr,
                                      std::optional<uid_t> uid = std::nullopt);

// Sends a copy of `packet` to every client of PushTargets; a client whose copy cannot
// be queued is destroyed (after `onFailure`, when given, has been told). Returns the
// number of clients that took a copy, or none when the snapshot could not be made.
std::optional<std::size_t> PushToListeningClients(const PacketHeader* packet, uint32_t session, PushSessionRule rule,
                                                  const ClientState* skip = nullptr,
                                                  void (*onFailure)(ClientState*) = nullptr,
                                                  std::optional<uid_t> uid = std::nullopt);
