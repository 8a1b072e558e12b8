// Printing a held job straight to its printer: the print the server orders and the
// offline print ("third redundancy") the daemon makes on its own when the server is
// silent, with the spool-file naming rules both rely on.
#pragma once

#include "Common/LogText.h"
#include "pellorad/pellorad/Printing/PrinterOutput.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The spool folder of the backend; held jobs are files directly inside it.
inline constexpr const char* kPelloraSpoolFolder = "/var/spool/pellora";
// How every spool file name begins: the product word, a hyphen, then a UUID.
inline constexpr const char* kSpoolFileNamePrefix = "Pellora-";

// Whether `name` may name a file directly inside the spool folder: 1 to 255 bytes, not
// "." or "..", no "/" and no control bytes. Names from packets, the key-value store and
// peers are checked with it before anything is printed or removed.
bool IsSafeSpoolFileName(std::string_view name);
// "/var/spool/pellora/" + name.
std::string SpoolFilePath(const std::string& name);
// Removes a delivered job's file from the spool folder (a safe name only), so the
// folder does not grow with every job printed. Returns whether the file was removed.
bool RemovePrintedSpoolFile(const std::string& name);

// Everything needed to print one held job without the server. Texts longer than their
// place are cut to fit (cutToPlace) before the job is held.
struct ThirdRedundancyPrintContext {
    static constexpr std::size_t kTextLength = 1023;  // bytes, or wide characters
    static constexpr std::size_t kShortLength = 254;  // bytes, or wide characters

    std::string spoolFileName;
    std::string printerAddress;
    std::string printerPort;  // decimal text
    std::wstring userName;
    std::string lprQueueName;
    std::wstring documentName;
    // The user's domain or, when no client of that user is known, the MAC address.
    std::wstring domain;
    std::string printerId;  // the queue id
    std::string driverId;
    std::string configId;
    std::string ticketId;  // empty when the server gave none
    std::int32_t pages = 0;
    std::int32_t size = 0;
    std::int32_t paper = 0;
    std::int32_t duplex = 0;
    std::int32_t colour = 0;
    std::int64_t timeCreated = 0;  // seconds since 1970: the spool-done time

    // Cuts every text that is longer than its place.
    void cutToPlace();
};

// Who printed a job whose file carries the printed mark.
enum class PrintedBy { Offline, Order };

// The spool folder name of a printed job's file until its row or report is done: the
// file is renamed to it the moment the printer holds every byte, so that a crash from
// then on never prints the job a second time, and the restarted daemon still finishes
// the job's row or report. "." names are never held.
std::string PrintedMarkName(const std::string& spoolFileName, PrintedBy by);
// `timings` that put the printed mark on the spool file once the printer holds every byte.
PrinterOutputTimings MarkingPrintedWhenAllSent(PrinterOutputTimings timings, const std::string& spoolFileName,
                                               PrintedBy by);
// Whether a printed mark of either kind is on the job's file.
bool HasPrintedMark(const std::string& spoolFileName);
// The job's row or report is done: its file goes.
void RemovePrintedMark(const std::string& spoolFileName, PrintedBy by);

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

// Sends the spool file to the printer: the line-printer protocol when the port text
// reads (like atoi) as 515, else a raw TCP copy. Returns kPrintDelivered (0) or
// kPrintNotPrinted (4); an unsafe spool file name is not printed (4, reported through
// the block like any other failure).
int ServerPrint(const std::string& spoolFileName, const std::string& printerAddress, const std::string& printerPort,
                const std::wstring& userName, const std::string& lprQueueName, const std::wstring& documentName,
                const SendPrintingCommencedBlock& block, const PrinterOutputTimings& timings = {});

// The offline print of a held job whose time ran out: prints it without progress
// reports, queues its row for the print log (job type = the print result) and, when it
// printed, stores the empty text under its spool file name so that a later print order
// is answered "already printed". Blocks for the length of the print. Returns the
// print result.
int ThirdRedundancyPrint(const ThirdRedundancyPrintContext& context, const PrinterOutputTimings& timings = {});
