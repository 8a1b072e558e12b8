// Jobs other workstations hand over (push 24). Any workstation may send one, so what
// comes is checked before its content is read: it must name a new, plain ticket, fit
// the spool folder's free space beside the hand-overs already under way, and wait
// beside at most 63 others; one sending address holds at most a quarter of the
// waiting places and of the free space, so that it cannot shut out the others. A
// received job that no release of the server reaches in time is removed. Received jobs
// are marked in their own folder (the mark holds the sending address), so that after a
// restart they still count and expire from their file's time.
#pragma once

#include "Common/FreeSpaceFloor.h"
#include "Platform/Clock.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {
class RunLoop;
}

// One empty file per received job still waiting, named by its spool file name.
inline constexpr const char* kReceivedHandOverFolder = "/var/pellora/handovers";

struct HandOverIntakeLimits {
    std::string spoolFolder = kPelloraSpoolFolder;
    std::size_t maxWaiting = 64;
    // What must stay free on the spool folder's file system after the job: both.
    std::uint64_t minFreeBytes = kMinFreeBytes;
    double minFreeShare = kMinFreeShare;
};

// Why a hand-over of `ticketId` announcing `size` bytes is refused; empty when it may
// come. Refused: an empty ticket, one that is not plain printable text or has the form
// of a store key of another family (Ip_, Port_, Config_, Driver_, Name_, lprQueueName_)
// or of a spool file name, a ticket the key-value store or the held jobs already know,
// a size that would leave too little free space once every hand-over under way has
// its announced bytes, a 65th waiting job, and from the sending address `peer` (when
// given) a 17th waiting job or more bytes under way than a quarter of the free space
// above the floor.
// A hand-over that may come counts as under way (its ticket taken, its place among the
// waiting jobs and the bytes it has still to write kept) until EndHandOverTransfer.
// `spoolFileName` is where it will be stored (its bytes there count as written).
std::string HandOverRefusal(const std::string& ticketId, std::uint64_t size, const HandOverIntakeLimits& limits = {},
                            const std::string& spoolFileName = {}, const std::string& peer = {});
void EndHandOverTransfer(const std::string& ticketId);

// Waits at most `limit` until no hand-over of `ticketId` is under way (its job is then
// held, or the transfer failed). True at once for a ticket none is under way for; false
// when one still is at the limit.
bool AwaitHandOverTransfer(const std::string& ticketId, std::chrono::milliseconds limit);

// Notes a received job, held under `spoolFileName`, sent from `peer`, as waiting since
// `receivedAt`, and marks it so for a restart.
void NoteReceivedHandOver(const std::string& ticketId, const std::string& spoolFileName,
                          platform::Clock::TimePoint receivedAt, const std::string& peer = {});

// The address that handed over the job held under `spoolFileName`; none for a job of
// this workstation's own (or one whose sender is not known).
std::optional<std::string> HandOverSupplier(const std::string& spoolFileName);

// The server gave `ticketId` to a print request of this workstation, whose spool done
// came: the received job `spoolFileName` held under that ticket is removed (its held
// entry, file, keys but the ticket's, print data and mark), with a line naming its
// sender. False when no received job of that name and ticket waits.
bool DropReceivedHandOverOfLocalTicket(const std::string& ticketId, const std::string& spoolFileName);

// At start-up, once the held jobs are held again: every marked job whose spool file and
// keys are still there waits again without a deadline of the hold, counts among the
// waiting jobs and expires from its file's time (`now` is the steady clock's); stale
// marks go.
// Returns how many wait again.
std::size_t RecoverReceivedHandOvers(platform::Clock::TimePoint now);

// Received jobs still waiting: their spool file is still there.
std::size_t WaitingHandOverCount(const std::string& spoolFolder = kPelloraSpoolFolder);

// Removes each received job that has waited longer than `expiry` at `now`: its held
// entry, its spool file and its keys, with a log line. Returns how many.
std::size_t ExpireReceivedHandOvers(platform::Clock::TimePoint now, std::chrono::seconds expiry);

// Checks for expired hand-overs on `loop` from now on (expiry from the configuration,
// HandOverExpirySeconds, read at each check); finished tickets older than the expiry
// are forgotten then too.
void StartHandOverExpiry(platform::RunLoop& loop, platform::Clock& clock = platform::Clock::steady());
