// Files that a local client names for the daemon to read, send or upload: the daemon
// runs as root, so it reads such a file only when the client could read it itself.
#pragma once

#include <string>

#include "Platform/FileIdentity.h"
#include "Platform/UniqueFd.h"

struct PeerCredentials;

// Who a file is opened as: a user, its primary group and every group it acts with.
using FileReader = platform::FileIdentity;

// The reader a local client is: its uid, gid and PeerGroups.
FileReader FileReaderOf(const PeerCredentials& peer);

// Opens `path` read-only as `reader`: on a thread with the reader's file-system
// identity, so the kernel decides every step (modes, ACLs, security modules). The path
// is walked one component at a time from folder descriptors already passed, so a path
// changed meanwhile cannot lead elsewhere: links on the way are followed as the kernel
// would follow them for the reader, the last component must not be a symbolic link and
// must be a regular file (checked again on the open descriptor), and nothing of /proc,
// /sys and the like (the kernel's and the daemon's own state) is opened. An empty
// descriptor (errno set: EACCES when the reader may not, else why it failed) otherwise.
platform::UniqueFd OpenFileForReader(const std::string& path, const FileReader& reader);

// A path that opens the file of `fd` again (for readers that take a path), whatever
// has since happened to the name the client gave.
std::string PathOfDescriptor(int fd);
