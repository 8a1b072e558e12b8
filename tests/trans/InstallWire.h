// The installation conversation (command 8) as a server writes it, byte by byte:
// records written field by field for golden fixtures, and a one-connection peer
// that plays the server's side with them and records what the workstation
// answers to the package transfer.
#pragma once

#include "tests/trans/OnePeer.h"

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace installwire {

using commtest::Bytes;

// Step 2: the 13 fields of the install data.
inline std::vector<uint8_t> installDataRecord(const std::string& printerName, const std::string& model,
                                              const std::string& reference, const std::string& address, int32_t port)
{
    return Bytes()
        .str("one")
        .wstr(printerName)
        .wstr("three")
        .wstr("four")
        .str("five")
        .wstr(model)
        .str(reference)
        .str(address)
        .str("nine")
        .u32(static_cast<uint32_t>(port))
        .u8(2)
        .wstr("twelve")
        .u32(13)
        .record(1);
}

// Step 4 in the form for requests of version 9 and later.
struct InstallFiles {
    std::string configText = "cfg";
    std::string driverId = "drv-1";
    int16_t field3 = 3;
    int16_t installMethod = 0;
    int32_t dataLength = 0;
    std::string packageName;  // field 6, ASCII
    bool fileFollows = false;
    int16_t configMajor = 1, configMinor = 0, packageMajor = 1, packageMinor = 0;
};

inline std::vector<uint8_t> installFilesRecord(const InstallFiles& f)
{
    return Bytes()
        .str(f.configText)
        .str(f.driverId)
        .u16(static_cast<uint16_t>(f.field3))
        .u16(static_cast<uint16_t>(f.installMethod))
        .u32(static_cast<uint32_t>(f.dataLength))
        .wstr(f.packageName)
        .u8(f.fileFollows ? 1 : 0)
        .u16(static_cast<uint16_t>(f.configMajor))
        .u16(static_cast<uint16_t>(f.configMinor))
        .u16(static_cast<uint16_t>(f.packageMajor))
        .u16(static_cast<uint16_t>(f.packageMinor))
        .record(1);
}

// A file transfer's head: u32 size, u16 name length, the ASCII name as UTF-16
// big-endian units ending in a zero unit (nothing for an empty name).
inline std::vector<uint8_t> fileTransferHead(uint32_t size, const std::string& name)
{
    Bytes head;
    head.u32(size).u16(static_cast<uint16_t>(name.empty() ? 0 : 2 * name.size() + 2));
    if (!name.empty()) {
        for (char c : name)
            head.u8(0).u8(static_cast<uint8_t>(c));
        head.u8(0).u8(0);
    }
    return head.data;
}

// Package names (field 6) that would leave the receive folder or name nothing, with
// the name their file transfer carries: each must refuse the step.
struct StrangeName {
    std::string field6;
    std::string transferName;
};
inline std::vector<StrangeName> strangePackageNames()
{
    return {{"../x", "../x"}, {"../../x", "x"}, {"a/b", "a/b"},   {"..", ".."},
            {".", "."},       {"p\x07.zip", "p.zip"}, {"", ""}};
}

// What the server offers at step 4: the record, then the package and the data block.
struct Offer {
    InstallFiles files;
    std::string transferName;     // name in the file transfer's head
    std::vector<uint8_t> package; // content when the file follows
    std::vector<uint8_t> data;    // the data block (sent when files.dataLength > 0)
};

// A package of `packageSize` bytes under a strange name, then a data block of `dataSize`.
inline Offer strangeOffer(const StrangeName& name, size_t packageSize, size_t dataSize)
{
    Offer offer;
    offer.files.packageName = name.field6;
    offer.files.fileFollows = true;
    offer.files.dataLength = static_cast<int32_t>(dataSize);
    offer.transferName = name.transferName;
    offer.package.assign(packageSize, 'P');
    offer.data.assign(dataSize, 'D');
    return offer;
}

// What came back from the workstation.
struct Answers {
    std::vector<uint8_t> request;    // the request batch
    std::vector<uint8_t> dataResult; // step 3's batch
    int fileAnswer = -1;             // answer byte to the file head
    int fileFinal = -1;              // final byte after the content
    int dataFinal = -1;              // final byte of the data block
};

// Plays the server of one conversation on a free loopback port: answers 1, sends
// the install data and the offer, and reads every answer the sub-protocols ask for.
class ServerPeer {
public:
    explicit ServerPeer(Offer offer)
        : m_listen(commtest::listenLoopback(m_port))
    {
        m_thread = std::thread([this, offer = std::move(offer)] { m_answers.set_value(serve(offer)); });
    }
    ~ServerPeer() { m_thread.join(); }
    ServerPeer(const ServerPeer&) = delete;
    ServerPeer& operator=(const ServerPeer&) = delete;
    uint16_t port() const { return m_port; }
    // Waits until the conversation ended.
    Answers answers() { return m_future.get(); }

private:
    Answers serve(const Offer& offer)
    {
        using commtest::rawBatch;
        Answers out;
        pollfd entry{m_listen.get(), POLLIN, 0};
        if (::poll(&entry, 1, 20000) <= 0)
            return out;
        const transtest::Fd peer(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const int fd = peer.get();
        out.request = commtest::readBatch(fd);
        transtest::writeAll(fd, rawBatch({Bytes().u8(1).record(1)}));
        transtest::writeAll(fd, rawBatch({installDataRecord("Floor 2", "Acme Laser", "ref-1", "10.0.0.9", 9100)}));
        out.dataResult = commtest::readBatch(fd);
        transtest::writeAll(fd, rawBatch({installFilesRecord(offer.files)}));
        if (offer.files.fileFollows) {
            transtest::writeAll(fd, fileTransferHead(static_cast<uint32_t>(offer.package.size()), offer.transferName));
            out.fileAnswer = byteFrom(fd);
            if (out.fileAnswer != 0) {
                transtest::writeAll(fd, offer.package);
                out.fileFinal = byteFrom(fd);
            }
        }
        if (offer.files.dataLength > 0) {
            transtest::writeAll(fd, Bytes().u32(static_cast<uint32_t>(offer.data.size())).data);
            if (byteFrom(fd) >= 0) {
                transtest::writeAll(fd, offer.data);
                out.dataFinal = byteFrom(fd);
            }
        }
        return out;
    }

    static int byteFrom(int fd)
    {
        const std::vector<uint8_t> byte = transtest::readExact(fd, 1);
        return byte.empty() ? -1 : byte[0];
    }

    uint16_t m_port = 0;
    transtest::Fd m_listen;
    std::promise<Answers> m_answers;
    std::future<Answers> m_future = m_answers.get_future();
    std::thread m_thread;
};

} // namespace installwire
