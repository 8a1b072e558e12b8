// The operation object's workstation readers: what the server sends a workstation,
// read by the method that reads it for real. The first input byte picks a reader
// from the table (WorkstationReaders.h); the rest is the server's side of one
// connection: a push accepted by the workstation's listener, or the reply (and
// the sub-protocol bytes) a workstation method reads after its request. The
// peer is real loopback TCP; it sends the input, ends its side and reads away
// whatever the workstation sends. Decoding faults are the plain texts the
// record reader throws, and only where the method passes them to its caller;
// anything else that escapes counts as a fault.
#include "FuzzSupport.h"
#include "WorkstationReaders.h"

#include "trans/CTQPCommClass/CTQPCommClass.h"
#include "trans/CTQPCommClass/CTQPListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

volatile uint64_t gSink;

// Every read ends at the peer's end of stream; the bound only matters if one did not.
constexpr int kReadTimeoutMs = 1000;
constexpr int kConnectTimeoutSeconds = 4;

[[noreturn]] void Fail(const char* what)
{
    std::perror(what);
    std::abort();
}

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The server's side of the reply readers: every connection to its port gets the
// current input, then the end of the stream.
class ReplyPeer {
public:
    ReplyPeer()
    {
        m_listen.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (!m_listen || bind(m_listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listen.get(), 8) != 0 ||
            getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            Fail("workstation_readers: reply peer");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ReplyPeer()
    {
        shutdown(m_listen.get(), SHUT_RDWR);  // ends the accept that waits
        m_thread.join();
    }
    ReplyPeer(const ReplyPeer&) = delete;
    ReplyPeer& operator=(const ReplyPeer&) = delete;
    uint16_t port() const { return m_port; }
    void SetInput(const uint8_t* data, std::size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_input.assign(data, data + size);
    }

private:
    void Serve()
    {
        for (;;) {
            platform::UniqueFd connection(accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            std::vector<uint8_t> input;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                input = m_input;
            }
            for (std::size_t sent = 0; sent < input.size();) {
                const ssize_t n = send(connection.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            shutdown(connection.get(), SHUT_WR);
            // Closing with the workstation's bytes unread would reset the connection
            // under its last reads.
            char scratch[4096];
            for (;;) {
                pollfd entry{connection.get(), POLLIN, 0};
                if (poll(&entry, 1, kReadTimeoutMs) <= 0 || recv(connection.get(), scratch, sizeof scratch, 0) <= 0)
                    break;
            }
        }
    }

    platform::UniqueFd m_listen;
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::vector<uint8_t> m_input;
    std::thread m_thread;
};

struct Fixture {
    ReplyPeer peer;
    trans::CTQPListener listener{"127.0.0.1", 0, ""};
    TqpBytes key;
};

std::unique_ptr<Fixture> gFixture;

// A workstation object aimed at the reply peer, which now sends `data`.
std::unique_ptr<trans::CTQPCommClass> Replying(const uint8_t* data, std::size_t size)
{
    gFixture->peer.SetInput(data, size);
    auto object =
        std::make_unique<trans::CTQPCommClass>("127.0.0.1", gFixture->peer.port(), kConnectTimeoutSeconds);
    object->setReadTimeouts(kReadTimeoutMs, kReadTimeoutMs);
    return object;
}

// The object the workstation's listener makes of a connection that sent `data`.
std::unique_ptr<trans::CTQPCommClass> Accepted(const uint8_t* data, std::size_t size)
{
    platform::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(gFixture->listener.getBoundPort());
    if (!client || connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Fail("workstation_readers: connect to the listener");
    // What does not fit before the listener reads is cut, as when a peer stops sending.
    const int flags = fcntl(client.get(), F_GETFL);
    fcntl(client.get(), F_SETFL, flags | O_NONBLOCK);
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = send(client.get(), data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    shutdown(client.get(), SHUT_WR);
    return gFixture->listener.getConnection();
}

void Sink(uint64_t value)
{
    gSink = gSink + value;
}

void Sink(const std::wstring& text)
{
    for (const wchar_t c : text)
        Sink(static_cast<uint32_t>(c));
}

void Sink(const UntranslatedString& value)
{
    Sink(static_cast<uint32_t>(value.msgId()) + value.argumentCount());
    Sink(value.resolve());
}

void MessageRequest(const uint8_t* data, std::size_t size)
{
    if (std::unique_ptr<trans::CTQPCommClass> connection = Accepted(data, size)) {
        unsigned int session = 0;
        Sink(static_cast<uint64_t>(connection->getMessageRequest(&session)) + session);
    }
}

void PublicKey(const uint8_t* data, std::size_t size)
{
    TqpBytes key;
    Sink(static_cast<uint64_t>(Replying(data, size)->getPTPublicKey(&key)) + key.size());
}

void PasswordLogIn(const uint8_t* data, std::size_t size)
{
    std::wstring text;
    trans::ClientLoginResult result{};
    Sink(static_cast<uint64_t>(Replying(data, size)->sendPTAuthentication(0, "token", L"user", L"domain",
                                                                          L"password", gFixture->key, &text,
                                                                          &result)) +
         static_cast<uint16_t>(result));
    Sink(text);
}

void Unauthentication(const uint8_t* data, std::size_t size)
{
    bool result = false;
    Sink(static_cast<uint64_t>(Replying(data, size)->sendUnauthenticationRequest("token", &result)) + result);
}

void KerberosDataRequest(const uint8_t* data, std::size_t size)
{
    std::string first;
    std::string second;
    try {
        Sink(static_cast<uint64_t>(Replying(data, size)->requestTokenKerbData(&first, &second)));
    } catch (const char*) {
    }
    Sink(first.size() + second.size());
}

void PinReply(const uint8_t* data, std::size_t size)
{
    char answer = 0;
    std::wstring text;
    Sink(static_cast<uint64_t>(Replying(data, size)->sendPinReply("token", "second", L"one", L"two", L"three",
                                                                  gFixture->key, 'p', &answer, &text)) +
         static_cast<unsigned char>(answer));
    Sink(text);
}

void BillingCaption(const uint8_t* data, std::size_t size)
{
    trans::ClientBillingCaption caption;
    Sink(static_cast<uint64_t>(Replying(data, size)->cbGetCaption("token", caption)) + caption.narrowText.size());
    Sink(caption.caption);
    Sink(caption.codeText);
    Sink(caption.resultText);
}

void SetBillingCode(const uint8_t* data, std::size_t size)
{
    trans::SetClientBillingCode request;
    request.sessionToken = "token";
    request.billingCode = L"code";
    request.ticketId = "ticket";
    trans::SetClientBillingCodeReply reply;
    Sink(static_cast<uint64_t>(Replying(data, size)->cbSetBillingCode(request, reply)) + reply.accepted);
    Sink(reply.firstMessage);
    Sink(reply.secondMessage);
}

void SearchBillingCode(const uint8_t* data, std::size_t size)
{
    std::vector<trans::CTQPBillingCodeBillingCode> codes;
    Sink(static_cast<uint64_t>(Replying(data, size)->cbSearchBillingCode("token", true, L"", 0, &codes)));
    for (const auto& code : codes) {
        Sink(static_cast<uint32_t>(code.allowed) + static_cast<uint32_t>(code.furtherValue));
        Sink(code.code + code.name + code.furtherText + code.furtherText2);
    }
}

void BillingActive(const uint8_t* data, std::size_t size)
{
    char active = 0;
    std::wstring text;
    bool flag = false;
    Sink(static_cast<uint64_t>(Replying(data, size)->cbActive("token", &active, &text, &flag)) +
         static_cast<unsigned char>(active) + flag);
    Sink(text);
}

void ClientMessages(const uint8_t* data, std::size_t size)
{
    trans::returnValues code = trans::RETURN_VALUE_OK;
    try {
        for (const trans::ClientMessage& message : Replying(data, size)->getClientMessage("token", code)) {
            Sink(static_cast<uint16_t>(message.type) + message.boxType + message.narrowText.size() +
                 message.narrowText2.size() + message.answerRequired + message.secondFlag +
                 static_cast<uint32_t>(message.trailingValue));
            Sink(message.caption + message.text);
            Sink(message.captionMessage);
            Sink(message.textMessage);
        }
    } catch (const char*) {
    }
    Sink(static_cast<uint32_t>(code));
}

void SimpleClientAction(const uint8_t* data, std::size_t size)
{
    std::string text1;
    std::string text2;
    uint16_t value1 = 0;
    uint16_t value2 = 0;
    try {
        Sink(static_cast<uint64_t>(
            Replying(data, size)->getSimpleClientAction("one", "two", &text1, &value1, &text2, &value2)));
    } catch (const char*) {
    }
    Sink(text1.size() + text2.size() + value1 + value2);
}

struct Reader {
    const char* name;
    void (*read)(const uint8_t* data, std::size_t size);
};

const Reader kReaders[] = {
    {"push 26", MessageRequest},
    {"58 public key", PublicKey},
    {"56 password log-in", PasswordLogIn},
    {"57 unauthentication", Unauthentication},
    {"42 Kerberos data request", KerberosDataRequest},
    {"61 PIN reply", PinReply},
    {"46 billing caption", BillingCaption},
    {"47 set billing code", SetBillingCode},
    {"49 search billing code", SearchBillingCode},
    {"50 billing active", BillingActive},
    {"30 client messages", ClientMessages},
    {"33 simple client action", SimpleClientAction},
};
static_assert(std::size(kReaders) == fuzz::kWorkstationReaderCount, "one reader per WorkstationReader");

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLogging();
    // The encrypter writes a line per encryption to standard output; libFuzzer
    // reports on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        Fail("workstation_readers: /dev/null");
    gFixture = std::make_unique<Fixture>();
    if (!gFixture->listener.listen())
        Fail("workstation_readers: listener");
    gFixture->listener.setReadTimeouts(kReadTimeoutMs, kReadTimeoutMs);
    TqpKeyMaker maker;
    if (!maker.MakeKey())
        Fail("workstation_readers: key");
    gFixture->key = maker.GetPublicKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || data[0] >= std::size(kReaders))
        return 0;
    kReaders[data[0]].read(data + 1, size - 1);
    return 0;
}
