// Files that a local client names for the daemon to read, send or upload: the daemon
// runs as root, so it reads such a file only when the client could read it itself.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "Platform/UniqueFd.h"

struct PeerCredentials;

// Who a file is checked for: a user and every group it acts with.
struct FileReader {
    uid_t uid = static_cast<uid_t>(-1);
    std::vector<gid_t> groups;
};

// The reader a local client is: its uid and PeerGroups.
FileReader FileReaderOf(const PeerCredentials& peer);

// Whether the mode, owner and group in `status` grant `reader` the access `want`
// (R_OK, W_OK or X_OK, one of them): the owner's bits for the owner, else the group's
// bits when the file's group is one of the reader's, else the bits for others. Root is
// always granted.
bool ModeGrants(const struct stat& status, const FileReader& reader, int want);

// Opens `path` read-only for `reader`, walking it one component at a time from folder
// descriptors already checked, so a path changed meanwhile cannot lead elsewhere: every
// folder on the way must let the reader search it, links on the way are followed as
// the kernel would follow them for the reader, the last component must not be a
// symbolic link and must be a regular file whose mode lets the reader read it (checked
// on the open descriptor), and nothing of /proc, /sys and the like (the kernel's and
// the daemon's own state) is opened. An empty descriptor (errno set: EACCES when the
// reader may not, else why it failed) otherwise.
platform::UniqueFd OpenFileForReader(const std::string& path, const FileReader& reader);

// A path that opens the file of `fd` again (for readers that take a path), whatever
// has since happened to the name the client gave.
std::string PathOfDescriptor(int fd);
