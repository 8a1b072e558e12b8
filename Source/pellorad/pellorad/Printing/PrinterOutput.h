// Sending a spooled job straight to a network printer: a raw TCP copy (port 9100 style)
// and a line-printer (RFC 1179) client. Plain blocking calls, safe on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

struct addrinfo;

// Progress reports of a print ordered by the server. Without a report function nothing
// is reported and no heartbeat runs (offline and debug prints).
struct SendPrintingCommencedBlock {
    std::string serverAddress;
    std::uint16_t serverPort = 0;
    std::string ticketId;
    int kind = 0;
    std::function<void(const std::string& server, std::uint16_t port, const std::string& ticket,
                       int kind)>
        report;
};

// Results of raw_print and lpr_print.
enum : int {
    kPrintDelivered = 0,
    kPrintNotPrinted = 4,
};

// Kind reported when a print fails.
constexpr int kPrintReportFailed = 2;
// Seconds between heartbeats of a running print.
constexpr int kPrintHeartbeatInterval = 28;

// Starts the heartbeat of a print once the printer connection is up; the returned call
// stops it (it may be empty).
using PrintHeartbeatStarter =
    std::function<std::function<void()>(const SendPrintingCommencedBlock& block, int intervalSeconds)>;

// The heartbeat every print uses unless told otherwise.
std::function<void()> StartPrintHeartbeat(const SendPrintingCommencedBlock& block, int intervalSeconds);

// Time limits of one print. The defaults are the daemon's; tests shorten them.
struct PrinterOutputTimings {
    // Longest wait for one printer address to accept the connection.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // Longest wait for a printer that has stopped taking data or owes an answer byte.
    std::chrono::milliseconds stallTimeout{std::chrono::minutes(5)};
    PrintHeartbeatStarter startHeartbeat = StartPrintHeartbeat;
    // The job's printed mark: once the printer holds every byte, before anything else,
    // `printedMarkFrom` is renamed to `printedMarkTo`, so that a crash after it does not
    // print the job again. The caller makes both paths before the print: nothing
    // stands between the printer's end of the job and the rename. Empty: no mark.
    std::string printedMarkFrom;
    std::string printedMarkTo;
    // Called once the printer holds every byte, right after the mark.
    std::function<void()> allSent;
};

// Connects to the first of `addresses` that accepts, trying each in turn with a new
// stream socket of that address's own family, waiting at most `timeout` for each.
// Returns 0 with the connected (blocking) socket in *sock, which the caller closes, or -1
// with errno set from the last attempt; *noSocket (when given) tells that no socket
// could be created for any address.
int connect_retry(const addrinfo* addresses, int* sock,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30),
                  bool* noSocket = nullptr);

// What the printer needs of one job. The three last fields are for the line-printer
// protocol only.
struct PrinterJob {
    std::string spoolPath; // the file sent; it also names the job in log lines
    std::string printerAddress;
    std::string printerPort; // decimal text or a service name
    std::string lprQueueName;
    std::string userName;     // UTF-8
    std::string documentName; // UTF-8
};

// Copies the job's file to the printer over TCP. Returns kPrintDelivered or
// kPrintNotPrinted.
int raw_print(const PrinterJob& job, const SendPrintingCommencedBlock& block, const PrinterOutputTimings& timings = {});

// The same for a regular file the caller has opened (it keeps `fd`; the whole file is
// sent whatever its offset); `job.spoolPath` only stands for it in log lines.
int raw_print_file(int fd, const PrinterJob& job, const SendPrintingCommencedBlock& block,
                   const PrinterOutputTimings& timings = {});

// Sends the job's file as one line-printer job to its queue on the printer. Returns
// kPrintDelivered or kPrintNotPrinted.
int lpr_print(const PrinterJob& job, const SendPrintingCommencedBlock& block, const PrinterOutputTimings& timings = {});

// Sends one line-printer command (at most 1,024 bytes) and returns the printer's answer
// byte (0 accepted). Any other value is a failure: -1 when the command could not be sent,
// otherwise a non-zero error code (also when the printer closed or stayed silent).
int lpd_command(int sock, std::chrono::milliseconds timeout, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Sends all `length` bytes, waiting at most `timeout` whenever the printer takes nothing.
// Returns length, or -1 (errno set; ETIMEDOUT for a stalled printer).
ssize_t lpd_write(int sock, const void* bytes, std::size_t length,
                  std::chrono::milliseconds timeout = std::chrono::minutes(5));

