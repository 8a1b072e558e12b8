// A job's identity in the daemon's key-value store; no other code reads or writes
// these keys. The spool file name maps to the job's ticket ("" for a job the server
// gave no ticket, and for a handed-over job that expired) and the ticket back to the
// spool file name. A job whose print request asked for its queue to be reinstalled
// after spooling also has a flag under the spool file name and ".reinstallAfterSpool",
// written with the ticket so that a restart keeps it; a store without it reads as no
// reinstall. Queue keys (StoreKeys.h) are not a job's identity.
#pragma once

#include "Common/Configuration.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

// The key of a job's reinstall flag.
std::string ReinstallAfterSpoolKey(const std::string& spoolFileName);

// The print request's answer: the ticket under the spool file name, with the reinstall
// flag in the same write when the answer asked for one.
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

// Whether the job's print request asked for a reinstall after spooling; the flag is
// gone afterwards, so the reinstall happens once.
bool TakeReinstallAfterSpool(const std::string& spoolFileName);

// The job's keys going, for a caller that writes more keys in the same write: the
// spool file name's, the reinstall flag if set, and the ticket's only while it still
// names this spool file (a received job may reuse the ticket).
std::vector<KeyValueChange> FinishedJobKeyChanges(const std::string& spoolFileName, const std::string& ticketId);
// The job's keys go in one write, with `alsoWrite` after them (nothing is written when
// both are empty).
void ForgetJobKeys(const std::string& spoolFileName, const std::string& ticketId,
                   std::vector<KeyValueChange> alsoWrite = {});
// A handed-over job removed unreleased: its keys stay, emptied (the ticket's only while
// it names this spool file), so that a late release finds nothing to print.
void EmptyKeysOfRemovedJob(const std::string& ticketId, const std::string& spoolFileName);

// For the recovery at start-up and stop: every text of the store, read once, and its
// corrections written in one write.
std::map<std::string, std::string> StoredJobKeys();
void RewriteJobKeys(const std::vector<KeyValueChange>& changes);
