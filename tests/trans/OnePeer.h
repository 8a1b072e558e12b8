// Peers for the operation-object tests: a port that refuses connections, a
// one-connection peer that records the request batch and answers with given
// bytes (or not at all), and batch building and cutting.
#pragma once

#include "tests/trans/TransportPeers.h"

#include "common/trans/CTQPCommClass/CTQPListener.h"
#include "common/trans/CTQPCommClass/CTQPMessage.h"
#include "common/trans/CTQPCommClass/PrintRequest.h"

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace commtest {

using transtest::Fd;

// A loopback port that is bound but not listening: connections are refused,
// and no other test can take it meanwhile.
class ClosedPort {
public:
    ClosedPort()
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    uint16_t port() const { return m_port; }

private:
    Fd m_fd;
    uint16_t m_port = 0;
};

// A listening loopback socket on a free port.
inline Fd listenLoopback(uint16_t& port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::listen(fd.get(), 16);
    socklen_t length = sizeof(address);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Wire bytes written by hand, for golden fixtures.
struct Bytes {
    std::vector<uint8_t> data;

    Bytes& u8(uint8_t value)
    {
        data.push_back(value);
        return *this;
    }
    Bytes& u16(uint16_t value) { return u8(value & 0xFF).u8(value >> 8); }
    Bytes& u32(uint32_t value) { return u16(value & 0xFFFF).u16(value >> 16); }
    Bytes& str(const std::string& text)
    {
        u16(static_cast<uint16_t>(text.size()));
        data.insert(data.end(), text.begin(), text.end());
        return *this;
    }
    // ASCII text as UTF-16LE.
    Bytes& wstr(const std::string& ascii)
    {
        u16(static_cast<uint16_t>(2 * ascii.size()));
        for (char c : ascii)
            u16(static_cast<uint8_t>(c));
        return *this;
    }
    // A record holding these bytes as its payload.
    std::vector<uint8_t> record(uint8_t index) const
    {
        Bytes out;
        out.u8(index).u32(static_cast<uint32_t>(data.size() + 5));
        out.data.insert(out.data.end(), data.begin(), data.end());
        return out.data;
    }
};

// Wire bytes one after the other (a batch and the raw data that follows it).
inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A stored record from raw bytes (head included).
inline std::unique_ptr<trans::CTQPMessage> recordFrom(const std::vector<uint8_t>& bytes)
{
    auto record = std::make_unique<trans::CTQPMessage>();
    record->copyCreateMessage(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return record;
}

// One batch as bytes: head (count, total, checksum) and the records.
inline std::vector<uint8_t> batchBytes(const std::vector<const trans::CTQPMessage*>& records)
{
    std::vector<uint8_t> body;
    for (const trans::CTQPMessage* record : records)
        body.insert(body.end(), record->getMessageBuffer(), record->getMessageBuffer() + record->getMessageLen());
    std::vector<uint8_t> out(trans::BatchHeader::kWireSize);
    trans::BatchHeader{static_cast<uint8_t>(records.size()), static_cast<uint32_t>(body.size()),
                       trans::batchChecksum(body.data(), body.size())}
        .writeTo(out.data());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One batch from records given as bytes (heads included).
inline std::vector<uint8_t> rawBatch(const std::vector<std::vector<uint8_t>>& records)
{
    std::vector<uint8_t> body;
    for (const auto& record : records)
        body.insert(body.end(), record.begin(), record.end());
    std::vector<uint8_t> out(trans::BatchHeader::kWireSize);
    trans::BatchHeader{static_cast<uint8_t>(records.size()), static_cast<uint32_t>(body.size()),
                       trans::batchChecksum(body.data(), body.size())}
        .writeTo(out.data());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Record 0 as bytes: u16 version, u16 command.
inline std::vector<uint8_t> headRecord(uint16_t command, uint16_t version)
{
    return Bytes().u16(version).u16(command).record(0);
}

// Reads one whole batch (head and records) from a socket; empty on failure.
inline std::vector<uint8_t> readBatch(int fd)
{
    std::vector<uint8_t> head = transtest::readExact(fd, trans::BatchHeader::kWireSize);
    if (head.size() != trans::BatchHeader::kWireSize)
        return {};
    const trans::BatchHeader header = trans::BatchHeader::readFrom(head.data());
    std::vector<uint8_t> body = transtest::readExact(fd, header.totalLength);
    if (body.size() != header.totalLength)
        return {};
    head.insert(head.end(), body.begin(), body.end());
    return head;
}

// The records of a batch (bytes as readBatch gives them), each from its head.
inline std::vector<std::vector<uint8_t>> recordsOf(const std::vector<uint8_t>& batch)
{
    std::vector<std::vector<uint8_t>> records;
    size_t at = trans::BatchHeader::kWireSize;
    while (at + trans::MessageFrameHeader::kWireSize <= batch.size()) {
        const auto frame = trans::MessageFrameHeader::readFrom(batch.data() + at);
        if (frame.length < trans::MessageFrameHeader::kWireSize || at + frame.length > batch.size())
            break;
        records.emplace_back(batch.begin() + static_cast<long>(at), batch.begin() + static_cast<long>(at + frame.length));
        at += frame.length;
    }
    return records;
}

// Accepts one connection, records its request batch, then sends `reply` (when
// not empty) and closes; with `holdOpen` it keeps the connection open, silent,
// until destroyed.
class OnePeer {
public:
    explicit OnePeer(std::vector<uint8_t> reply = {}, bool holdOpen = false)
        : m_listen(listenLoopback(m_port))
    {
        m_thread = std::thread([this, reply = std::move(reply), holdOpen] {
            pollfd entry{m_listen.get(), POLLIN, 0};
            if (::poll(&entry, 1, 20000) <= 0)
                return m_request.set_value({});
            m_peer.reset(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            m_request.set_value(readBatch(m_peer.get()));
            if (!reply.empty())
                transtest::writeAll(m_peer.get(), reply);
            if (!holdOpen)
                m_peer.reset();
            else
                m_release.get_future().wait();
        });
    }
    ~OnePeer()
    {
        m_release.set_value();
        m_thread.join();
    }
    uint16_t port() const { return m_port; }
    // The request batch (waits until it came).
    std::vector<uint8_t> request() { return m_future.get(); }

private:
    uint16_t m_port = 0;
    Fd m_listen;
    Fd m_peer;
    std::promise<std::vector<uint8_t>> m_request;
    std::future<std::vector<uint8_t>> m_future = m_request.get_future();
    std::promise<void> m_release;
    std::thread m_thread;
};

// A listener on a free loopback port and a client that sends it raw bytes: the
// accepted connection as the server half sees it.
class Pushed {
public:
    Pushed() { m_listener.listen(); }
    trans::CTQPListener& listener() { return m_listener; }
    uint16_t port() const { return m_listener.getBoundPort(); }
    // Sends `bytes` on a new connection and accepts it (with its batch read,
    // or with `readBatch` false as it comes).
    std::unique_ptr<trans::CTQPCommClass> accept(const std::vector<uint8_t>& bytes, bool readBatch = true)
    {
        m_client = transtest::connectTo(port());
        transtest::writeAll(m_client.get(), bytes);
        return readBatch ? m_listener.getConnection() : m_listener.getConnection2(false, "", nullptr);
    }
    int client() const { return m_client.get(); }

private:
    trans::CTQPListener m_listener{"127.0.0.1", 0, ""};
    Fd m_client;
};

// A plain print request from user "u" for `documentName` on `queueId`.
inline trans::PrintRequest printRequestFor(const std::wstring& documentName, const std::string& queueId)
{
    trans::PrintRequest request;
    request.userName = L"u";
    request.domain = L"d";
    request.documentName = documentName;
    request.macAddress = "mac";
    request.queueId = queueId;
    request.driverId = "drv";
    request.configurationId = "cfg";
    request.platformCode = 1;
    request.osMajorVersion = 13;
    request.field15 = 9;
    request.field25 = 1;
    request.languageCode = L"en";
    request.sessionId = 7;
    request.dateTime = "now";
    request.field24 = L"u";
    request.field32 = 2;
    return request;
}

} // namespace commtest
