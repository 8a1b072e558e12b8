// Printing a held job straight to its printer: the print the server orders and the
// offline print ("third redundancy") the daemon makes on its own when the server is
// silent.
#pragma once

#include "pellorad/pellorad/HeldJobs/HeldJobRecord.h"
#include "pellorad/pellorad/Printing/PrinterOutput.h"

#include <chrono>
#include <string>

// Held from a print's end until its row or report is done and its mark gone: a clean
// stop in between would have the next start log or report the job a second time. Once
// the daemon stops, a new one waits until the next start (the process ends first).
class PrintedJobFinishing {
public:
    PrintedJobFinishing();
    ~PrintedJobFinishing();
    PrintedJobFinishing(const PrintedJobFinishing&) = delete;
    PrintedJobFinishing& operator=(const PrintedJobFinishing&) = delete;
};
// At a clean stop: no print starts its finish any more; those under way get up to `limit`.
void StopFinishingPrintedJobs(std::chrono::milliseconds limit);
// At start: prints may finish again.
void AllowFinishingPrintedJobs();

// Sends the held job's spool file to its printer: the line-printer protocol when the
// port text reads (like atoi) as 515, else a raw TCP copy. Only the job's spool file
// name, printer, line-printer queue, user and document are used. Returns
// kPrintDelivered (0) or kPrintNotPrinted (4); an unsafe spool file name is not printed
// (4, reported through the block like any other failure).
int ServerPrint(const ThirdRedundancyPrintContext& job, const SendPrintingCommencedBlock& block,
                const PrinterOutputTimings& timings = {});

// The offline print of a held job whose time ran out: prints it without progress
// reports, queues its row for the print log (job type = the print result) and, when it
// printed, stores the empty text under its spool file name so that a later print order
// is answered "already printed". Blocks for the length of the print. Returns the
// print result.
int ThirdRedundancyPrint(const ThirdRedundancyPrintContext& context, const PrinterOutputTimings& timings = {});
