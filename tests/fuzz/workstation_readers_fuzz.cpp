// The operation object's workstation readers of what a server (or a peer)
// pushes: the first input byte picks a reader from kReaders, the rest is what
// the peer sends on the connection, batches and any raw block, then end of
// stream. The connection is accepted by the real listener over loopback, so
// the reader runs as in the daemon's push listener. Readers catch their own
// faults; those that let the library's texts through (getTokenForTicket)
// throw only const char*; anything else escapes and counts as a fault.
#include "FuzzSupport.h"

#include "trans/CTQPCommClass/CTQPCommClass.h"
#include "trans/CTQPCommClass/CTQPListener.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

volatile uint64_t gSink; // keeps the results from being optimised away

// Every read ends at end of stream; the bound only matters if one did not.
constexpr int kReadTimeoutMs = 100;

using trans::CTQPCommClass;

int ReadPushInstall(CTQPCommClass& c)
{
    std::string queue;
    trans::PushInstallAction action{};
    const int result = c.getPushInstall(queue, action);
    return result + static_cast<int>(queue.size()) + action;
}

int ReadDirectMessage(CTQPCommClass& c)
{
    std::wstring text1, text2;
    unsigned number = 0;
    const int result = c.getDirectMessage(text1, text2, number);
    return result + static_cast<int>(text1.size() + text2.size() + number);
}

int ReadSnmpCounter(CTQPCommClass& c)
{
    std::string text1, text2, text3;
    short number3 = 0;
    int number1 = 0, number2 = 0;
    bool immediate = false;
    std::vector<trans::CounterObject> counters;
    const int result =
        c.getSnmpCounter(1, 2, text2, text3, number3, &counters, text1, number1, number2, immediate);
    return result + static_cast<int>(counters.size() + text1.size()) + number3 + immediate;
}

int ReadParseTicketDetails(CTQPCommClass& c)
{
    std::string ticket;
    int value = 0;
    short type = 0;
    return c.getParseTicketDetails(1, 1, &ticket, &value, &type) + static_cast<int>(ticket.size()) + type;
}

int ReadTokenForTicket(CTQPCommClass& c)
{
    std::string ticket;
    try {
        return c.getTokenForTicket(&ticket) + static_cast<int>(ticket.size());
    } catch (const char*) {
        return -1;
    }
}

int ReadPrintOrder(CTQPCommClass& c, bool withData)
{
    std::string field1;
    short field2 = 0;
    std::unique_ptr<uint8_t[]> data;
    uint32_t length = 0;
    std::wstring field3, field4, field5;
    const int result = c.printOrderGetOrder(field1, field2, withData ? &data : nullptr, length, field3, field4, field5);
    if (result != 0 && (data || (withData && length != 0))) {
        std::fprintf(stderr, "workstation_readers: a failed print order left data behind\n");
        std::abort();
    }
    return result + static_cast<int>(length % 251) + (data && length > 0 ? data[length - 1] : 0);
}

int ReadPrintOrderWithData(CTQPCommClass& c)
{
    return ReadPrintOrder(c, true);
}

int ReadPrintOrderWithoutData(CTQPCommClass& c)
{
    return ReadPrintOrder(c, false);
}

struct Reader {
    const char* name;
    int (*read)(CTQPCommClass&);
};

// Selected by the first input byte (modulo the table's size).
const Reader kReaders[] = {
    {"push install (18)", ReadPushInstall},
    {"direct message (19)", ReadDirectMessage},
    {"parse ticket details (34)", ReadParseTicketDetails},
    {"token for ticket (37)", ReadTokenForTicket},
    {"printer counters (39)", ReadSnmpCounter},
    {"print order with its block (54)", ReadPrintOrderWithData},
    {"print order without its block (54)", ReadPrintOrderWithoutData},
};
constexpr size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);

trans::CTQPListener* gListener;

platform::UniqueFd ConnectLoopback(uint16_t port)
{
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("workstation_readers: connect");
        std::abort();
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLogging();
    static trans::CTQPListener listener("127.0.0.1", 0, "");
    listener.setReadTimeouts(kReadTimeoutMs, kReadTimeoutMs);
    if (!listener.listen()) {
        std::fprintf(stderr, "workstation_readers: no loopback listener (run inside tests/support/sandbox)\n");
        std::abort();
    }
    gListener = &listener;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const Reader& reader = kReaders[data[0] % kReaderCount];
    platform::UniqueFd peer = ConnectLoopback(gListener->getBoundPort());
    // No wait for room: once the socket is full the stream ends early, as when
    // a peer stops sending.
    for (size_t at = 1; at < size;) {
        const ssize_t n = ::send(peer.get(), data + at, size - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    ::shutdown(peer.get(), SHUT_WR);
    std::unique_ptr<CTQPCommClass> connection = gListener->getConnection();
    uint64_t sink = 0;
    if (connection)
        sink += static_cast<uint64_t>(reader.read(*connection));
    fuzz::Drain(peer.get());
    gSink = sink;
    return 0;
}
