/*
 * Serves a Unix socket from one background thread that polls a wake pipe, the listening socket and
 * the open connections. The thread cuts each incoming byte stream into packets, records them, and
 * answers from the script stored for the packet's type or from the default. Test threads share the
 * scripts, records and connection list with it under mutex_, and sleep on changed_, which is
 * signalled after an accept, a recorded packet or a close. The constructor starts the thread as
 * its last step, and the destructor joins it before closing the connections.
 */
#include "tests/support/fakedaemon/FakeDaemon.h"

#include "Common/DescriptorIO.h"
#include "Common/SafeBind.h"
#include "Common/LocalPackets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {
namespace {

// The daemon's empty search and billing answers.
constexpr char kEmptyArrayDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\"\t\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<array>\n</array>\n</plist>";

// Reads errno, so it must be called before another call can change it. A caller that got its error
// code as a return value stores it in errno first, as the bind step does.
[[noreturn]] void Fail(const std::string& what)
{
    throw std::runtime_error("FakeDaemon: " + what + ": " + std::strerror(errno));
}

} // namespace

FakeDaemon::FakeDaemon()
{
    const std::string path = kPelloradSocketPath;
    // Everything before the last slash: "/run/x/sock" gives "/run/x".
    const std::string folder = path.substr(0, path.rfind('/'));
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        Fail("mkdir " + folder);
    // The umask cuts mkdir's mode, and a folder that already existed keeps its old one, so the
    // mode is set again. With umask 077, mkdir alone would leave 0700.
    chmod(folder.c_str(), 0755);

    listenFd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listenFd_)
        Fail("socket");
    if (const int err = SafeBindUnixDomainSocket(listenFd_.get(), path.c_str())) {
        errno = err;
        Fail("bind " + path);
    }
    if (listen(listenFd_.get(), 16) != 0)
        Fail("listen");
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0)
        Fail("pipe");
    wakeRead_.reset(wake[0]);
    wakeWrite_.reset(wake[1]);
    // Started last because run() uses the listening socket and the wake pipe at once. A throw in
    // an earlier step also leaves no running thread behind.
    thread_ = std::thread([this] { run(); });
}

FakeDaemon::~FakeDaemon()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The thread may be blocked in a poll without a timeout; the byte makes the wake pipe readable
    // so that it looks at stopping_ again. Without it the join could wait forever.
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = write(wakeWrite_.get(), &byte, 1);
    thread_.join();
    // The server thread has ended, so the list is walked without the lock.
    for (Connection& connection : connections_)
        closeConnection(connection);
    unlink(kPelloradSocketPath);
}

// Applies to packets recorded after this call; one whose script was already copied still gets the
// old answer. An empty Script brings back the default answer.
void FakeDaemon::answer(std::uint32_t type, Script script)
{
    std::lock_guard lock(mutex_);
    scripts_[type] = std::move(script);
}

void FakeDaemon::answerResult(std::uint32_t type, std::int32_t result)
{
    // The result is captured by value because the script runs later, on the server thread. The id
    // comes from each request, so one script serves any number of them.
    answer(type, [result](const RecordedPacket& request) { return Reply(request, result); });
}

void FakeDaemon::answerData(std::uint32_t type, std::string text)
{
    answer(type, [text](const RecordedPacket& request) {
        return Answer {{DataReplyPacket(request.id(), text)}};
    });
}

std::vector<std::uint8_t> FakeDaemon::ReplyPacket(std::uint32_t id, std::int32_t result)
{
    PacketReply reply {};
    // The header announces kPacketReplySize while the vector holds sizeof reply bytes; the two
    // must agree for a reader that finds packet ends by the header's size.
    InitPacketHeader(&reply.fHeader, kPacketTypeReply, kPacketReplySize, false);
    reply.fHeader.fID = id;
    reply.fResult = result;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&reply);
    return {bytes, bytes + sizeof reply};
}

std::vector<std::uint8_t> FakeDaemon::DataReplyPacket(std::uint32_t id, std::string_view text)
{
    // The packet has its full size whatever the text's length: the rest of a short text stays
    // zero, and a text longer than kDataReplyTextMax is cut there.
    std::vector<std::uint8_t> bytes(kPacketDataReplySize, 0);
    PacketHeader header;
    InitPacketHeader(&header, kPacketTypeDataReply, kPacketDataReplySize, false);
    header.fID = id;
    std::memcpy(bytes.data(), &header, sizeof header);
    const std::size_t length = std::min(text.size(), kDataReplyTextMax);
    std::memcpy(bytes.data() + offsetof(PacketDataReply, fText), text.data(), length);
    return bytes;
}

FakeDaemon::Answer FakeDaemon::Reply(const RecordedPacket& request, std::int32_t result)
{
    return Answer {{ReplyPacket(request.id(), result)}};
}

FakeDaemon::Answer FakeDaemon::DefaultAnswer(const RecordedPacket& request)
{
    switch (request.type()) {
    case kPacketTypeGoodbye:
        // No packet, only the end of the connection.
        return Answer {{}, true};
    case kPacketTypeNOPNoReply:
        return Answer {};
    case kPacketTypeMessageResponse:
        return Reply(request, 1);
    case kPacketTypeSearch:
    case kPacketTypeSetBillingCode:
    case kPacketTypeGetActiveClientBilling:
    case kPacketTypeSearchBillingCode:
        return Answer {{DataReplyPacket(request.id(), kEmptyArrayDocument)}};
    default:
        // Types not listed above still get a reply, so their senders are not left waiting.
        return Reply(request, 0);
    }
}

std::vector<RecordedPacket> FakeDaemon::packets() const
{
    // The copy lets the caller look through the packets without the lock while the thread records
    // more.
    std::lock_guard lock(mutex_);
    return packets_;
}

std::vector<RecordedPacket> FakeDaemon::packetsOfType(std::uint32_t type) const
{
    std::vector<RecordedPacket> matching;
    std::lock_guard lock(mutex_);
    for (const RecordedPacket& packet : packets_) {
        if (packet.type() == type)
            matching.push_back(packet);
    }
    return matching;
}

bool FakeDaemon::waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) const
{
    // The condition runs with mutex_ held, so it reads the members directly and must not call a
    // method that locks, such as packets(). It is checked before sleeping, and a timeout returns
    // its last value.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, done);
}

bool FakeDaemon::waitForType(std::uint32_t type, std::size_t count, std::chrono::milliseconds timeout) const
{
    // Counts from construction, not from this call: when two packets of the type are already
    // recorded, waiting for one more needs a count of 3.
    return waitFor(timeout, [&] {
        std::size_t seen = 0;
        for (const RecordedPacket& packet : packets_)
            seen += packet.type() == type ? 1 : 0;
        return seen >= count;
    });
}

bool FakeDaemon::waitForListeners(std::size_t count, std::chrono::milliseconds timeout) const
{
    return waitFor(timeout, [&] {
        std::size_t listening = 0;
        for (const Connection& connection : connections_)
            listening += connection.open && connection.listening ? 1 : 0;
        return listening >= count;
    });
}

bool FakeDaemon::waitForAllClosed(std::chrono::milliseconds timeout) const
{
    return waitFor(timeout, [&] {
        for (const Connection& connection : connections_) {
            if (connection.open)
                return false;
        }
        // With no connection yet the loop finds nothing open; this keeps the wait from succeeding
        // before the first client arrives.
        return accepted_ > 0;
    });
}

std::size_t FakeDaemon::acceptedCount() const
{
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::size_t FakeDaemon::openCount() const
{
    std::lock_guard lock(mutex_);
    std::size_t open = 0;
    for (const Connection& connection : connections_)
        open += connection.open ? 1 : 0;
    return open;
}

int FakeDaemon::push(const void* bytes, std::size_t size)
{
    std::lock_guard lock(mutex_);
    int sent = 0;
    for (Connection& connection : connections_) {
        // A failed write only leaves the connection out of the count; closing it is up to the
        // server thread. The lock held here keeps pushed bytes from mixing with an answer that
        // receive() is writing.
        if (connection.open && connection.listening && Write(connection.fd.get(), bytes, size, nullptr) == 0)
            ++sent;
    }
    return sent;
}

void FakeDaemon::closeListeners()
{
    std::lock_guard lock(mutex_);
    // The server thread sees the end of file and closes them.
    for (Connection& connection : connections_) {
        // shutdown leaves the descriptor itself open, so the thread never polls a number that was
        // closed or reused meanwhile.
        if (connection.open && connection.listening)
            shutdown(connection.fd.get(), SHUT_RDWR);
    }
}

void FakeDaemon::run()
{
    for (;;) {
        std::vector<pollfd> watched {{wakeRead_.get(), POLLIN, 0}, {listenFd_.get(), POLLIN, 0}};
        // These pointers are used after the lock is dropped. They stay valid because connections_
        // is a std::list whose closed entries are kept, even when accept() adds one.
        std::vector<Connection*> watchedConnections;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            for (Connection& connection : connections_) {
                if (connection.open) {
                    watched.push_back({connection.fd.get(), POLLIN, 0});
                    watchedConnections.push_back(&connection);
                }
            }
        }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (watched[0].revents != 0) {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        if (watched[1].revents & POLLIN)
            accept();
        // Slots 0 and 1 are the pipe and the listener, so connection i sits in slot i + 2. A
        // connection accepted just above is first polled in the next round.
        for (std::size_t i = 0; i < watchedConnections.size(); ++i) {
            if (watched[i + 2].revents != 0 && !receive(*watchedConnections[i])) {
                std::lock_guard lock(mutex_);
                closeConnection(*watchedConnections[i]);
                changed_.notify_all();
            }
        }
    }
}

void FakeDaemon::accept()
{
    const int fd = accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    std::lock_guard lock(mutex_);
    Connection& connection = connections_.emplace_back();
    connection.fd.reset(fd);
    connection.number = static_cast<int>(accepted_++);
    changed_.notify_all();
}

bool FakeDaemon::receive(Connection& connection)
{
    std::uint8_t chunk[64 * 1024];
    // MSG_DONTWAIT keeps a wakeup without data from blocking the thread that serves all
    // connections.
    const ssize_t n = recv(connection.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    connection.buffer.insert(connection.buffer.end(), chunk, chunk + n);

    while (connection.buffer.size() >= sizeof(PacketHeader)) {
        PacketHeader header;
        std::memcpy(&header, connection.buffer.data(), sizeof header);
        // The daemon ends a connection on a bad header before its body arrives.
        if (header.fMagic != kPacketMagic || header.fSize < sizeof(PacketHeader) || header.fSize > kPacketMaxSize)
            return false;
        // An incomplete packet waits in the buffer for the next call. With 100 bytes buffered and
        // fSize 60, one packet is taken and 40 bytes remain. The lower bound on fSize makes each
        // pass remove something, so the loop ends.
        if (connection.buffer.size() < header.fSize)
            return true;

        RecordedPacket packet;
        packet.connection = connection.number;
        packet.bytes.assign(connection.buffer.begin(), connection.buffer.begin() + header.fSize);
        connection.buffer.erase(connection.buffer.begin(), connection.buffer.begin() + header.fSize);

        Script script;
        {
            // Recorded before the answer is written, so a client that has its reply can count on
            // the packet being in packets().
            std::lock_guard lock(mutex_);
            if (header.fType == kPacketTypeListen)
                connection.listening = true;
            packets_.push_back(packet);
            const auto found = scripts_.find(header.fType);
            if (found != scripts_.end())
                script = found->second;
            changed_.notify_all();
        }
        // Runs without mutex_, so a script may itself call locking methods such as packets() or
        // push().
        const Answer answer = script ? script(packet) : DefaultAnswer(packet);
        std::lock_guard lock(mutex_);
        for (const auto& bytes : answer.packets) {
            if (Write(connection.fd.get(), bytes.data(), bytes.size(), nullptr) != 0)
                return false;
        }
        // Packets still buffered behind this one are dropped with the connection.
        if (answer.close)
            return false;
    }
    return true;
}

// The caller holds mutex_, or the server thread has been joined. The entry stays in the list,
// marked as not open.
void FakeDaemon::closeConnection(Connection& connection)
{
    if (!connection.open)
        return;
    connection.open = false;
    connection.fd.reset();
}

} // namespace testsupport
