#include "pellorad/pellorad/Printing/PrinterOutput.h"

#include "Common/Log.h"
#include "Platform/FdIo.h"
#include "Platform/UniqueFd.h"
#include "pellorad/pellorad/Printing/Heartbeat.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kRawChunk = 8192;
constexpr std::size_t kLpdDataChunk = 32768;
constexpr std::size_t kLpdCommandBuffer = 1024;

struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Sends as much of the bytes as the peer takes, waiting at most `timeout` each time it
// takes nothing. Returns the count sent; when short, errno tells why.
std::size_t SendAll(int fd, const char* bytes, std::size_t length, milliseconds timeout)
{
    std::size_t sent = 0;
    if (const int err = platform::WriteAll(fd, bytes, length, &sent, timeout))
        errno = err;
    return sent;
}

// Reads the printer's one answer byte: 1 got it, 0 the printer closed (errno ECONNRESET),
// -1 failure or time-out (errno set).
int ReadAnswer(int fd, milliseconds timeout, unsigned char* answer)
{
    for (;;) {
        if (platform::WaitReady(fd, POLLIN, timeout) <= 0)
            return -1;
        const ssize_t n = recv(fd, answer, 1, MSG_DONTWAIT);
        if (n == 1)
            return 1;
        if (n == 0) {
            errno = ECONNRESET;
            return 0;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
    }
}

ssize_t ReadAt(int fd, char* buffer, std::size_t size, off_t offset)
{
    for (;;) {
        const ssize_t n = pread(fd, buffer, size, offset);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Connects one socket, waiting at most `timeout`; the socket's flags are restored.
int ConnectOne(int sock, const sockaddr* address, socklen_t length, milliseconds timeout)
{
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    if (connect(sock, address, length) == 0)
        return fcntl(sock, F_SETFL, flags) < 0 ? -1 : 0;
    if (errno != EINPROGRESS && errno != EALREADY && errno != EINTR)
        return -1;
    const int ready = platform::WaitReady(sock, POLLOUT, timeout);
    if (ready <= 0)
        return -1;
    int pending = 0;
    socklen_t size = sizeof pending;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &size) < 0)
        return -1;
    if (pending != 0) {
        errno = pending;
        return -1;
    }
    return fcntl(sock, F_SETFL, flags) < 0 ? -1 : 0;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int size = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out;
    if (size > 0) {
        out.resize(static_cast<std::size_t>(size) + 1);
        vsnprintf(out.data(), out.size(), format, again);
        out.resize(static_cast<std::size_t>(size));
    }
    va_end(again);
    return out;
}

std::string HostName()
{
    char host[257] = {};
    if (gethostname(host, 256) != 0)
        host[0] = '\0';
    host[256] = '\0';
    return host;
}

// Control bytes would split or add lines in commands and control files.
std::string LpdSafeText(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '_';
    }
    return out;
}

// Job numbers of this process: one counter for every print, so two jobs in a row never
// share control and data file names.
int NextLpdJobNumber()
{
    static std::atomic<int> next{static_cast<int>(getpid() % 1000)};
    int current = next.load();
    while (!next.compare_exchange_weak(current, (current + 1) % 1000)) {
    }
    return current;
}

// The heartbeat of one print; stopped at the latest when the print ends.
class Heartbeat {
public:
    Heartbeat() = default;
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;
    ~Heartbeat() { cancel(); }

    void start(const PrinterOutputTimings& timings, const SendPrintingCommencedBlock& block)
    {
        if (timings.startHeartbeat)
            stop_ = timings.startHeartbeat(block, kPrintHeartbeatInterval);
    }
    void cancel()
    {
        if (auto stop = std::exchange(stop_, nullptr))
            stop();
    }

private:
    std::function<void()> stop_;
};

// The open file and the connected printer socket of one print.
struct PrintChannel {
    platform::UniqueFd file;
    platform::UniqueFd sock;
    Heartbeat heartbeat;
};

// Opens a spool file for reading. Only regular files: a fifo would block the print and
// a link could make root send a file it was not given.
int OpenPrintFile(const char* path)
{
    platform::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    return fd.release();
}

// Resolves the printer, opens the file, connects and reports "commenced". Logs every
// failure with its own text.
bool OpenAndConnect(PrintChannel& channel, const PrinterJob& job, const SendPrintingCommencedBlock& block,
                    const PrinterOutputTimings& timings, int openFile = -1)
{
    const char* path = job.spoolPath.c_str();
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(job.printerAddress.c_str(), job.printerPort.c_str(), &hints, &found);
    if (rc != 0) {
        Log(kLogError, "Getaddrinfo: %s.", rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        return false;
    }
    AddrInfoList addresses(found);

    // A file the caller opened is read through a descriptor of our own.
    channel.file.reset(openFile >= 0 ? fcntl(openFile, F_DUPFD_CLOEXEC, 0) : OpenPrintFile(path));
    if (!channel.file) {
        Log(kLogError, "Print canceled - Can't open %s: %s.", path, strerror(errno));
        return false;
    }

    int sock = -1;
    bool noSocket = false;
    if (connect_retry(addresses.get(), &sock, timings.connectTimeout, &noSocket) != 0) {
        if (noSocket)
            Log(kLogError, "Print deferred - Can't create socket %s: %s.", path, strerror(errno));
        else
            Log(kLogError, "Print deferred - Can't contact printer: %s.", strerror(errno));
        return false;
    }
    channel.sock.reset(sock);

    if (block.report) {
        block.report(block.serverAddress, block.serverPort, block.ticketId, block.kind);
        channel.heartbeat.start(timings, block);
    }
    return true;
}

void ReportFailure(const SendPrintingCommencedBlock& block)
{
    if (block.report)
        block.report(block.serverAddress, block.serverPort, block.ticketId, kPrintReportFailed);
}

} // namespace

std::function<void()> StartPrintHeartbeat(const SendPrintingCommencedBlock& block, int intervalSeconds)
{
    return StartHeartbeat(block, intervalSeconds);
}

int connect_retry(const addrinfo* addresses, int* sock, milliseconds timeout, bool* noSocket)
{
    *sock = -1;
    bool anySocket = false;
    int lastError = EDESTADDRREQ;
    for (const addrinfo* a = addresses; a; a = a->ai_next) {
        platform::UniqueFd s(socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, a->ai_protocol));
        if (!s) {
            lastError = errno;
            continue;
        }
        anySocket = true;
        if (ConnectOne(s.get(), a->ai_addr, a->ai_addrlen, timeout) == 0) {
            *sock = s.release();
            if (noSocket)
                *noSocket = false;
            return 0;
        }
        lastError = errno;
    }
    if (noSocket)
        *noSocket = !anySocket;
    errno = lastError;
    return -1;
}

ssize_t lpd_write(int sock, const void* bytes, std::size_t length, milliseconds timeout)
{
    const std::size_t sent = SendAll(sock, static_cast<const char*>(bytes), length, timeout);
    return sent == length ? static_cast<ssize_t>(length) : -1;
}

int lpd_command(int sock, milliseconds timeout, const char* format, ...)
{
    char command[kLpdCommandBuffer];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(command, sizeof command, format, args);
    va_end(args);
    // A cut command would lose its newline and run into the next one.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof command
        || lpd_write(sock, command, static_cast<std::size_t>(length), timeout) != length) {
        Log(kLogError, "Unable to send LPD command.");
        return -1;
    }
    unsigned char answer = 0;
    if (ReadAnswer(sock, timeout, &answer) == 1)
        return answer;
    Log(kLogError, "Printer did not respond.");
    const int code = errno & 0xFF;
    return code != 0 ? code : -1;
}

namespace {

int RawPrint(const PrinterJob& job, int openFile, const SendPrintingCommencedBlock& block,
             const PrinterOutputTimings& timings)
{
    Log(kLogInfo, "Starting raw print.");
    PrintChannel channel;
    auto failure = [&] {
        channel.sock.reset();
        channel.file.reset();
        Log(kLogError, "Raw print deferred.");
        ReportFailure(block);
        channel.heartbeat.cancel();
        return kPrintNotPrinted;
    };
    if (!OpenAndConnect(channel, job, block, timings, openFile))
        return failure();
    // Until the job is marked printed, a connection that ends with the process is
    // aborted (reset), never closed as a whole job: a daemon killed in between prints
    // the job again, and the printer must not count this copy.
    const bool marked = !timings.printedMarkFrom.empty() || timings.allSent;
    const linger abort {1, 0};
    if (marked)
        setsockopt(channel.sock.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);

    std::vector<char> buffer(kRawChunk);
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ReadAt(channel.file.get(), buffer.data(), buffer.size(), offset);
        if (got < 0) {
            Log(kLogError, "Error when reading %s.", job.spoolPath.c_str());
            return failure();
        }
        if (got == 0)
            break;
        const std::size_t wanted = static_cast<std::size_t>(got);
        const std::size_t sent = SendAll(channel.sock.get(), buffer.data(), wanted, timings.stallTimeout);
        if (sent < wanted) {
            if (errno == ETIMEDOUT)
                Log(kLogError, "Short write (%d/%d) to printer.", static_cast<int>(sent), static_cast<int>(wanted));
            else
                Log(kLogError, "Can't write to printer.");
            return failure();
        }
        offset += got;
    }
    if (marked) {
        // Orderly first, then the mark: a SIGKILL during the rename (which can wait on
        // the folder) lets it finish before the process dies, so the mark never stands
        // beside a reset copy the printer throws away. The printer and the disk cannot
        // change in one step; a kill between the two calls prints the job again, so
        // everything the rename needs is ready before the first.
        const int sock = channel.sock.get();
        const char* markFrom = timings.printedMarkFrom.c_str();
        const char* markTo = timings.printedMarkTo.c_str();
        const bool renaming = *markFrom != '\0';
        const linger orderly {0, 0};
        setsockopt(sock, SOL_SOCKET, SO_LINGER, &orderly, sizeof orderly);
        if (renaming)
            rename(markFrom, markTo);
        if (timings.allSent)
            timings.allSent();
    }

    Log(kLogInfo, "Closing sockets.");
    channel.file.reset();
    channel.sock.reset();
    channel.heartbeat.cancel();
    Log(kLogInfo, "Raw print finished.");
    return kPrintDelivered;
}

} // namespace

int raw_print(const PrinterJob& job, const SendPrintingCommencedBlock& block, const PrinterOutputTimings& timings)
{
    return RawPrint(job, -1, block, timings);
}

int raw_print_file(int fd, const PrinterJob& job, const SendPrintingCommencedBlock& block,
                   const PrinterOutputTimings& timings)
{
    return RawPrint(job, fd, block, timings);
}

int lpr_print(const PrinterJob& job, const SendPrintingCommencedBlock& block, const PrinterOutputTimings& timings)
{
    Log(kLogInfo, "Starting LPR print.");
    PrintChannel channel;
    auto failure = [&] {
        channel.sock.reset();
        channel.file.reset();
        Log(kLogInfo, "LPR print deferred.");
        ReportFailure(block);
        channel.heartbeat.cancel();
        return kPrintNotPrinted;
    };
    if (!OpenAndConnect(channel, job, block, timings))
        return failure();

    const int sock = channel.sock.get();
    const milliseconds stall = timings.stallTimeout;

    // Receive job. The texts go as C text: a NUL ends each, as it ends the address and port.
    if (lpd_command(sock, stall, "\002%s\n", LpdSafeText(job.lprQueueName.c_str()).c_str()) != 0)
        return failure();

    // Control file.
    const std::string host = LpdSafeText(HostName());
    const std::string user = LpdSafeText(job.userName.c_str());
    const std::string jobName = LpdSafeText(job.documentName.c_str());
    const int jobNumber = NextLpdJobNumber();
    std::string control = Format("H%.31s\nP%.31s\nJ%.99s\n", host.c_str(), user.c_str(), jobName.c_str());
    control += Format("%cdfA%03d%.15s\n", 'l', jobNumber, host.c_str());
    control += Format("UdfA%03d%.15s\nN%.131s\n", jobNumber, host.c_str(), jobName.c_str());
    Log(kLogInfo, "Control file is:\n%s", control.c_str());

    if (lpd_command(sock, stall, "\002%d cfA%03d%.15s\n", static_cast<int>(control.size()), jobNumber,
                    host.c_str())
        != 0)
        return failure();
    // The control file goes out with its terminating NUL.
    if (lpd_write(sock, control.c_str(), control.size() + 1, stall) != static_cast<ssize_t>(control.size() + 1)) {
        Log(kLogError, "Unable to write control file.");
        return failure();
    }
    unsigned char answer = 0;
    if (ReadAnswer(sock, stall, &answer) != 1) {
        Log(kLogError, "The printer did not respond.");
        return failure();
    }
    if (answer != 0) {
        Log(kLogError, "Remote host did not accept control file (%d).", answer);
        return failure();
    }
    Log(kLogInfo, "Control file sent successfully.");

    // Data file.
    struct stat st {};
    if (fstat(channel.file.get(), &st) != 0) {
        Log(kLogError, "Error when fstat for file %s.", job.spoolPath.c_str());
        return failure();
    }
    const off_t size = st.st_size;
    if (lpd_command(sock, stall, "\003%lld dfA%03d%.15s\n", static_cast<long long>(size), jobNumber,
                    host.c_str())
        != 0)
        return failure();

    Log(kLogInfo, "Sending data file.");
    std::vector<char> buffer(kLpdDataChunk);
    off_t offset = 0;
    while (offset < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(size - offset, kLpdDataChunk));
        const ssize_t got = ReadAt(channel.file.get(), buffer.data(), want, offset);
        if (got <= 0) {
            if (got < 0)
                Log(kLogError, "Error when reading %s.", job.spoolPath.c_str());
            break;
        }
        if (lpd_write(sock, buffer.data(), static_cast<std::size_t>(got), stall) != got) {
            Log(kLogInfo, "Unable to send print file to printer.");
            break;
        }
        offset += got;
    }
    if (offset < size)
        return failure();
    if (lpd_write(sock, "", 1, stall) != 1) {
        Log(kLogError, "Unable to send trailing nul to printer.");
        return failure();
    }
    const int got = ReadAnswer(sock, stall, &answer);
    if (got == 1 && answer != 0) {
        Log(kLogError, "Remote host did not accept data file (%d).", answer);
        return failure();
    }
    if (got != 1) {
        Log(kLogError, "The printer did not respond.");
        // A printer that closes after taking the whole job has it; silence or an error
        // leaves that open, so the job is not counted as printed.
        if (got < 0)
            return failure();
    }
    if (!timings.printedMarkFrom.empty())
        rename(timings.printedMarkFrom.c_str(), timings.printedMarkTo.c_str());
    if (timings.allSent)
        timings.allSent();

    Log(kLogInfo, "Data file sent successfully.");
    channel.heartbeat.cancel();
    Log(kLogInfo, "LPR print finished.");
    channel.sock.reset();
    channel.file.reset();
    return kPrintDelivered;
}
