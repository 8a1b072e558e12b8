// What keeps a held job across a restart of the daemon, and what goes once the job is
// finished. The store's keys tell the job's identity (JobIdentity.h); beside them each
// held job's print data (printer, user, document, ...) is kept in a small file of its
// own, so that a job held again after a restart can still print offline.
#pragma once

#include "pellorad/pellorad/HeldJobs/HeldJobRecord.h"
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// The folder of the held jobs' print data (one property list per spool file name).
inline constexpr const char* kHeldJobRecordFolder = "/var/pellora/held";

// Keeps the job's print data (replacing what was kept for that spool file name).
void SaveHeldJobRecord(const ThirdRedundancyPrintContext& job);
// The kept print data of a spool file name, none when nothing (readable) is kept.
std::optional<ThirdRedundancyPrintContext> LoadHeldJobRecord(const std::string& spoolFileName);

// Before a print the server ordered: makes sure the job's kept print data name its
// ticket (kept from the order's own data when nothing is kept yet), so that a crash
// after the printed mark still reports the job when the store lost its keys.
void KeepTicketOfOrderedJob(ThirdRedundancyPrintContext order);

// The job is finished (printed, deleted by the server, handed over): its keys go from
// the store in one write (ForgetJobKeys) and its print data is dropped. Later orders
// for the ticket find nothing and are answered as for a finished job.
void ForgetFinishedJob(const std::string& spoolFileName, const std::string& ticketId,
                       TicketAfterJob after = TicketAfterJob::Finished);
// The print data alone, for a caller that writes the keys with more of its own.
void DropHeldJobRecord(const std::string& spoolFileName);

// Drops, each with a log line, the keys of jobs whose spool file is gone (neither the
// file nor the backend's "." file being written is there): a spool file name's key, the
// ticket that names it, their print data; also a mark of a local print request whose
// ticket no spool file name names. Their tickets count as lost (a release then answers
// "not found"). At start-up and at a clean stop. Returns the number of keys.
std::size_t DropKeysOfMissingSpoolFiles();
// Whether the ticket's job was found without its file (since this process started).
bool IsTicketOfLostJob(const std::string& ticketId);

// At start-up, the part of RecoverHeldJobs (HeldJobs.h) below the set of held jobs:
// removes the files of hand-overs a crash cut short and those of backends that ended
// before their job was whole, drops the keys of missing files, finishes the jobs that
// printed before the restart, writes lost keys again and gives every job to hold again
// to `holdAgain` (with its hold in seconds). A job whose spool done the server has not
// taken (a kill cut it off) is reported to the server first, on the global queue, and
// given afterwards: for `holdSeconds` when the server took it, else offline at once, as
// spool done does.
// Returns the number of jobs given.
using HoldJobAgain = std::function<void(ThirdRedundancyPrintContext job, double delaySeconds)>;
std::size_t RecoverHeldJobRecords(double holdSeconds, const HoldJobAgain& holdAgain);
