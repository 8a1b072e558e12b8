// Held print jobs. The words of this room:
//   pending printout   a held job: spooled, waiting for the server's order or its hold to end.
//   third redundancy   the offline print: the daemon prints a held job on its own when
//                      its hold runs out before the server acts (OfflinePrint.h).
//   ticket             the server's id of a job, given in its answer to the print request;
//                      a job the server never answered has none and prints offline.
//   spool file         the job's print data in /var/spool/pellora, named "Pellora-" and
//                      a UUID (SpoolFiles.h); the held-job record (HeldJobRecord.h) and
//                      the store's keys name it.
//   printed mark       the spool file renamed once the printer holds every byte, until
//                      the job's log row or report is done (SpoolFiles.h).
//   release            the server's order to print a held job now (push 3).
//   hand-over          a held job moved to another workstation: given away (push 23) or
//                      received (push 24, HandOverIntake.h).
// The room's files from the bottom up: HeldJobRecord, SpoolFiles, JobIdentity (the only
// reader and writer of a job's keys in the store), JobHistory, PrintLogDatabase,
// HeldJobRecords, OfflinePrint, this interface (HeldJobSet, HeldJobSpooling,
// HeldJobRelease, HeldJobHandOver), HandOverIntake.
//
// After spool done the daemon holds each job until the server orders
// it printed (push 3), hands it over to another workstation (23), deletes it (12) or
// moves its deadline (45). A job whose hold timer runs out first is printed offline
// (OfflinePrint.h) and logged for a later upload (PrintLogDatabase.h).
//
// The set of held jobs is guarded by one mutex. The hold timers of all jobs
// share one timer thread; a due job is printed where the settings say (the daemon: on
// a thread of its own, off the main run loop). A held job prints
// at most once: the timer's print claims the job under the lock before it prints, and
// a print order or hand-over that finds the job being printed offline waits for that
// print and then acts on its outcome.
#pragma once

#include "common/trans/CTQPCommClass/PrintReleaseTypes.h"
#include "pellorad/pellorad/HeldJobs/HeldJobRecord.h"
#include "pellorad/pellorad/Printing/PrinterOutput.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {
class Clock;
class GlobalQueue;
}

// The hold of a job the server knows (spool done reported under a ticket).
inline constexpr double kHeldJobHoldSeconds = 30;

struct HeldJobSettings {
    // Time source of the hold timers (the steady clock when null); it must outlive the
    // held jobs.
    platform::Clock* clock = nullptr;
    // Runs a due offline print. When empty the print is posted to the main run loop
    // (and run on the timer thread when there is no main loop).
    std::function<void(std::function<void()>)> runOfflinePrint;
    // Where prints ordered by the server run (the process-wide global queue when null).
    platform::GlobalQueue* printQueue = nullptr;
    // Connect and stall limits of every print.
    PrinterOutputTimings printTimings;
    // What HeldJobHoldSeconds() tells the spool-done handling.
    double holdSeconds = kHeldJobHoldSeconds;
};

// Makes the set of held jobs and starts the timer thread: 0, or 12 when they cannot be
// made. Making it twice without PendingPrintoutTerminate is a programming error.
int PendingPrintoutsInitialise();
int PendingPrintoutsInitialise(const HeldJobSettings& settings);
// Removes every held job without printing it, stops the timer thread and destroys the
// set. Main thread, at shutdown.
void PendingPrintoutTerminate();

// The hold to give a job that the server knows (seconds).
double HeldJobHoldSeconds();

// Holds a spooled job: its offline print comes `delaySeconds` from now (0: at once)
// unless the server acts first. The job's domain is looked up here (whatever
// `job.domain` holds, on the main run loop) and its texts are cut to their places.
// Main loop or a worker (spool done runs on one), never with the held-job lock held. A
// spool file name that is not one safe file name is refused and logged.
void AddThirdRedundancy(ThirdRedundancyPrintContext job, double delaySeconds);

// ---- the backend's reports (worker threads) ----

// The server let the job spool: its ticket, if the server gave one, is kept under the
// spool file name for the spool-done report, with the reinstall the answer asked for,
// and marked as this workstation's (no hand-over takes it).
void KeepTicketOfSpoolingJob(const std::string& spoolFileName, const std::string& ticketId,
                             bool reinstallAfterSpool);

// A spool-done report as the backend sent it.
struct SpoolDoneReport {
    std::string spoolFileName;
    std::string queueId;
    std::string driverId;
    std::wstring userName;
    std::wstring documentName;
    std::uint32_t jobSize = 0; // bytes
    std::uint16_t pages = 0;
    std::uint16_t paper = 0;
    std::uint16_t duplex = 0;
    std::uint8_t colour = 0;
};

// What spool done leaves to the caller.
struct SpoolDoneOutcome {
    // The job reached the reinstall step (a ticket the server took, or whose report
    // failed) and its print request asked for a reinstall; the job's flag is used up.
    bool reinstallQueue = false;
    std::string printerName; // the queue's, for the log
};

// Spool done: the job's keys, the report to the server, and the hold of the job (none
// for a job the server deleted meanwhile: its file and keys go). A job another
// workstation handed over under the same ticket goes.
SpoolDoneOutcome HeldJobSpoolDone(const SpoolDoneReport& report);

// A job whose spool-done report goes to the server now: until it is held (or
// dropped) an early hand-over order takes it from here. Any thread.
void NoteJobAwaitingHold(const std::string& ticketId, const std::string& spoolFileName, const std::wstring& userName,
                         const std::wstring& documentName);
void DropJobAwaitingHold(const std::string& ticketId);

// Removes the held jobs of that spool file; their timers never fire. A job being
// printed offline is left to finish. Any thread.
void PendingPrintoutDestroy(const std::string& spoolFileName);

// At start-up, before anything else holds jobs: drops the keys of missing files, then
// holds again every file of the spool folder (a ticket: for `holdSeconds`; "": offline
// at once). A file the store does not know is never removed: it is held for
// `holdSeconds` under the ticket its print data or a ticket key still tell, else as a
// job without a ticket, and its keys are written again; so is a ticket key that was
// lost. Print data that were lost are replaced by what the store still tells (the job
// then only prints by the server's order, or is logged as not printed). Returns the
// number of jobs held again.
std::size_t RecoverHeldJobs(double holdSeconds);

// Held jobs in the set (those being printed offline included).
std::size_t PendingPrintoutCount();
// Whether a job of that ticket is held. Any thread.
bool PendingPrintoutHasTicket(const std::string& ticketId);

// ---- the server's orders (push listener thread) ----

// Push 3: prints the job of the order's ticket now on the print queue, with progress
// reports to the configured server, and remembers the order's printer for its queue
// (Ip_, Port_, lprQueueName_ keys). A job already printed offline (or unknown) is
// reported as such (printing commenced, kind 1). An order that finds the job's ordered
// print under way (or taken by another order after a failed offline print) is logged
// and dropped: that print reports. An order for a ticket whose hand-over to this
// workstation is still being received waits for it (30 seconds at most). The order's
// field7 has no effect.
void ServerPrintCommence(const trans::PrintCommenceOrder& order);

// Push 45: the offline print of the ticket's job comes `seconds` from now; 0 stops its
// timer (the job then waits for the server without a deadline).
void ServerAdjustThirdRedundancy(const std::string& ticketId, std::uint32_t seconds);

// Push 12: marks the ticket deleted and removes its spool file. 1 when the file was
// removed, else 0. The held job's timer keeps running (its offline print then fails
// and is logged as not printed).
int ServerDeleteJob(const std::string& ticketId);

// What push 23 took out of the held jobs for its hand-over.
struct HandOverJob {
    std::wstring userName;
    std::wstring documentName;
    std::string spoolPath;  // "" when no job of the ticket is held
    // How the job was held: until its hold ran out (or it awaited its hold), until the
    // server acts (received from another workstation, or its timer stopped), or not at
    // all (its offline print failed).
    enum class Held { Timed, Untimed, Not };
    Held held = Held::Not;
};

// Push 23: takes the ticket's held job out of the set (its timer with it) for the
// hand-over; a job being printed offline is waited for and given only when that print
// failed.
HandOverJob TakeJobForHandOver(const std::string& ticketId);

// The same, as user and document names and spool path; outputs stay unchanged when no
// such job is held (or it was printed offline meanwhile).
void ServerHandoverParamsFromTicketId(const std::string& ticketId, std::wstring& userName,
                                      std::wstring& documentName, std::string& spoolPath);

// Push 23 whose hand-over point did not store the job: the job stays here. Held again
// from its kept print data as it was held (a timed job with a new hold of
// HeldJobHoldSeconds(), as after a restart); a job whose file is gone (the hand-over
// flag removes it once it was tried) has its keys forgotten as a handed-over one.
void KeepJobOfFailedHandOver(const std::string& ticketId, const HandOverJob& job);

// Push 24: records a job received from another workstation under its spool file name
// (both key directions) and holds it without a timer, so that the server's later order
// finds it. `address` and `port` are the sender's server address, for the log only.
void ServerHandoverPrintRecievedFile(const std::string& ticketId, const std::string& spoolFileName,
                                     const std::wstring& userName, const std::wstring& documentName,
                                     const std::string& address, const std::string& port);

// A job received from another workstation, held again after a restart: any hold timer
// it was given goes, and it waits for the server's order as when it came.
void HoldReceivedJobAgain(const std::string& spoolFileName, const std::string& ticketId);
