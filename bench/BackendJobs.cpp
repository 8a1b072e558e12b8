/*
 * Plays the client's side in announcing a job: a print request and then a spool-done report, sent
 * one after the other on the caller's connection. Both packets carry the same spool file name,
 * queue, driver, user and document, so that they describe one job. The second goes out only after
 * the first was answered with result 0, and a normal return means that both were accepted.
 */
#include "bench/BackendJobs.h"

#include "bench/Harness.h"
#include "bench/ManagedRoad.h"

#include "Common/Client/Connection.h"
#include "Common/LocalPackets.h"
#include "Common/PacketText.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace bench {

std::string BenchSpoolName(int number)
{
    char name[64];
    // Both numbers are zero-padded hexadecimal: job 26 ends in 00000000001A. The process id keeps
    // the names of benchmarks that run at the same time apart.
    std::snprintf(name, sizeof name, "Pellora-%08X-0000-4000-8000-%012X", static_cast<unsigned>(getpid()),
                  static_cast<unsigned>(number));
    return name;
}

void AnnounceJob(ConnectionState* connection, int number, std::uint32_t jobSize)
{
    const std::string name = BenchSpoolName(number);
    const std::wstring document = L"Held job " + std::to_wstring(number);

    auto request = std::make_unique<PacketPrintRequest>();
    InitPacketHeader(&request->fHeader, kPacketTypePrintRequest, sizeof *request, true);
    CopyPacketText(request->fSpoolFileName, name);
    CopyPacketWideText(request->fDocumentName, document);
    CopyPacketText(request->fQueueID, kQueueId);
    CopyPacketText(request->fDriverID, kDriverId);
    CopyPacketWideText(request->fUsername, L"alice");
    PacketReply reply;
    int err = ConnectionRPC(connection, &request->fHeader, &reply.fHeader, sizeof reply);
    // The reply's fResult counts only once the call itself returned 0, so the message prefers err.
    if (err != 0 || reply.fResult != 0)
        throw BenchError("print request " + std::to_string(number) + " failed: " +
                         std::to_string(err != 0 ? err : reply.fResult));

    auto done = std::make_unique<PacketPrintSpoolDone>();
    InitPacketHeader(&done->fHeader, kPacketTypePrintSpoolDone, sizeof *done, true);
    CopyPacketText(done->fQueueID, kQueueId);
    CopyPacketWideText(done->fUsername, L"alice");
    CopyPacketWideText(done->fDocumentName, document);
    CopyPacketText(done->fSpoolFileName, name);
    CopyPacketText(done->fDriverID, kDriverId);
    // Taken from the caller as it is: no spool file is opened or measured here.
    done->fJobSize = jobSize;
    done->fPages = 1;
    done->fCopies = 1;
    done->fPaper = 9;
    done->fDuplex = 1;
    err = ConnectionRPC(connection, &done->fHeader, &reply.fHeader, sizeof reply);
    if (err != 0 || reply.fResult != 0)
        throw BenchError("spool done " + std::to_string(number) + " failed: " +
                         std::to_string(err != 0 ? err : reply.fResult));
}

} // namespace bench
