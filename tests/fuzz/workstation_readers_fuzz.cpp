// The operation object's workstation readers: what the server sends a workstation,
// read by the method that reads it for real. The first input byte picks a reader
// from the table (WorkstationReaders.h); the rest is the server's side of one
// connection: a push accepted by the workstation's listener, or the reply (and
// the sub-protocol bytes) a workstation method reads after its request. The
// peer is real loopback TCP; it sends the input, ends its side and reads away
// whatever the workstation sends. Decoding faults are the plain texts the
// record reader throws, and only where the method passes them to its caller;
// anything else that escapes counts as a fault.
#include "tests/fuzz/FuzzHarness.h"
#include "tests/fuzz/WorkstationReaders.h"
#include "tests/trans/SearchResults.h"

#include "common/trans/CTQPCommClass/ClientBilling.h"
#include "common/trans/CTQPCommClass/ClientMessage.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPListener.h"
#include "common/trans/CTQPCommClass/UntranslatedString.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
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

// The first input byte indexes kReaders, and the chosen function takes its workstation object from
// one of two helpers. Replying hands the input to the ReplyPeer thread and returns a client aimed
// at its port, while Accepted sends the input to the listener and returns the object made of that
// connection. Both rely on the one Fixture that LLVMFuzzerInitialize sets up before the first
// input and that later inputs share. The values read are folded into this volatile through the
// Sink overloads, so the reads cannot be optimised away. Some readers also check a rule on the
// result and abort when it is broken.
volatile uint64_t gSink;

// A 2,048-bit RSA public key (PKCS#1 DER) to encrypt the credentials with: making
// one at start would cost seconds per run. Its private half is not kept.
const unsigned char kPublicKey[] = {
    0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00, 0xC2, 0x8E, 0xA9, 0x62, 0x91, 0x7D, 0xB0,
    0xAA, 0x09, 0x1A, 0xE8, 0xC9, 0xB0, 0x5D, 0xAA, 0x1C, 0x51, 0xE5, 0xB4, 0x74, 0x8B, 0x10, 0x0C,
    0x4D, 0x79, 0xCC, 0x4B, 0xBC, 0xFE, 0x6C, 0x87, 0x8A, 0xB0, 0xCB, 0x20, 0xF9, 0xF7, 0x68, 0x8E,
    0xA8, 0x57, 0x17, 0xAF, 0xC9, 0x8C, 0x77, 0x8F, 0xE8, 0xE5, 0x11, 0x1B, 0x7F, 0x7A, 0x7D, 0x43,
    0xF2, 0x66, 0xB0, 0x0F, 0x65, 0x6E, 0x2D, 0xBD, 0xDB, 0x11, 0xC7, 0x6F, 0xE2, 0xA0, 0xB2, 0x61,
    0xCD, 0x61, 0xFB, 0x3A, 0x37, 0xFC, 0x6D, 0xA9, 0x46, 0xA6, 0x96, 0x66, 0x2B, 0xDE, 0x49, 0x54,
    0xDB, 0xFA, 0x35, 0x8A, 0x5A, 0xAB, 0xB8, 0xC0, 0x35, 0x92, 0x06, 0x77, 0x78, 0x71, 0x1F, 0x35,
    0xBF, 0x25, 0x47, 0x42, 0x2C, 0xCE, 0x67, 0xD9, 0x12, 0xF6, 0xA3, 0x13, 0x41, 0xB6, 0x7D, 0x92,
    0xD2, 0x11, 0x8D, 0x84, 0x15, 0x71, 0xED, 0x6F, 0x9E, 0x57, 0xE9, 0x24, 0xE2, 0x33, 0x9C, 0x42,
    0x0E, 0xD1, 0x6F, 0x56, 0x47, 0xD8, 0x04, 0xD2, 0xA9, 0xA9, 0x1A, 0x82, 0x1D, 0x2A, 0x0A, 0x20,
    0x4B, 0x6C, 0x92, 0xBB, 0x7A, 0x65, 0x44, 0xBF, 0x98, 0x0A, 0x83, 0x83, 0x92, 0xE5, 0x3A, 0x30,
    0x90, 0x1E, 0x4E, 0xB0, 0x3E, 0x68, 0x31, 0x44, 0x86, 0xAC, 0x35, 0xC9, 0x31, 0xB0, 0x7B, 0x3D,
    0x80, 0xCD, 0xFA, 0xC2, 0xA4, 0x49, 0xB5, 0xC4, 0x1B, 0xD8, 0x62, 0x25, 0x3A, 0xFE, 0x02, 0x0D,
    0x9F, 0x18, 0xC7, 0xD6, 0x44, 0x11, 0xCA, 0xEF, 0x0F, 0x82, 0xA7, 0xB8, 0x47, 0xD7, 0x4B, 0xAD,
    0x7C, 0xF1, 0x02, 0x34, 0xC3, 0x4E, 0xD9, 0x73, 0xFC, 0x44, 0xA4, 0x36, 0xCD, 0x8C, 0x0D, 0xAE,
    0x97, 0x26, 0xBB, 0xEC, 0xF3, 0x25, 0x59, 0x57, 0x09, 0x1C, 0x45, 0xCA, 0x31, 0xCF, 0xFD, 0xF2,
    0xE3, 0x09, 0xC3, 0xF9, 0x74, 0x67, 0x29, 0x29, 0xD3, 0x02, 0x03, 0x01, 0x00, 0x01
};

// Every read ends at the peer's end of stream; the bound only matters if one did not.
constexpr int kReadTimeoutMs = 1000;
// This one is in seconds, while the read timeout above is in milliseconds.
constexpr int kConnectTimeoutSeconds = 4;

// perror prints the current errno, so callers come here straight from the failed call. It is meant
// for a broken setup, not for a finding about the input.
[[noreturn]] void Fail(const char* what)
{
    std::perror(what);
    std::abort();
}

// The port is given in host order and stored in network order. Port 0 lets the kernel choose a
// free one, which has to be asked for after the bind.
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
        // The conditions run from left to right and stop at the first failure, so the errno that
        // Fail prints belongs to that step. getsockname comes last because it replaces port 0 in
        // address with the port really bound.
        if (!m_listen || bind(m_listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listen.get(), 8) != 0 ||
            getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            Fail("workstation_readers: reply peer");
        m_port = ntohs(address.sin_port);
        // The thread starts last, when the socket is listening and m_port is known, so Serve needs
        // no lock for either of them.
        m_thread = std::thread([this] { Serve(); });
    }
    // The shutdown has to come before the join, or the join could wait forever for a thread
    // blocked in accept4. If a connection is being served, the join waits until that one is
    // finished. The descriptor object outlives this body, so the thread never uses a destroyed
    // one.
    ~ReplyPeer()
    {
        shutdown(m_listen.get(), SHUT_RDWR);  // ends the accept that waits
        m_thread.join();
    }
    ReplyPeer(const ReplyPeer&) = delete;
    ReplyPeer& operator=(const ReplyPeer&) = delete;
    uint16_t port() const { return m_port; }
    // Call this before the client connects: Serve copies the input once per accepted connection,
    // and a later change does not reach a connection already being served.
    void SetInput(const uint8_t* data, std::size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_input.assign(data, data + size);
    }

private:
    void Serve()
    {
        // Connections are served one after the other, and further ones wait in the listen backlog.
        for (;;) {
            platform::UniqueFd connection(accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                // These two errors concern a single accept, so the loop goes on. Any other error,
                // including the one caused by the destructor's shutdown, ends the thread.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            std::vector<uint8_t> input;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The copy keeps the lock short: a slow send does not hold up SetInput on the
                // fuzzing thread.
                input = m_input;
            }
            for (std::size_t sent = 0; sent < input.size();) {
                // send may take only part of the bytes, so the loop goes on from the count already
                // sent. MSG_NOSIGNAL turns a connection closed by the workstation into an error
                // here instead of a SIGPIPE that would end the process.
                const ssize_t n = send(connection.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            // Only the sending side is closed. The workstation sees the end of the stream after
            // the input, yet can still send its request.
            shutdown(connection.get(), SHUT_WR);
            // Closing with the workstation's bytes unread would reset the connection
            // under its last reads.
            char scratch[4096];
            for (;;) {
                pollfd entry{connection.get(), POLLIN, 0};
                // Draining stops at the workstation's end of stream, at an error or after 1,000 ms
                // of silence, so a stalled client cannot hold this thread forever.
                if (poll(&entry, 1, kReadTimeoutMs) <= 0 || recv(connection.get(), scratch, sizeof scratch, 0) <= 0)
                    break;
            }
        }
    }

    platform::UniqueFd m_listen;
    uint16_t m_port = 0;
    // Guards m_input alone, the one member that changes while the thread runs.
    std::mutex m_mutex;
    std::vector<uint8_t> m_input;
    std::thread m_thread;
};

// One instance serves the whole process, so the sockets, the thread and the folders are not made
// anew for each input. State left by one input would be seen by the next, which is why the readers
// that change it clean up.
struct Fixture {
    ReplyPeer peer;
    // Port 0 again asks for a free port; Accepted gets the real one from getBoundPort.
    trans::CTQPListener listener{"127.0.0.1", 0, ""};
    TqpBytes key;
    std::string top;           // holds only the receive folder
    std::string receiveFolder; // where the installation's package goes

    // An empty top means that no folder was made, so nothing is removed. The error_code form keeps
    // a failed removal from throwing out of a destructor.
    ~Fixture()
    {
        std::error_code ignored;
        if (!top.empty())
            std::filesystem::remove_all(top, ignored);
    }
};

// A package file of the installation reader takes at most this much.
constexpr uint64_t kInstallFilesLimit = 1024 * 1024;

// Made in LLVMFuzzerInitialize and released at a normal exit. abort runs no destructors, so a
// finding leaves the temporary folder behind.
std::unique_ptr<Fixture> gFixture;

// A workstation object aimed at the reply peer, which now sends `data`.
std::unique_ptr<trans::CTQPCommClass> Replying(const uint8_t* data, std::size_t size)
{
    // The input is set before the object exists, so whichever later call opens the connection gets
    // these bytes and not those of the previous run.
    gFixture->peer.SetInput(data, size);
    auto object =
        std::make_unique<trans::CTQPCommClass>("127.0.0.1", gFixture->peer.port(), kConnectTimeoutSeconds);
    // Without a bound on the reads, a reader waiting for more than the peer sends could block the
    // run.
    object->setReadTimeouts(kReadTimeoutMs, kReadTimeoutMs);
    return object;
}

// The object the workstation's listener makes of a connection that sent `data`.
std::unique_ptr<trans::CTQPCommClass> Accepted(const uint8_t* data, std::size_t size)
{
    platform::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(gFixture->listener.getBoundPort());
    // The kernel completes a loopback connect from the listen backlog, so this returns although
    // getConnection has not been called yet.
    if (!client || fuzz::Connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Fail("workstation_readers: connect to the listener");
    // What does not fit before the listener reads is cut, as when a peer stops sending.
    const int flags = fcntl(client.get(), F_GETFL);
    // The same thread sends now and reads later. A blocking send of an input larger than the
    // socket buffers would wait for a reader that never gets its turn.
    fcntl(client.get(), F_SETFL, flags | O_NONBLOCK);
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = send(client.get(), data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    // The end of the stream follows the input at once, so a reader that wants more bytes sees the
    // end instead of waiting for its timeout.
    shutdown(client.get(), SHUT_WR);
    // The client socket stays open until this call has returned. The result can be null, and the
    // callers test it before reading.
    return gFixture->listener.getConnection();
}

void Sink(uint64_t value)
{
    // The addition is unsigned and wraps, so results of any size may be added, negative ones
    // included.
    gSink = gSink + value;
}

void Sink(const std::wstring& text)
{
    // Each character is read, not just the length, so a sanitizer notices a text whose memory is
    // unset or already freed.
    for (const wchar_t c : text)
        Sink(static_cast<uint32_t>(c));
}

void Sink(const UntranslatedString& value)
{
    Sink(static_cast<uint32_t>(value.msgId()) + value.argumentCount());
    // Resolving builds the text from the received arguments, and the wide string overload then
    // reads all of it.
    Sink(value.resolve());
}

void MessageRequest(const uint8_t* data, std::size_t size)
{
    if (std::unique_ptr<trans::CTQPCommClass> connection = Accepted(data, size)) {
        // Output variables get a starting value here and in the readers below, because they are
        // read even when the method fails before it sets them.
        unsigned int session = 0;
        Sink(static_cast<uint64_t>(connection->getMessageRequest(&session)) + session);
    }
}

void PublicKey(const uint8_t* data, std::size_t size)
{
    TqpBytes key;
    // The temporary workstation object lives to the end of this statement, so each call has a
    // connection of its own. There is no catch here: a text that escapes from this method counts
    // as a fault.
    Sink(static_cast<uint64_t>(Replying(data, size)->getPTPublicKey(&key)) + key.size());
}

void PasswordLogIn(const uint8_t* data, std::size_t size)
{
    std::wstring text;
    trans::ClientLoginResult result{};
    // The credentials and the key are the same in every run, so the input changes only the reply.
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
    // This method passes decoding texts on to its caller, so they are an expected outcome here.
    try {
        Sink(static_cast<uint64_t>(Replying(data, size)->requestTokenKerbData(&first, &second)));
    } catch (const char*) {
    }
    // The strings are read after a throw too, which covers a reply that filled the first one and
    // broke off in the second.
    Sink(first.size() + second.size());
}

void PinReply(const uint8_t* data, std::size_t size)
{
    char answer = 0;
    std::wstring text;
    // The answer goes through unsigned char so that byte 0xFF adds 255; a signed char would add
    // -1.
    Sink(static_cast<uint64_t>(Replying(data, size)->sendPinReply("token", "second", L"one", L"two", L"three",
                                                                  gFixture->key, 'p', &answer, &text)) +
         static_cast<unsigned char>(answer));
    Sink(text);
}

void BillingCaption(const uint8_t* data, std::size_t size)
{
    trans::ClientBillingCaption caption;
    Sink(static_cast<uint64_t>(Replying(data, size)->cbGetCaption("token", caption)) + caption.narrowText.size());
    // Each of these three texts goes through the UntranslatedString overload, which resolves it
    // with the arguments the peer sent.
    Sink(caption.caption);
    Sink(caption.codeText);
    Sink(caption.resultText);
}

void SetBillingCode(const uint8_t* data, std::size_t size)
{
    // The request is fixed and valid, so what varies is the reply that fills the second object.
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
    // The list is walked whatever the call returned, so entries kept from a reply that failed
    // halfway are read as well.
    for (const auto& code : codes) {
        Sink(static_cast<uint32_t>(code.allowed) + static_cast<uint32_t>(code.furtherValue));
        // Joining the four texts reads the characters of each one, not just their lengths.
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
    // A throw before the method sets the code leaves this starting value, which is still read
    // after the catch.
    trans::returnValues code = trans::RETURN_VALUE_OK;
    try {
        // The list is complete before the loop starts, so a text thrown while decoding skips the
        // loop altogether.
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

// The push readers share this signature, an object in and a number out, so that Pushed can take
// them as template arguments. The returned sum has no meaning beyond using the values read.
int ReadPushInstall(trans::CTQPCommClass& c)
{
    std::string queue;
    trans::PushInstallAction action{};
    const int result = c.getPushInstall(queue, action);
    return result + static_cast<int>(queue.size()) + action;
}

int ReadDirectMessage(trans::CTQPCommClass& c)
{
    std::wstring text1, text2;
    unsigned number = 0;
    const int result = c.getDirectMessage(text1, text2, number);
    return result + static_cast<int>(text1.size() + text2.size() + number);
}

int ReadSnmpCounter(trans::CTQPCommClass& c)
{
    std::string text1, text2, text3;
    short number3 = 0;
    int number1 = 0, number2 = 0;
    bool immediate = false;
    // The counters are collected in a list whose length depends on the reply; only their number is
    // added to the result.
    std::vector<trans::CounterObject> counters;
    const int result =
        c.getSnmpCounter(1, 2, text2, text3, number3, &counters, text1, number1, number2, immediate);
    return result + static_cast<int>(counters.size() + text1.size()) + number3 + immediate;
}

int ReadParseTicketDetails(trans::CTQPCommClass& c)
{
    std::string ticket;
    int value = 0;
    short type = 0;
    return c.getParseTicketDetails(1, 1, &ticket, &value, &type) + static_cast<int>(ticket.size()) + type;
}

int ReadTokenForTicket(trans::CTQPCommClass& c)
{
    std::string ticket;
    try {
        return c.getTokenForTicket(&ticket) + static_cast<int>(ticket.size());
    } catch (const char*) {
        // Pushed has no catch, so the text this method may throw is turned into a plain value
        // here.
        return -1;
    }
}

// Handles both forms of the call: with withData the method gets a place for the block, without it
// a null pointer.
int ReadPrintOrder(trans::CTQPCommClass& c, bool withData)
{
    std::string field1;
    short field2 = 0;
    std::unique_ptr<uint8_t[]> data;
    uint32_t length = 0;
    std::wstring field3, field4, field5;
    const int result = c.printOrderGetOrder(field1, field2, withData ? &data : nullptr, length, field3, field4, field5);
    // A failed call must leave neither a block nor, when one was asked for, a length. Without a
    // block the length may stay set, as it then describes nothing the caller holds.
    if (result != 0 && (data || (withData && length != 0))) {
        std::fprintf(stderr, "workstation_readers: a failed print order left data behind\n");
        std::abort();
    }
    // Reading the last byte lets a sanitizer notice a block shorter than the length reported with
    // it. The remainder keeps the sum small, for example 1,000 % 251 = 247, and the test on length
    // keeps the index from wrapping at zero.
    return result + static_cast<int>(length % 251) + (data && length > 0 ? data[length - 1] : 0);
}

int ReadPrintOrderWithData(trans::CTQPCommClass& c)
{
    // A template argument has to be a function of one parameter, so the flag is fixed here and in
    // the function below.
    return ReadPrintOrder(c, true);
}

int ReadPrintOrderWithoutData(trans::CTQPCommClass& c)
{
    return ReadPrintOrder(c, false);
}


// Step 1 of an installation conversation, whose answer comes from the input.
std::unique_ptr<trans::CTQPCommClass> Conversation(const uint8_t* data, std::size_t size)
{
    // The object is returned to the caller because the following steps must go on with the same
    // one.
    std::unique_ptr<trans::CTQPCommClass> c = Replying(data, size);
    trans::InstallRequestAnswer answer{};
    // The answer is recorded but not acted on. The next steps run after a refusal too, so they
    // also meet a conversation that did not start properly.
    Sink(static_cast<uint64_t>(c->requestPrinterInstall(L"Floor 2", "Q-1", 1, 12, 4, 0, 0, 9, L"en", 1,
                                                        "2.0.19067.0", trans::DriverOSWorkstation, 2, 0, answer)) +
         static_cast<unsigned>(answer));
    return c;
}

void InstallData(const uint8_t* data, std::size_t size)
{
    std::unique_ptr<trans::CTQPCommClass> c = Conversation(data, size);
    std::wstring field2, field3, field4, field6, field12;
    std::string field5, field7, field1, field8, field9;
    int field10 = 0, field13 = 0;
    InstallQueueType field11{};
    // This is the longer form with thirteen outputs, including field12 and field13; InstallFiles
    // calls the one with eleven. Both forms are covered that way.
    Sink(static_cast<uint64_t>(c->getPrinterInstallData(field2, field3, field4, field5, field6, field7, field1,
                                                        field8, field9, field10, field11, field12, field13)) +
         static_cast<uint32_t>(field10 + field13) + field11 + field5.size() + field7.size() + field1.size() +
         field8.size() + field9.size());
    Sink(field2 + field3 + field4 + field6 + field12);
}

void InstallFiles(const uint8_t* data, std::size_t size)
{
    std::unique_ptr<trans::CTQPCommClass> c = Conversation(data, size);
    // The limit has to be in place before getPrinterInstallFiles runs, as the size check further
    // down relies on it.
    c->setInstallFilesLimit(kInstallFilesLimit);
    std::wstring field2, field3, field4, field6;
    std::string field5, field7, field1, field8, field9;
    int field10 = 0;
    InstallQueueType field11{};
    Sink(static_cast<uint64_t>(
        c->getPrinterInstallData(field2, field3, field4, field5, field6, field7, field1, field8, field9, field10, field11)));
    // This report stands between the data and the files in the conversation. It is sent whatever
    // the previous step returned.
    Sink(static_cast<uint64_t>(c->sendPrinterInstallDataResult(0, 0, "held-driver")));
    std::string driverId, configText;
    std::wstring name;
    std::unique_ptr<uint8_t[]> block;
    // The start value is not zero on purpose: a failing call that never touches the length leaves
    // -1, and the check after the call reports it.
    int length = -1;
    short method = 0, field3Files = 0;
    char configMajor = 0, configMinor = 0, packageMajor = 0, packageMinor = 0;
    // Each byte becomes one wide character, which gives the right path as long as the temporary
    // path is plain ASCII.
    const std::wstring folder(gFixture->receiveFolder.begin(), gFixture->receiveFolder.end());
    const int result = c->getPrinterInstallFiles(driverId, folder, name, configText, &block, length, method,
                                                 field3Files, configMajor, configMinor, packageMajor, packageMinor);
    Sink(static_cast<uint64_t>(result) + driverId.size() + configText.size() + static_cast<uint32_t>(length) +
         static_cast<uint16_t>(method + field3Files) + static_cast<unsigned char>(configMajor + packageMajor));
    Sink(name);
    // A refused installation has to hand back no block and a length of exactly 0, so a caller
    // cannot take a partial block for a complete one.
    if (result != 0 && (block || length != 0)) {
        std::fprintf(stderr, "workstation_readers: a refused installation kept its data block\n");
        std::abort();
    }
    // Whatever the server names, a received file stays in the receive folder.
    std::error_code error;
    // The top folder holds nothing but the receive folder. A server name such as ../x would place
    // its file beside that folder, where this listing finds it.
    for (const auto& entry : std::filesystem::directory_iterator(gFixture->top, error)) {
        if (entry.path() != gFixture->receiveFolder) {
            std::fprintf(stderr, "workstation_readers: %s was written outside the receive folder\n",
                         entry.path().c_str());
            std::abort();
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(gFixture->receiveFolder, error)) {
        // The limit itself is allowed: a file of 1,048,576 bytes passes and one of 1,048,577
        // aborts.
        if (entry.is_regular_file(error) && entry.file_size(error) > kInstallFilesLimit) {
            std::fprintf(stderr, "workstation_readers: a package above the limit was stored\n");
            std::abort();
        }
    }
    // The next input starts with an empty folder, so a file found by the checks belongs to the
    // input that is running.
    fuzz::ClearFolder(gFixture->receiveFolder.c_str());
}

// At most the 20,000 results asked for, whatever the reply announces.
constexpr int kSearchMaximum = 20000;

void PrinterSearch(const uint8_t* data, std::size_t size)
{
    std::unique_ptr<trans::CTQPCommClass> c = Replying(data, size);
    int count = 0;
    // The count comes back from the call, so it is only recorded and does not steer the loop
    // below.
    Sink(static_cast<uint64_t>(c->performSearch(count, L"alice", L"DOM", kSearchMaximum, 0, L"Floor", L"", L"",
                                                L"", 0, {}, {}, {}, true)) +
         static_cast<uint32_t>(count));
    int handed = 0;
    // Results are fetched one at a time until got is something other than 1, which also ends the
    // loop at once for an empty search.
    for (commtest::SearchResult r = commtest::nextSearchResult(*c); r.got == 1; r = commtest::nextSearchResult(*c)) {
        ++handed;
        Sink(static_cast<uint64_t>(r.position) + r.id + r.idText.size() + r.paper + r.duplex + r.colour + r.quota +
             r.pool + r.flag + static_cast<uint16_t>(r.status));
        Sink(r.name + r.location + r.comment + r.model);
    }
    // The results really handed out are counted, not those announced: 20,000 pass and one more
    // aborts.
    if (handed > kSearchMaximum) {
        std::fprintf(stderr, "workstation_readers: %d search results kept\n", handed);
        std::abort();
    }
}

void RegionSearch(const uint8_t* data, std::size_t size)
{
    std::unique_ptr<trans::CTQPCommClass> c = Replying(data, size);
    std::vector<trans::CTQPRegionList> regions;
    std::vector<int> ids;
    // The call fills two separate lists, and both are walked below whatever it returned.
    Sink(static_cast<uint64_t>(c->SearchRegion(0, 1, L"Europe/North", regions, ids)) + ids.size());
    for (const trans::CTQPRegionList& region : regions) {
        Sink(static_cast<uint32_t>(region.regionId + region.second + region.third));
        Sink(region.name);
    }
    for (const int id : ids)
        Sink(static_cast<uint32_t>(id));
}

// Pushes a server sends a workstation's listener, read by the object it accepts.
template <int (*Read)(trans::CTQPCommClass&)>
void Pushed(const uint8_t* data, std::size_t size)
{
    // Each Read gives a function of its own with the signature that the table needs. When the
    // listener returns no object there is nothing to read and the input is done.
    if (std::unique_ptr<trans::CTQPCommClass> connection = Accepted(data, size))
        Sink(static_cast<uint64_t>(Read(*connection)));
}

// The position in the table selects an entry, not its name.
struct Reader {
    const char* name;
    void (*read)(const uint8_t* data, std::size_t size);
};

// The row number is the selector byte: byte 0 picks the first row and byte 12 the install push.
// Moving or inserting a row changes what inputs already stored in a corpus exercise, so new rows
// belong at the end, in step with the WorkstationReader values.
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
    {"push 18 install", Pushed<ReadPushInstall>},
    {"push 19 direct message", Pushed<ReadDirectMessage>},
    {"push 34 parse ticket details", Pushed<ReadParseTicketDetails>},
    {"push 37 token for ticket", Pushed<ReadTokenForTicket>},
    {"push 39 printer counters", Pushed<ReadSnmpCounter>},
    {"push 54 print order with its block", Pushed<ReadPrintOrderWithData>},
    {"push 54 print order without its block", Pushed<ReadPrintOrderWithoutData>},
    {"8 install data", InstallData},
    {"8 install files", InstallFiles},
    {"17 printer search", PrinterSearch},
    {"62 region search", RegionSearch},
};
// This compares the number of rows only; two rows that have swapped places would still compile.
static_assert(std::size(kReaders) == fuzz::kWorkstationReaderCount, "one reader per WorkstationReader");

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLogging();
    // The encrypter writes a line per encryption to standard output; libFuzzer
    // reports on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        Fail("workstation_readers: /dev/null");
    // This starts the peer thread as well, so replies can be served from here on.
    gFixture = std::make_unique<Fixture>();
    // Accepted asks the listener for its bound port, so listening must have succeeded before the
    // first input.
    if (!gFixture->listener.listen())
        Fail("workstation_readers: listener");
    gFixture->listener.setReadTimeouts(kReadTimeoutMs, kReadTimeoutMs);
    // The key is loaded once, and the log-in and PIN readers share it.
    gFixture->key.assign(kPublicKey, sizeof kPublicKey);
    std::string top = (std::filesystem::temp_directory_path() / "workstation-readers-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so top holds the real name only after this call.
    // The fixture gets the name after the success, which means its destructor removes only a
    // folder made here.
    if (mkdtemp(top.data()) == nullptr)
        Fail("workstation_readers: receive folder");
    gFixture->top = top;
    // The receive folder lies one level down, so that a file written beside it can be told from
    // one written into it.
    gFixture->receiveFolder = top + "/in";
    if (mkdir(gFixture->receiveFolder.c_str(), 0700) != 0)
        Fail("workstation_readers: receive folder");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A byte beyond the table is turned away instead of being wrapped: with 23 rows, bytes 23 to
    // 255 do nothing. One selector value therefore means exactly one reader.
    if (size == 0 || data[0] >= std::size(kReaders))
        return 0;
    // An input of one byte passes a size of zero, and the reader then meets a peer that ends its
    // stream without sending anything.
    kReaders[data[0]].read(data + 1, size - 1);
    return 0;
}
