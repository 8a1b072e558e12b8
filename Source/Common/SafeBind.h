// Binding the daemon's local socket where no other user can have put anything.
#pragma once

// Binds the unix stream socket `fd` to `path` (shorter than 104 bytes) only when the
// parent folder is ours, a real 0755 directory, inside a sticky root-owned folder; the
// parent is created when missing. The socket file is made 0777. Returns 0 or an errno
// value; a negative `fd` or a null `path` aborts.
int SafeBindUnixDomainSocket(int fd, const char* path);

// Puts a folder of ours, exactly 0755, at the folder of the socket `path` when the name is
// missing or holds another user's entry (which is moved aside, with a level-3 line).
// Ours is made first under a private name and swapped in, so a user who keeps making
// the folder cannot win the race. Only inside a sticky root-owned folder; whatever is
// left is for SafeBindUnixDomainSocket to check. A null `path` aborts.
void ClaimSocketFolder(const char* path);

// Whether `path` is a socket of ours in a folder that SafeBindUnixDomainSocket would bind
// in (ours, a real 0755 directory, inside a sticky root-owned folder): a socket bound
// there by another (systemd) may be served. Nothing is created or logged.
bool IsSafeBoundSocket(const char* path);
