// A job's identity in the daemon's key-value store; no other code reads or writes
// these keys. The spool file name maps to the job's ticket ("" for a job the server
// gave no ticket) and the ticket back to the spool file name. A job whose print request
// asked for its queue to be reinstalled after spooling also has a flag under the spool
// file name and ".reinstallAfterSpool", written with the ticket so that a restart keeps
// it; a store without it reads as no reinstall. A ticket the server gave to a print
// request of this workstation is marked (StoreKeys.h) until the server took the job's
// spool done, and a ticket whose job printed or was deleted here stays known as
// finished for a while: hand-overs under either are refused. Queue keys (StoreKeys.h)
// are not a job's identity.
#pragma once

#include "Common/Configuration.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The key of a job's reinstall flag.
std::string ReinstallAfterSpoolKey(const std::string& spoolFileName);

// The print request's answer: the ticket under the spool file name and the ticket's
// mark of a local print request, with the reinstall flag in the same write when the
// answer asked for one.
void RememberTicketOfSpoolFile(const std::string& spoolFileName, const std::string& ticketId,
                               bool reinstallAfterSpool);
// Spool done: the ticket names the spool file.
void RememberSpoolFileOfTicket(const std::string& ticketId, const std::string& spoolFileName);
// Spool done of a job without a ticket: its name is kept, with no ticket, so that a
// restart holds it again.
void KeepSpoolFileWithoutTicket(const std::string& spoolFileName);
// A job received from another workstation: both keys, the spool file name's first.
void RememberReceivedJob(const std::string& ticketId, const std::string& spoolFileName);

// The ticket kept under a spool file name; "" when none.
std::string TicketOfSpoolFile(const std::string& spoolFileName);
// The same, none when the key is absent (an empty ticket is a value).
std::optional<std::string> FindTicketOfSpoolFile(const std::string& spoolFileName);
// The spool file the ticket names; "" when none.
std::string SpoolFileOfTicket(const std::string& ticketId);

// Whether the server gave the ticket to a print request of this workstation and has
// not taken the job's spool done yet.
bool IsLocalTicketAwaitingSpoolDone(const std::string& ticketId);
// The server took the job's spool done: the ticket's mark of a local print request goes.
void NoteSpoolDoneTaken(const std::string& ticketId);

// Whether the ticket's job printed or was deleted here at most `expiry` before `now`
// (seconds since 1970).
bool IsRecentlyFinishedTicket(const std::string& ticketId, std::int64_t now, std::chrono::seconds expiry);
// Forgets the finished tickets older than `expiry` at `now`; returns how many.
std::size_t DropFinishedTicketsOlderThan(std::int64_t now, std::chrono::seconds expiry);

// Whether the job's print request asked for a reinstall after spooling; the flag is
// gone afterwards, so the reinstall happens once.
bool TakeReinstallAfterSpool(const std::string& spoolFileName);

// What a job's end leaves of its ticket: printed or deleted here, the ticket stays known
// as finished; handed on to another workstation or expired unreleased, nothing.
enum class TicketAfterJob { Finished, Free };

// The job's keys going, for a caller that writes more keys in the same write: the
// spool file name's, the reinstall flag if set, and the ticket's (and its mark of a
// local print request) only while it still names this spool file (a received job may
// reuse the ticket); a finished ticket's time is written.
std::vector<KeyValueChange> FinishedJobKeyChanges(const std::string& spoolFileName, const std::string& ticketId,
                                                  TicketAfterJob after = TicketAfterJob::Finished);
// The job's keys go in one write, with `alsoWrite` after them (nothing is written when
// both are empty).
void ForgetJobKeys(const std::string& spoolFileName, const std::string& ticketId,
                   std::vector<KeyValueChange> alsoWrite = {}, TicketAfterJob after = TicketAfterJob::Finished);

// The key of the ticket's mark of a local print request.
std::string LocalTicketKey(const std::string& ticketId);

// For the recovery at start-up and stop: every text of the store, read once, and its
// corrections written in one write.
std::map<std::string, std::string> StoredJobKeys();
void RewriteJobKeys(const std::vector<KeyValueChange>& changes);
