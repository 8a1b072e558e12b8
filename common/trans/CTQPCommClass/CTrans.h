// TCP transport of one TQP connection: batch send and receive (CTrans.cpp),
// outgoing connect, listening socket and accepted connections
// (CTransSockets.cpp), and the raw-data and file sub-protocols
// (DataTransfer.cpp).
#pragma once

#include "common/trans/CTQPCommClass/CTQPMessage.h"
#include "common/trans/CTQPCommClass/DataTransfer.h"
#include "common/trans/CTQPCommClass/ITransport.h"
#include "common/trans/CTQPCommClass/ReceiveRate.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace trans {

// Whether a name from a peer is one plain path component once narrowed as it
// is stored: not empty, not "." or "..", no "/" and no control bytes.
bool isSafeFileName(const std::wstring& name);

class CTrans : public ITransport {
public:
    static constexpr int kDefaultConnectTimeoutSeconds = 8;
    // Reads of the fixed-size fields (batch head, sub-protocol sizes, names,
    // answer and final bytes) wait at most this long for the next bytes.
    static constexpr int kDefaultHeaderTimeoutMs = 15000;
    // Reads of content (batch records, data, file pieces): inactivity bound; also the
    // wait for the first byte of a reply on an outgoing connection.
    static constexpr int kDefaultDataTimeoutMs = 60000;
    // Largest raw-data block receiveData takes unless its caller allows more.
    static constexpr uint32_t kDefaultMaxDataSize = 16u * 1024 * 1024;
    static constexpr uint16_t kChunkSize = 10000;

    CTrans();
    explicit CTrans(const std::string& localBindAddress);
    CTrans(const std::string& host, uint16_t port);
    CTrans(const char* host, const uint16_t* port);
    // Wraps an accepted connection.
    explicit CTrans(int socketDescriptor);
    ~CTrans() override;
    CTrans(const CTrans&) = delete;
    CTrans& operator=(const CTrans&) = delete;

    void setClientAddress(const std::string& host) override;
    void setClientPort(uint16_t port) override;
    bool openConnection(int timeoutSeconds, const StatusCallback& callback) override;
    // Always true.
    bool closeConnection(uint8_t how = 0) override;
    // Throws "Attempting to store a non rewinded message" for an unstored record.
    void setMessage(std::unique_ptr<CTQPMessage> message) override;
    bool sendMessages(const StatusCallback& callback) override;
    std::unique_ptr<CTQPMessage> getMessageIX(uint8_t index) override;
    bool getMessages(const StatusCallback& callback, const char* operationName) override;
    uint16_t getProtocolVersion() override;

    bool hasMessageIX(uint8_t index) const;
    void setProtocolVersion(uint16_t version);
    // Text sent back to a peer whose batch cannot be read.
    void setErrorText(const std::string& text);
    // Dotted IPv4 text of the peer, or "" without a socket or peer.
    std::string getConnectedPeerIP() const;
    // The connection's socket (owned by this object), -1 without one.
    int getConnectedSocket() const { return m_socket; }
    // Throws "Not yet implemented".
    std::string getConnectedPeerHostname() const;
    // Read time-outs in milliseconds (header fields, content inactivity).
    void setReadTimeouts(int headerMilliseconds, int dataMilliseconds);
    // An end for the whole exchange: no wait for bytes (either way) lasts past it,
    // however often the peer sends a little.
    void setDeadline(std::chrono::steady_clock::time_point deadline);
    // From now on, every read fails (as a time-out) once the peer sends more slowly
    // than `rate`; none: no rate (the default).
    void setMinimumRate(std::optional<MinimumRate> rate);
    // Whether the peer has closed or reset the connection and left nothing unread.
    bool peerHasGone() const;
    // Waits, at most `limit`, until the peer closes, dropping what it still sends; false
    // when it has not closed by then.
    bool awaitPeerClose(std::chrono::milliseconds limit) const;

    // Listening: 0 ok, 1 no socket, 2 bind failed, 3 listen failed.
    int createListener(uint16_t port, uint8_t flag);
    int createListener(const std::string& bindAddress, uint16_t port, uint8_t flag,
                       const std::string& errorText);
    // Blocks until a connection arrives; the accepted descriptor (non-blocking),
    // or -1 when there is no listening socket.
    int getConnection(uint8_t flag);
    // Port the socket is bound to (a listener made with port 0), 0 if none.
    uint16_t getBoundPort() const;

    // Low-level reads. Each waits in poll at most `timeoutMs` for more bytes
    // (a negative value: the content inactivity bound). iGetSomeData returns
    // the count received (short at end of stream) or -1 on an error or
    // time-out, with the bytes received so far in *received; it throws
    // "iGetData(): Socket operation on invalid socket" without a socket.
    int iGetSomeData(void* buffer, uint32_t count, int timeoutMs, uint32_t* received);
    int iGetData(void* buffer, uint32_t count, int timeoutMs);
    int getData(void* buffer, uint32_t count);
    int getNumMessages(uint8_t& count);
    int getTotalSize(uint32_t& size);
    int getChecksum(uint32_t& checksum);
    // Sends all `count` bytes (short sends are completed); the count or -1.
    int iSendData(const void* buffer, uint32_t count, int flags = 0);
    uint32_t calculateCrc() const;
    bool checkCrc(uint32_t checksum) const;
    void clearList();
    bool checkConnection();
    bool dWSAstartup();
    // One record straight from the socket (unstored), null on a short read;
    // throws "getMessage(): Bad packet recieved" for a length above 1024.
    std::unique_ptr<CTQPMessage> getMessage();

    // Raw data: false for size 0 (nothing sent); true when the final byte is 1.
    bool sendData(const uint8_t* bytes, uint32_t size);
    // File with the terminated name form; closes the file.
    bool sendFile(FilePtr file, const std::wstring& name, const StatusCallback& callback);
    // File with the marked name form; the answer byte is stored in *answer.
    bool sendFile(FilePtr file, const std::wstring& name, uint8_t* answer);
    bool sendFile(const std::wstring& path, const std::wstring& name);
    bool sendFile(const std::wstring& path, const std::wstring& name, uint8_t* answer);
    bool sendDataAsFile(const uint8_t* bytes, uint32_t size, const std::wstring& name);
    bool sendCptData(const uint8_t* bytes, uint32_t size);
    uint32_t getSentBytes() const;
    uint32_t getTotalBytes() const;

    // Raw data into a new buffer (kept by the caller also after a failure).
    // A block above maxSize is read and dropped without allocating, answered
    // with 2, and fails.
    bool receiveData(std::unique_ptr<uint8_t[]>& buffer, uint32_t& size,
                     uint32_t maxSize = kDefaultMaxDataSize);
    std::unique_ptr<uint8_t[]> receiveData(uint32_t& size, uint32_t maxSize = kDefaultMaxDataSize);
    // File into `folder` (the name alone when the folder is empty). `name` is
    // the caller's name (its extension replaced by the received one) or empty
    // for the received name; it returns the name used. `accepted` becomes 1
    // when no file was at the target, 0 when one was. With a folder, a target
    // that is not one safe component is refused: the content is read away and
    // answered with 2. A file above the size limit is declined (answer 0, no
    // content crosses) and fails.
    bool receiveFile(std::wstring& name, const std::wstring& folder, int& accepted,
                     const StatusCallback& callback);
    bool receiveFile(std::wstring& name, const std::wstring& folder);
    // Largest file receiveFile takes (no limit below the u32 size by default).
    void setFileSizeLimit(uint32_t bytes);
    // Whether the last receiveFile failed by refusing or declining the file: the
    // transfer still ended in step with the sender.
    bool fileRefused() const;
    // Reads a file transfer away without storing it (answers 1, then 2); false.
    bool discardFile();
    // Reads and drops 10000-byte pieces until a piece comes short.
    void receiveRAW();

private:
    bool iSocketConnect(int timeoutSeconds, const StatusCallback& callback);
    void failConnect();
    void iSocketDisconnect();
    bool resolveDNSl(const std::string& host, void* address, const StatusCallback& callback);
    bool sendErrorReply();
    // poll for `events` with EINTR retried: >0 ready, 0 time-out, -1 error.
    int waitFor(short events, int timeoutMs) const;

    bool sendByte(uint8_t value);
    bool readByte(uint8_t& value);
    bool sendPieces(const uint8_t* bytes, uint32_t size);
    void discard(uint32_t size);
    // The 6-byte head and the name of a file transfer; false when they did not come.
    bool readFileHead(FileTransferHeader& head, std::wstring& name);
    // Asks for the content, reads it away and answers 2.
    bool refuseFile(uint32_t size);
    bool sendFileContent(FilePtr file, uint32_t size, const std::wstring& name, bool markedName,
                         const StatusCallback& callback, uint8_t* answer);

    std::string m_localAddress;
    std::string m_host;
    uint16_t m_port = 0;
    uint32_t m_checksum = 0;
    std::wstring m_fileName;
    uint32_t m_totalBytes = 0;
    uint32_t m_fileSizeLimit = UINT32_MAX;
    bool m_fileRefused = false;
    uint16_t m_chunkSize = kChunkSize;
    std::vector<uint8_t> m_buffer;
    std::list<std::unique_ptr<CTQPMessage>> m_messages;
    int m_socket = -1;
    std::string m_errorText;
    uint16_t m_protocolVersion = 0;
    int m_headerTimeoutMs = kDefaultHeaderTimeoutMs;
    int m_dataTimeoutMs = kDefaultDataTimeoutMs;
    bool m_outgoing = false;     // opened by openConnection: the peer is a server
    bool m_readTimedOut = false; // a read waited out its bound
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    std::optional<RateWatch> m_rateWatch;
};

} // namespace trans
