// The client library's side of the local socket. The input is what the daemon sends
// on one connection, read two ways:
//  - as pushes on a listener connection: ConnectionGotData cuts the stream into
//    packets and PelloraDaemonProxy::GotPacket turns each into a notification;
//  - as the reply to one request on a command connection: ConnectionRPC checks it,
//    and a result or a data reply's document is read as the proxy reads it.
#include "tests/fuzz/FuzzHarness.h"

#include "Common/Client/ClientHooks.h"
#include "Common/Client/Connection.h"
#include "Common/Client/DataReplyParser.h"
#include "Common/Client/NotificationCenter.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/PacketText.h"
#include "Platform/RunLoop.h"
#include "Common/LocalPackets.h"
#include "Common/PlistValue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

volatile uint64_t gSink;

// Replies answer this request id (the seeds use it).
constexpr uint32_t kRequestID = 1;
// Every read ends at end of stream; the bound only matters if one did not.
constexpr std::chrono::milliseconds kReplyTimeout{200};

struct Client {
    std::unique_ptr<platform::RunLoop> loop = platform::CreateAsioRunLoop();  // never run
    NotificationCenter center;
    std::unique_ptr<PelloraDaemonProxy> proxy;
    uint64_t seen = 0;
};

std::unique_ptr<Client> gClient;

// Reads every part of a value, as the panels that observe the notifications do.
void Touch(const PlistValue& value, uint64_t& sink)
{
    if (const auto* text = value.text())
        sink += text->size();
    else if (const auto* number = value.integer())
        sink += static_cast<uint64_t>(*number);
    else if (const auto* flag = value.boolean())
        sink += *flag;
    else if (const auto* array = value.array())
        for (const auto& item : *array)
            Touch(item, sink);
    else if (const auto* dictionary = value.dictionary())
        for (const auto& [key, item] : *dictionary) {
            sink += key.size();
            Touch(item, sink);
        }
}

void Pushes(const uint8_t* data, std::size_t size)
{
    fuzz::Stream stream = fuzz::FeedStream(data, size);
    ConnectionPtr connection(new ConnectionState);
    connection->fSockFD = stream.reader.release();
    connection->fCallback = &PelloraDaemonProxy::GotPacket;
    connection->fCallbackContext = gClient->proxy.get();
    // The run loop would call this while the socket stays readable; end of stream or a
    // refused packet shuts the connection down.
    while (connection->fSockFD != -1)
        ConnectionGotData(connection.get());
}

void Reply(const uint8_t* data, std::size_t size)
{
    // The proxy gives a data reply's buffer to requests that expect one, and a plain
    // reply's to the others; the input's type field picks which request this was.
    uint32_t type = 0;
    if (size >= offsetof(PacketHeader, fType) + sizeof type)
        std::memcpy(&type, data + offsetof(PacketHeader, fType), sizeof type);
    const bool wantsData = type == kPacketTypeDataReply;
    const std::size_t replySize = wantsData ? kDataReplyBufferSize : sizeof(PacketReply);
    std::vector<uint64_t> buffer((replySize + sizeof(uint64_t) - 1) / sizeof(uint64_t));  // aligned
    auto* reply = reinterpret_cast<PacketHeader*>(buffer.data());

    fuzz::Stream stream = fuzz::FeedStream(data, size);
    ConnectionPtr connection(new ConnectionState);
    connection->fSockFD = stream.reader.release();
    PacketHeader request{};
    InitPacketHeader(&request, kPacketTypeNOP, kPacketNOPSize, false);
    request.fID = kRequestID;
    uint64_t sink = 0;
    if (ConnectionRPC(connection.get(), &request, reply, replySize, kReplyTimeout) == 0) {
        if (wantsData) {
            const auto* dataReply = reinterpret_cast<const PacketDataReply*>(reply);
            const std::string text = PacketTextValue(dataReply->fText, kDataReplyTextMax);
            if (const auto value = DataReplyValue(text))
                Touch(*value, sink);
        } else {
            sink += static_cast<uint32_t>(reinterpret_cast<const PacketReply*>(reply)->fResult);
        }
    }
    fuzz::Drain(stream.writer.get());
    gSink = sink;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLogging();
    // Pushes must not start programs.
    SetURLOpener([](const std::string& url) {
        gSink = url.size();
        return 0;
    });
    SetTestMessagesHook([] { gSink = 1; });
    gClient = std::make_unique<Client>();
    gClient->proxy = std::make_unique<PelloraDaemonProxy>(*gClient->loop, gClient->center);
    gClient->center.addObserver("", [](const Notification& notification) {
        uint64_t sink = notification.name.size();
        if (notification.object)
            Touch(*notification.object, sink);
        if (notification.userInfo)
            Touch(PlistValue(*notification.userInfo), sink);
        gClient->seen += sink;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Pushes(data, size);
    Reply(data, size);
    return 0;
}
