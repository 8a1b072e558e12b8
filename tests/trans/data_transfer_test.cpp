// Raw-data and file transfer between two transports, and against scripted peers.
#include "common/trans/CTQPCommClass/ByteOrder.h"
#include "common/trans/CTQPCommClass/CTrans.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include "tests/support/testutil/SocketPair.h"
#include "tests/trans/TransportPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sys/stat.h>
#include <thread>

using trans::CTrans;
using transtest::Fd;
using transtest::StatusLog;

// The largest single allocation made while a test watches.
namespace {
// Starts false so that allocations by the framework and by other tests leave g_largest alone. Both
// variables are atomic because the sending threads of these tests allocate through the same
// replaced operators.
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};

// Common body of both operator new forms. malloc(0) may return null, which operator new must not
// do, so size 0 asks for one byte; a null from malloc then means real exhaustion and becomes
// bad_alloc.
void* allocate(size_t size)
{
    if (g_watching && size > g_largest)
        g_largest = size;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

// Replacing the global operators covers the whole test binary, so allocations made inside the
// transport are seen as well. Memory comes from malloc, hence each delete form below, sized or
// not, has to end in free.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is (31 * i + 7) mod 256: 7, 38, 69 and so on. As 31 is odd, the sequence repeats only
// after 256 bytes. Piece borders at multiples of 10000 fall inside a period (byte 10000 is 247,
// byte 0 is 7), so a lost or swapped piece breaks the comparison.
Bytes pattern(size_t size)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(i * 31 + 7);
    return out;
}

// Builds the four-byte size that precedes a raw block, lowest byte first: 25000 is 0x61A8 and
// gives A8 61 00 00. The receiver echoes that first byte as its acknowledgement.
Bytes u32le(uint32_t value)
{
    Bytes out(4);
    ByteOrder::storeLE32(out.data(), value);
    return out;
}

// Truncates a file that already exists. Empty content still creates the file, which SenderFailures
// uses to get a file of size 0.
void writeFile(const std::string& path, const Bytes& content)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened reads as empty, so comparing the result with non-empty content also
// proves that the file exists.
Bytes readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Returns bare file names, sorted because directory_iterator gives no defined order. Tests compare
// the full list, so a leftover partial or extra file fails them too.
std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A path that fopen cannot open yields a null FilePtr, which sendFile reports as a missing handle.
trans::FilePtr openFile(const std::string& path)
{
    return trans::FilePtr(std::fopen(path.c_str(), "rb"));
}

// One file transfer between two transports on a socket pair.
struct FileTransfer {
    bool sent = false;
    bool received = false;
    // -1 is a value the receiver does not set in these tests, so it shows that the transfer ended
    // before a decision. The tests see 1 for a new file and 0 when a file was already there, even
    // if it is then overwritten.
    int accepted = -1;
    // Goes in as the caller's wish and comes out as the name used for storing; after a refused
    // name it still holds the caller's text.
    std::wstring name;
    StatusLog senderLog;
    StatusLog receiverLog;
};

// Runs the sender on a second thread and the receiver on the calling one, because each side blocks
// on the other: the sender waits for the answer byte and the final byte, the receiver for header
// and content.
FileTransfer transferFile(const std::string& sourcePath, const std::wstring& sentName,
                          const std::wstring& callerName, const std::wstring& folder)
{
    FileTransfer result;
    result.name = callerName;
    testutil::SocketPair pair;
    CTrans sender(pair.ours.release());
    CTrans receiver(pair.peer.release());
    std::thread sending(
        [&] { result.sent = sender.sendFile(openFile(sourcePath), sentName, result.senderLog.callback()); });
    result.received = receiver.receiveFile(result.name, folder, result.accepted, result.receiverLog.callback());
    // The lambda writes to result and uses sender by reference, so the thread must end before
    // result is returned and the locals go away. The join also makes result.sent readable without
    // a race.
    sending.join();
    return result;
}

} // namespace

// The test plays the receiver by hand: it reads the size, acknowledges it, takes the pieces and
// sends the final byte. The sender blocks at both answers, so it needs its own thread.
TEST(RawData, TwentyFiveThousandBytesTravelInThreePieces)
{
    // Sequenced packets keep every send call apart.
    testutil::SocketPair pair(SOCK_SEQPACKET);
    CTrans sender(pair.ours.release());
    const Bytes data = pattern(25000);
    bool result = false;
    std::thread sending([&] { result = sender.sendData(data.data(), 25000); });

    EXPECT_EQ(transtest::readMessage(pair.peer.get()), u32le(25000));
    // Acknowledges with the lowest byte of the size, 0xA8 from 25000 = 0x61A8.
    ASSERT_TRUE(transtest::writeAll(pair.peer.get(), Bytes{0xA8}));
    Bytes joined;
    for (size_t expected : {10000u, 10000u, 5000u}) {
        const Bytes piece = transtest::readMessage(pair.peer.get());
        EXPECT_EQ(piece.size(), expected);
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    // The closing byte reports the outcome: 1 for a complete block, 2 for a failed one. sendData
    // returns only after reading it.
    ASSERT_TRUE(transtest::writeAll(pair.peer.get(), Bytes{1}));
    sending.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(joined, data);
    // After a finished block the total still holds its size, while the count of sent bytes is back
    // at zero.
    EXPECT_EQ(sender.getTotalBytes(), 25000u);
    EXPECT_EQ(sender.getSentBytes(), 0u);
}

// 123457 bytes make twelve full pieces of 10000 and a rest of 3457. On a stream socket the piece
// borders are lost, so the receiver has to go by the announced size.
TEST(RawData, RoundTripBetweenTransports)
{
    testutil::SocketPair pair;
    CTrans sender(pair.ours.release());
    CTrans receiver(pair.peer.release());
    const Bytes data = pattern(123457);
    bool sent = false;
    std::thread sending([&] { sent = sender.sendData(data.data(), static_cast<uint32_t>(data.size())); });
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t size = 0;
    EXPECT_TRUE(receiver.receiveData(buffer, size));
    sending.join();
    EXPECT_TRUE(sent);
    ASSERT_EQ(size, data.size());
    EXPECT_EQ(Bytes(buffer.get(), buffer.get() + size), data);
}

// Size and content are written in advance without waiting for the acknowledgement. Shutting down
// only the write half ends the stream after 15000 of 20000 bytes, yet leaves the replies readable:
// 0x20 from 20000 = 0x4E20, then 2 for failure.
TEST(RawData, PeerStoppingEarlyGetsFinalByteTwo)
{
    testutil::SocketPair pair;
    CTrans receiver(pair.peer.release());
    ASSERT_TRUE(transtest::writeAll(pair.ours.get(), u32le(20000)));
    ASSERT_TRUE(transtest::writeAll(pair.ours.get(), pattern(15000)));
    ::shutdown(pair.ours.get(), SHUT_WR);
    uint32_t size = 0;
    auto buffer = receiver.receiveData(size);
    EXPECT_TRUE(buffer); // the caller owns the buffer also after a failure
    EXPECT_EQ(size, 20000u);
    EXPECT_EQ(transtest::readToEnd(pair.ours.get(), 2000), (Bytes{0x20, 2}));
}

TEST(RawData, HugeAnnouncedSizeIsRefusedWithoutAllocating)
{
    testutil::SocketPair pair;
    CTrans receiver(pair.peer.release());
    ASSERT_TRUE(transtest::writeAll(pair.ours.get(), u32le(0xFFFFFFFF)));
    ASSERT_TRUE(transtest::writeAll(pair.ours.get(), pattern(30000)));
    ::shutdown(pair.ours.get(), SHUT_WR);

    std::unique_ptr<uint8_t[]> buffer;
    // Starts at a value other than 0 so that the check below proves the receiver reset it.
    uint32_t size = 1;
    // The record is cleared before watching starts, and watching stops before the first EXPECT,
    // because the test framework allocates memory of its own.
    g_largest = 0;
    g_watching = true;
    const bool result = receiver.receiveData(buffer, size);
    g_watching = false;
    EXPECT_FALSE(result);
    EXPECT_FALSE(buffer);
    EXPECT_EQ(size, 0u);
    // The bound of 1 MiB leaves room for small working buffers but is far below the announced 4
    // GiB.
    EXPECT_LT(g_largest.load(), 1u << 20);
    EXPECT_EQ(transtest::readToEnd(pair.ours.get(), 2000), (Bytes{0xFF, 2}));
}

// A size above the caller's limit fails the call, but the 500 bytes must still be consumed. If
// they stayed in the stream, getMessages would take them for the header of the batch that follows.
TEST(RawData, RefusedBlockIsReadAwaySoTheStreamStaysInStep)
{
    testutil::SocketPair pair;
    CTrans receiver(pair.peer.release());
    ASSERT_TRUE(transtest::writeAll(pair.ours.get(), u32le(500)));
    ASSERT_TRUE(transtest::writeAll(pair.ours.get(), pattern(500)));
    Bytes batch(9);
    const Bytes record = {1, 6, 0, 0, 0, 0x5A};
    // The checksum covers the record, not the header, so the record has to be complete first. The
    // 6 is the length of the record in bytes; its last byte, 0x5A, is what getChar returns below.
    trans::BatchHeader{1, 6, trans::batchChecksum(record.data(), record.size())}.writeTo(batch.data());
    batch.insert(batch.end(), record.begin(), record.end());
    ASSERT_TRUE(transtest::writeAll(pair.ours.get(), batch));

    std::unique_ptr<uint8_t[]> buffer;
    uint32_t size = 0;
    // 500 exceeds the limit of 100. The replies are still a full pair: 0xF4, the lowest byte of
    // 500 = 0x01F4, then 2.
    EXPECT_FALSE(receiver.receiveData(buffer, size, 100));
    ASSERT_TRUE(receiver.getMessages({}, nullptr));
    auto message = receiver.getMessageIX(1);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->getChar(), 0x5A);
    EXPECT_EQ(transtest::readExact(pair.ours.get(), 2), (Bytes{0xF4, 2}));
}

// Both calls with size 0 run on the test's own thread and return without waiting for an answer.
// Had they written anything, the receiver would read it as the size of the one-byte block.
TEST(RawData, EmptyBlocks)
{
    testutil::SocketPair pair;
    CTrans sender(pair.ours.release());
    CTrans receiver(pair.peer.release());
    const uint8_t byte = 0x33;
    // Nothing is sent for size 0: the first thing on the wire is the next block.
    EXPECT_FALSE(sender.sendData(&byte, 0));
    EXPECT_FALSE(sender.sendCptData(&byte, 0));
    bool sent = false;
    std::thread sending([&] { sent = sender.sendData(&byte, 1); });
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t size = 0;
    EXPECT_TRUE(receiver.receiveData(buffer, size));
    sending.join();
    EXPECT_TRUE(sent);
    ASSERT_EQ(size, 1u);
    EXPECT_EQ(buffer[0], 0x33);
}

// The sender refuses size 0, so the announcement is written by hand. The receiver still answers in
// full, acknowledgement 0 and final byte 1, and hands out a non-null buffer.
TEST(RawData, ReceivingSizeZeroSucceedsAtOnce)
{
    testutil::SocketPair pair;
    CTrans receiver(pair.peer.release());
    ASSERT_TRUE(transtest::writeAll(pair.ours.get(), u32le(0)));
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t size = 7;
    EXPECT_TRUE(receiver.receiveData(buffer, size));
    EXPECT_TRUE(buffer);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(transtest::readExact(pair.ours.get(), 2), (Bytes{0, 1}));
}

// sendCptData uses the same split into 10000, 10000 and 5000 but sends no size and waits for no
// reply, so no second thread is needed. receiveRAW likewise has no size to go by; here the end of
// the stream stops it.
TEST(RawData, DiscardAndPlainPieces)
{
    testutil::SocketPair pair(SOCK_SEQPACKET);
    CTrans sender(pair.ours.release());
    const Bytes data = pattern(25000);
    EXPECT_TRUE(sender.sendCptData(data.data(), 25000));
    EXPECT_EQ(transtest::readMessage(pair.peer.get()).size(), 10000u);
    EXPECT_EQ(transtest::readMessage(pair.peer.get()).size(), 10000u);
    EXPECT_EQ(transtest::readMessage(pair.peer.get()).size(), 5000u);

    testutil::SocketPair stream;
    CTrans discarding(stream.peer.release());
    ASSERT_TRUE(transtest::writeAll(stream.ours.get(), pattern(25000)));
    ::shutdown(stream.ours.get(), SHUT_WR);
    discarding.receiveRAW();
    uint8_t byte = 0;
    EXPECT_EQ(discarding.iGetData(&byte, 1, 100), 0); // all of it was read
}

TEST(FileTransfer, NameFormsOnTheWire)
{
    transtest::TempDir dir;
    writeFile(dir.path() + "/source", pattern(10));

    // Terminated form with a callback; the receiver declines.
    testutil::SocketPair pair(SOCK_SEQPACKET);
    CTrans sender(pair.ours.release());
    StatusLog log;
    bool sent = false;
    std::thread sending([&] { sent = sender.sendFile(openFile(dir.path() + "/source"), L"ab", log.callback()); });
    // The header is a four-byte size (10) and a two-byte name length (6), both lowest byte first.
    // The name follows in two-byte units, highest byte first: 'a', 'b' and a zero terminator,
    // which counts towards the length.
    EXPECT_EQ(transtest::readMessage(pair.peer.get()), (Bytes{10, 0, 0, 0, 6, 0, 0x00, 0x61, 0x00, 0x62, 0x00, 0x00}));
    // Answer 0 declines the file. The sender treats that as a regular end: it returns true, sends
    // no content and waits for no final byte.
    ASSERT_TRUE(transtest::writeAll(pair.peer.get(), Bytes{0}));
    sending.join();
    EXPECT_TRUE(sent);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].text, "CTrans::sendFile Client will not accept the file");
    EXPECT_EQ(log.entries[0].level, 1);
    // No content crossed.
    sender.closeConnection();
    // An empty read means end of stream. Closing the sender first keeps this read from blocking,
    // and any content sent earlier would show up here.
    EXPECT_TRUE(transtest::readMessage(pair.peer.get()).empty());

    // Marked form of the memory-block sender.
    testutil::SocketPair second(SOCK_SEQPACKET);
    CTrans blockSender(second.ours.release());
    const Bytes block = {1, 2, 3};
    std::thread blockSending([&] { sent = blockSender.sendDataAsFile(block.data(), 3, L"ab"); });
    // The length is 6 again, but here FF FE leads the name and no terminator follows. The units
    // after the mark still have their highest byte first.
    EXPECT_EQ(transtest::readMessage(second.peer.get()), (Bytes{3, 0, 0, 0, 6, 0, 0xFF, 0xFE, 0x00, 0x61, 0x00, 0x62}));
    ASSERT_TRUE(transtest::writeAll(second.peer.get(), Bytes{1}));
    EXPECT_EQ(transtest::readMessage(second.peer.get()), block);
    ASSERT_TRUE(transtest::writeAll(second.peer.get(), Bytes{1}));
    blockSending.join();
    EXPECT_TRUE(sent);
}

TEST(FileTransfer, FileGoesInPiecesAndIsStoredUnderTheReceivedName)
{
    transtest::TempDir source;
    transtest::TempDir folder;
    const Bytes content = pattern(25000);
    writeFile(source.path() + "/job", content);
    const FileTransfer t = transferFile(source.path() + "/job", L"abc.cab", L"", folder.wpath());
    EXPECT_TRUE(t.sent);
    EXPECT_TRUE(t.received);
    EXPECT_EQ(t.accepted, 1);
    EXPECT_EQ(t.name, L"abc.cab");
    EXPECT_EQ(readFile(folder.path() + "/abc.cab"), content);
    EXPECT_TRUE(t.receiverLog.entries.empty());
}

// The caller's name supplies the stem and the sent name the extension. So "job.pdf" with a sent
// "abc" becomes "job": the caller's extension is dropped and the sender has none to add. Without a
// caller's name, the sent name is used from behind its last slash.
TEST(FileTransfer, TargetNameRules)
{
    transtest::TempDir source;
    writeFile(source.path() + "/job", pattern(100));
    struct Case {
        std::wstring sent;
        std::wstring caller;
        std::wstring expectedName;
    };
    const std::vector<Case> cases = {
        {L"abc.cab", L"job", L"job.cab"},
        {L"abc", L"job.pdf", L"job"},
        {L"", L"job.pdf", L"job"},
        {L"../x.cab", L"", L"x.cab"},
        {L"/etc/dir/x.cab", L"", L"x.cab"},
        {L"a.b.c", L"", L"a.b.c"},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps earlier results from counting as existing files and
        // lets the listing be compared with exactly one name.
        transtest::TempDir folder;
        const FileTransfer t = transferFile(source.path() + "/job", c.sent, c.caller, folder.wpath());
        EXPECT_TRUE(t.received) << W2A(c.sent.c_str());
        EXPECT_TRUE(t.sent);
        EXPECT_EQ(t.name, c.expectedName);
        EXPECT_EQ(entries(folder.path()), std::vector<std::string>{W2A(c.expectedName.c_str())});
    }
}

// With an empty folder the caller's name is itself the full path. The extension rule still
// applies: the sent name is empty, so ".cab" is removed and nothing replaces it.
TEST(FileTransfer, CallerPathWithoutFolder)
{
    transtest::TempDir source;
    transtest::TempDir folder;
    writeFile(source.path() + "/job", pattern(100));
    const std::wstring path = folder.wpath() + L"/Pellora-1.cab";
    const FileTransfer t = transferFile(source.path() + "/job", L"", path, L"");
    EXPECT_TRUE(t.received);
    EXPECT_EQ(t.name, folder.wpath() + L"/Pellora-1");
    EXPECT_EQ(readFile(folder.path() + "/Pellora-1"), pattern(100));
}

// Narrowing keeps the low byte of each character: U+012E becomes 0x2E, a dot, U+012F becomes 0x2F,
// a slash, and U+0100 becomes a zero that ends the string. The check therefore has to look at the
// narrowed name, since the wide one looks harmless.
TEST(FileTransfer, NamesUnsafeAfterNarrowingAreRefused)
{
    transtest::TempDir source;
    writeFile(source.path() + "/job", pattern(15000));
    const std::vector<std::wstring> names = {
        L"\u012E\u012E",        // ".."
        L"\u012E",              // "."
        L"a\u012Fb.cab",        // "a/b.cab"
        L"dir/\u012E\u012E",    // ".." after the cut
        L"\u0100x.cab",         // ""
        L"dir/",                // ""
        L"a\u010Ab",            // control byte
    };
    for (const auto& name : names) {
        transtest::TempDir folder;
        // A caller's name does not rescue a bad sent name: the transfer is refused even though the
        // stem would come from "job".
        for (const std::wstring& caller : {std::wstring(), std::wstring(L"job")}) {
            const FileTransfer t = transferFile(source.path() + "/job", name, caller, folder.wpath());
            EXPECT_FALSE(t.received) << W2A(name.c_str());
            EXPECT_FALSE(t.sent);
            EXPECT_EQ(t.accepted, -1);
            EXPECT_EQ(t.name, caller);
            EXPECT_TRUE(entries(folder.path()).empty());
        }
    }
    EXPECT_TRUE(entries(source.path()) == std::vector<std::string>{"job"});
}

// The target folder lies inside another temporary folder, so "../x" points at a real file the test
// can inspect. Its three bytes must survive, and the last caller's name turns into ".." only by
// narrowing.
TEST(FileTransfer, CallerNamesThatLeaveTheFolderAreRefused)
{
    transtest::TempDir source;
    transtest::TempDir top;
    writeFile(source.path() + "/job", pattern(15000));
    const std::string folder = top.path() + "/in";
    std::filesystem::create_directory(folder);
    writeFile(top.path() + "/x", pattern(3));
    for (const std::wstring caller : {L"../x", L"a/b", L"..", L".", L"x\u0001", L"\u012E\u012E"}) {
        const FileTransfer t = transferFile(source.path() + "/job", L"x", caller, A2W(folder.c_str()));
        EXPECT_FALSE(t.received) << W2A(caller.c_str());
        EXPECT_FALSE(t.sent);
        EXPECT_EQ(t.name, caller);
        EXPECT_TRUE(entries(folder).empty());
    }
    EXPECT_EQ(readFile(top.path() + "/x"), pattern(3));
}

// With neither name there is nothing to store under. The receiver fails before deciding on
// acceptance, so accepted stays -1, and the sender learns of the failure as well.
TEST(FileTransfer, NoNameAtAllIsReadAwayAndFails)
{
    transtest::TempDir source;
    transtest::TempDir folder;
    writeFile(source.path() + "/job", pattern(25000));
    const FileTransfer t = transferFile(source.path() + "/job", L"", L"", folder.wpath());
    EXPECT_FALSE(t.received);
    EXPECT_FALSE(t.sent);
    EXPECT_EQ(t.accepted, -1);
    EXPECT_TRUE(entries(folder.path()).empty());
}

TEST(FileTransfer, ExistingFiles)
{
    transtest::TempDir source;
    const Bytes content = pattern(20000);
    writeFile(source.path() + "/job", content);

    // Same size, ours, not writable by others: declined, left untouched.
    {
        transtest::TempDir folder;
        // The old bytes differ from the pattern being sent, so the content shows whether the file
        // was kept or replaced.
        const Bytes old(20000, 0x11);
        writeFile(folder.path() + "/job.cab", old);
        ::chmod((folder.path() + "/job.cab").c_str(), 0644);
        const FileTransfer t = transferFile(source.path() + "/job", L"job.cab", L"", folder.wpath());
        EXPECT_TRUE(t.received);
        EXPECT_TRUE(t.sent);
        // Declining counts as success on both sides, because a file of the right size is already
        // present. accepted is also 0 in the overwriting cases below, so only the content and the
        // logs tell them apart.
        EXPECT_EQ(t.accepted, 0);
        EXPECT_EQ(readFile(folder.path() + "/job.cab"), old);
        ASSERT_EQ(t.senderLog.entries.size(), 1u);
        EXPECT_EQ(t.senderLog.entries[0].text, "CTrans::sendFile Client will not accept the file");
    }
    // Another size: overwritten after a level-3 text.
    {
        transtest::TempDir folder;
        writeFile(folder.path() + "/job.cab", Bytes(5, 0x11));
        const FileTransfer t = transferFile(source.path() + "/job", L"job.cab", L"", folder.wpath());
        EXPECT_TRUE(t.received);
        EXPECT_TRUE(t.sent);
        EXPECT_EQ(t.accepted, 0);
        EXPECT_EQ(readFile(folder.path() + "/job.cab"), content);
        ASSERT_EQ(t.receiverLog.entries.size(), 1u);
        EXPECT_EQ(t.receiverLog.entries[0].text,
                  "CTrans::receiveFile file exists but is wrong size, will accept file transfer and overwrite");
        EXPECT_EQ(t.receiverLog.entries[0].level, 3);
    }
    // Same size but writable by others: not trusted.
    {
        transtest::TempDir folder;
        writeFile(folder.path() + "/job.cab", Bytes(20000, 0x11));
        ::chmod((folder.path() + "/job.cab").c_str(), 0666);
        const FileTransfer t = transferFile(source.path() + "/job", L"job.cab", L"", folder.wpath());
        EXPECT_TRUE(t.received);
        EXPECT_EQ(t.accepted, 0);
        EXPECT_EQ(readFile(folder.path() + "/job.cab"), content);
    }
}

// Size and mode match the case that is declined in ExistingFiles; only the owner differs. That
// isolates the owner check.
TEST(FileTransfer, SameSizeFileOfAnotherOwnerIsNotTrusted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    transtest::TempDir source;
    transtest::TempDir folder;
    const Bytes content = pattern(20000);
    writeFile(source.path() + "/job", content);
    const std::string target = folder.path() + "/job.cab";
    writeFile(target, Bytes(20000, 0x11));
    ::chmod(target.c_str(), 0644);
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    const FileTransfer t = transferFile(source.path() + "/job", L"job.cab", L"", folder.wpath());
    EXPECT_TRUE(t.received);
    EXPECT_EQ(t.accepted, 0);
    EXPECT_EQ(readFile(target), content);
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u); // a fresh file of ours, not the old one refilled
}

// The link's target has the same 300 bytes as the source, so a size check that followed the link
// would find a match. Both sides must fail and the target must keep its content.
TEST(FileTransfer, SymlinkAtTheTargetIsNotFollowed)
{
    transtest::TempDir source;
    transtest::TempDir folder;
    transtest::TempDir elsewhere;
    writeFile(source.path() + "/job", pattern(300));
    const std::string victim = elsewhere.path() + "/victim";
    writeFile(victim, Bytes(300, 0x11));
    ASSERT_EQ(::symlink(victim.c_str(), (folder.path() + "/job.cab").c_str()), 0);
    const FileTransfer t = transferFile(source.path() + "/job", L"job.cab", L"", folder.wpath());
    EXPECT_FALSE(t.received);
    EXPECT_FALSE(t.sent);
    EXPECT_EQ(readFile(victim), Bytes(300, 0x11));
}

TEST(FileTransfer, SenderStoppingEarlyLeavesNoFile)
{
    transtest::TempDir folder;
    testutil::SocketPair pair;
    CTrans receiver(pair.peer.release());
    Bytes head(6);
    // Announces 20000 bytes of content and a name of 4 bytes: one character and the terminator,
    // two bytes each.
    trans::FileTransferHeader{20000, 4}.writeTo(head.data());
    head.insert(head.end(), {0x00, 0x78, 0x00, 0x00}); // "x"
    ASSERT_TRUE(transtest::writeAll(pair.ours.get(), head));
    ASSERT_TRUE(transtest::writeAll(pair.ours.get(), pattern(15000)));
    ::shutdown(pair.ours.get(), SHUT_WR);
    std::wstring name;
    int accepted = -1;
    StatusLog log;
    EXPECT_FALSE(receiver.receiveFile(name, folder.wpath(), accepted, log.callback()));
    // The decision to accept is made before the content arrives, so it stays 1 although the
    // transfer fails later.
    EXPECT_EQ(accepted, 1);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].text, "CTrans::receiveFile iGetData failed");
    EXPECT_EQ(log.entries[0].level, 2);
    // The 15000 bytes that did arrive must not remain as a partial file.
    EXPECT_TRUE(entries(folder.path()).empty());
    // First the answer 1 that accepts the file, then the final byte 2 for the failed content.
    EXPECT_EQ(transtest::readToEnd(pair.ours.get(), 2000), (Bytes{1, 2}));
}

// Each of the first three calls must fail without writing to the socket. The last check relies on
// that: the six bytes it reads are the first on the wire.
TEST(FileTransfer, SenderFailures)
{
    transtest::TempDir dir;
    testutil::SocketPair pair;
    CTrans sender(pair.ours.release());
    StatusLog log;
    EXPECT_FALSE(sender.sendFile(trans::FilePtr(), L"x", log.callback()));
    writeFile(dir.path() + "/empty", {});
    EXPECT_FALSE(sender.sendFile(openFile(dir.path() + "/empty"), L"x", log.callback()));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"CTrans::sendFile no file handle supplied",
                                                     "CTrans::sendFile file size is 0"}));
    EXPECT_EQ(log.entries[0].level, 3);
    EXPECT_EQ(log.entries[1].level, 3);
    EXPECT_FALSE(sender.sendFile(dir.wpath() + L"/missing", L"x"));

    // The answer-byte form announces an empty, nameless file for a missing path.
    ASSERT_TRUE(transtest::writeAll(pair.peer.get(), Bytes{1}));
    uint8_t answer = 9;
    EXPECT_FALSE(sender.sendFile(dir.wpath() + L"/missing", L"x", &answer));
    EXPECT_EQ(answer, 1);
    // Four zero bytes of size and two of name length: the header alone, with no name behind it.
    EXPECT_EQ(transtest::readExact(pair.peer.get(), 6), (Bytes{0, 0, 0, 0, 0, 0}));
}

TEST(FileTransfer, MarkedFormWithAnswerByteRoundTrips)
{
    transtest::TempDir source;
    transtest::TempDir folder;
    writeFile(source.path() + "/job.pdf", pattern(12345));
    testutil::SocketPair pair;
    CTrans sender(pair.ours.release());
    CTrans receiver(pair.peer.release());
    uint8_t answer = 9;
    bool sent = false;
    std::thread sending([&] { sent = sender.sendFile(source.wpath() + L"/job.pdf", L"r\u00E9sum\u00E9.pdf", &answer); });
    std::wstring name;
    EXPECT_TRUE(receiver.receiveFile(name, folder.wpath()));
    sending.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(name, L"r\u00E9sum\u00E9.pdf");
    // On disk each accented letter is the single byte 0xE9, the low byte of U+00E9, and not a
    // UTF-8 pair, while the returned wide name keeps the original characters.
    EXPECT_EQ(readFile(folder.path() + "/r\xE9sum\xE9.pdf"), pattern(12345));
}
