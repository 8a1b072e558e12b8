// The print log of offline prints: one SQLite row per job the daemon printed on its own
// (successful or not), uploaded to the server at start-up and after every spool done,
// and deleted row by row once the server took the upload. Every operation opens the
// database anew and runs on one serial queue, so rows are inserted, read and deleted
// in the order the work was queued and never at the same time.
#pragma once

#include "pellorad/pellorad/HeldJobs/HeldJobRecord.h"

#include <cstdint>
#include <vector>

namespace platform {
class SerialQueue;
}

inline constexpr const char* kPrintLogDatabasePath = "/var/pellora/pellora.db";
// The queue every operation of the print log runs on.
inline constexpr const char* kPrintLogQueueLabel = "vnd.pellora.pellorad.UploadThirdRedundancyQueue";
// One upload carries at most this many rows (the protocol's count is 16 bits); the
// rest go with the next pass.
inline constexpr int kMaxPrintLogRowsPerUpload = 65535;

// The print log's queue, made on first use and kept for the life of the process.
platform::SerialQueue& PrintLogQueue();

// Queues the insertion of one row for an offline print whose result was `jobType`.
void QueueThirdRedundancyPrintLogEntry(ThirdRedundancyPrintContext context, std::int64_t timeBegan,
                                       std::int64_t timeFinished, int jobType);
// Queues one upload pass and logs that it did.
void UploadThirdRedundancyPrintLog();

// The operations themselves, run on the queue (the database, its folder and the tables
// are made when missing).
void AddThirdRedundancyPrintLogEntry(const ThirdRedundancyPrintContext& context, std::int64_t timeBegan,
                                     std::int64_t timeFinished, int jobType);
// Reads every row (up to kMaxPrintLogRowsPerUpload), uploads them and, when the server
// took them, queues their deletes.
void UploadThirdRedundancyPrintLogPass();
// Deletes the rows of one accepted upload in one transaction.
void DeleteThirdRedundancyPrintLogEntries(const std::vector<int>& snos);
