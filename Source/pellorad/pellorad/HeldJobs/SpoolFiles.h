// The spool folder and the names of the files in it: held jobs, the backend's files
// still being written, handed-over jobs as they arrive, and the printed marks. Every
// spool file name and path of the daemon is made here.
#pragma once

#include "pellorad/pellorad/Printing/PrinterOutput.h"

#include <cstddef>
#include <string>
#include <string_view>

// The spool folder of the backend; held jobs are files directly inside it.
inline constexpr const char* kPelloraSpoolFolder = "/var/spool/pellora";
// How every spool file name begins: the product word, a hyphen, then a UUID.
inline constexpr const char* kSpoolFileNamePrefix = "Pellora-";
// What a flagged hand-over transfer adds to the path it is given.
inline constexpr const char* kCabinetSuffix = ".cab";

// Whether `name` may name a file directly inside the spool folder: 1 to 255 bytes, not
// "." or "..", no "/" and no control bytes. Names from packets, the key-value store and
// peers are checked with it before anything is printed or removed.
bool IsSafeSpoolFileName(std::string_view name);
// Whether `name` has the form of the spool file names the backend and the hand-over
// make: "Pellora-" and a UUID.
bool IsSpoolFileNameForm(std::string_view name);
// A new spool file name of that form, for a job received from another workstation.
std::string NewSpoolFileName();
// "/var/spool/pellora/" + name.
std::string SpoolFilePath(const std::string& name);
// The name the backend writes a job under until it is whole ("." + name), holding an
// exclusive flock on it; it renames the file to `name` when done.
std::string SpoolFileInProgressName(const std::string& name);
// The name a job handed over by another workstation is received under until it is
// whole (".handover-" + name); it is renamed to `name` then. Only the daemon writes
// such files, so at its start every one is what a crash cut short.
std::string HandOverReceivingName(const std::string& name);
// At start-up, before the held jobs are recovered: removes every file of that form from
// `folder` (".cab" ones too), with one log line. Returns how many.
std::size_t RemoveCutShortHandOvers(const std::string& folder = kPelloraSpoolFolder);
// At start-up: removes each file the backend was writing (a hidden spool file name) that
// no live backend holds locked: its backend ended before the job was whole. Its keys
// then go as for any missing job. Returns how many.
std::size_t RemoveAbandonedInProgressFiles(const std::string& folder = kPelloraSpoolFolder);
// Removes a delivered job's file from the spool folder (a safe name only), so the
// folder does not grow with every job printed. Returns whether the file was removed.
bool RemovePrintedSpoolFile(const std::string& name);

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
