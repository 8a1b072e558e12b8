// Binding the daemon's local socket where no other user can have put anything.
#pragma once

// Binds the unix stream socket `fd` to `path` (shorter than 104 bytes) only when the
// parent folder is ours, a real 0755 directory, inside a sticky root-owned folder; the
// parent is created when missing. The socket file is made 0777. Returns 0 or an errno
// value; a negative `fd` or a null `path` aborts.
int SafeBindUnixDomainSocket(int fd, const char* path);
