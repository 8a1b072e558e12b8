// The socket keeper: a small process forked at daemon start that holds a copy of each
// printer socket between the end of a raw print and its printed mark. A daemon killed
// alone in that stretch would otherwise leave the printer a whole copy without the mark
// (and print the job again after its restart); the keeper, seeing its daemon gone,
// resets every socket whose mark was not made and closes the others in order.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

// Forks the keeper. Call before any thread starts. Returns the keeper's process id, or
// -1 (errno set) when there is none: prints then go on without it.
pid_t StartSocketKeeper();

// Hands a copy of `sock` and the mark's paths to the keeper. Returns the id under which
// the keeper holds it, or 0 when no keeper holds it (none, gone, or slow to answer).
std::uint32_t KeeperHoldSocket(int sock, const std::string& markFrom, const std::string& markTo);

// The keeper closes its copy of a socket held under `id` (0: nothing to do).
void KeeperReleaseSocket(std::uint32_t id);
