// A job announced to pellorad as the backend does it: print request, then spool done,
// on one client connection. The daemon holds the job before it answers the spool done.
#pragma once

#include <cstdint>
#include <string>

struct ConnectionState;

namespace bench {

// "Pellora-<pid>-0000-4000-8000-<number>": a spool file name of this process's job.
std::string BenchSpoolName(int number);

// Announces job `number` (spool file BenchSpoolName(number), queue kQueueId, user
// "alice", `jobSize` bytes); throws BenchError when a request is refused or fails.
void AnnounceJob(ConnectionState* connection, int number, std::uint32_t jobSize);

} // namespace bench
