// The local user behind a loopback TCP connection: the owner of the peer's own socket,
// as the kernel's socket diagnostics tell it (what `ss -e` shows).
#pragma once

#include <cstdint>
#include <optional>

// `fd`: an accepted TCP socket whose peer is on this machine. None when the kernel does
// not know the peer's socket (it is gone, or not local).
std::optional<std::uint32_t> LoopbackPeerUid(int fd);
