// Raw-data and file-transfer sub-protocols of CTrans.
#include "common/trans/CTQPCommClass/CTrans.h"

#include "common/trans/CTQPCommClass/ByteOrder.h"
#include "common/trans/CTQPCommClass/FileReceive.h"
#include "common/trans/CTQPCommClass/PlatformShims.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trans {

// Fixed little-endian layout, so out needs kWireSize bytes: a size of 1000 with a 10-byte name
// gives E8 03 00 00 0A 00.
void FileTransferHeader::writeTo(uint8_t* out) const
{
    ByteOrder::storeLE32(out, fileSize);
    ByteOrder::storeLE16(out + 4, nameLength);
}

FileTransferHeader FileTransferHeader::readFrom(const uint8_t* in)
{
    FileTransferHeader header;
    header.fileSize = ByteOrder::loadLE32(in);
    header.nameLength = ByteOrder::loadLE16(in + 4);
    return header;
}

namespace {

// The name as UTF-16 big-endian units: either ending in a zero unit, or led
// by the bytes FF FE (the mark as this protocol writes it for big-endian).
std::vector<uint8_t> encodeTransferName(const std::wstring& name, bool marked)
{
    const unicode::UTFConverter converter(name);
    const auto units = converter.getUTF16String(false, unicode::HostEndian);
    size_t count = converter.numberOfUTF16Bytes(false) / 2;
    // The length field is a u16: cut a name that does not fit, never inside a pair.
    const size_t most = (0xFFFF - 2) / 2;
    // most is 32766 units, which with the two extra bytes makes 65534, just within the u16. When
    // the last unit kept is a high surrogate it goes too, since its other half was cut off.
    if (count > most) {
        count = most;
        if (units[count - 1] >= 0xD800 && units[count - 1] <= 0xDBFF)
            --count;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(2 * count + 2);
    if (marked) {
        bytes.push_back(0xFF);
        bytes.push_back(0xFE);
    }
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(units[i] >> 8));
        bytes.push_back(static_cast<uint8_t>(units[i]));
    }
    // Marked or not, two bytes are added, so even an empty name has length 2.
    if (!marked) {
        bytes.push_back(0);
        bytes.push_back(0);
    }
    return bytes;
}

std::wstring decodeTransferName(const std::vector<uint8_t>& bytes)
{
    // The extra zero unit ends the text even when the sender sent no terminator. An odd last byte
    // is dropped: 5 bytes copy 2 units into a 3-unit buffer.
    std::vector<uint16_t> units(bytes.size() / 2 + 1, 0);
    std::memcpy(units.data(), bytes.data(), (bytes.size() / 2) * 2);
    return unicode::UTFConverter(units.data(), unicode::BigEndian).getWString();
}

// A path ending in '/' gives an empty name, which isSafeFileName then rejects in receiveFile.
std::wstring finalComponent(const std::wstring& path)
{
    const size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Extension of a file name including its dot; "." and ".." have none.
std::wstring extensionOf(const std::wstring& component)
{
    if (component == L"." || component == L"..")
        return L"";
    // The last dot counts: "a.tar.gz" gives ".gz", and a name like ".profile" is all extension.
    const size_t dot = component.rfind(L'.');
    return dot == std::wstring::npos ? L"" : component.substr(dot);
}

// Works on the last component alone, so a dot in a folder name is no extension: "v1.2/job" with
// ".pdf" becomes "v1.2/job.pdf". An empty extension strips the old one: "job.tmp" becomes "job".
std::wstring replaceExtension(const std::wstring& path, const std::wstring& extension)
{
    const size_t slash = path.rfind(L'/');
    const size_t start = slash == std::wstring::npos ? 0 : slash + 1;
    const std::wstring component = path.substr(start);
    const std::wstring current = extensionOf(component);
    return path.substr(0, start) + component.substr(0, component.size() - current.size()) + extension;
}

// Closes its descriptor once, on every way out.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // For callers that need the result, since a delayed write error can surface here. Clearing fd
    // keeps the destructor from closing the same number again, when it may belong to another file.
    int close()
    {
        const int result = ::close(fd);
        fd = -1;
        return result;
    }
};

// write may take fewer bytes than asked, which moves the loop on, or be interrupted by a signal,
// which repeats the call. A return of 0 counts as failure, so the loop cannot spin without
// progress.
bool writeAll(int fd, const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool isSafeFileName(const std::wstring& name)
{
    const std::string narrow = W2A(name.c_str());
    // The length comparison also catches an embedded zero: c_str() ends there, so the narrow text
    // comes out shorter than the name.
    if (narrow.empty() || narrow == "." || narrow == ".." || narrow.size() != name.size())
        return false;
    for (unsigned char c : narrow) {
        if (c == '/' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

ReceivedFile storeReceivedFile(CTrans& transport, const std::string& path, uint32_t size, uint16_t chunkSize,
                               mode_t mode, const StatusCallback& callback)
{
    auto answer = [&](uint8_t value) { return transport.iSendData(&value, 1) == 1; };
    ReceivedFile result;
    // An existing file of the announced size is kept only when nobody but the
    // daemon can have put or changed it there.
    struct stat status {};
    // lstat looks at a symbolic link itself, so a link fails the regular-file test and is neither
    // kept nor followed.
    result.existed = ::lstat(path.c_str(), &status) == 0;
    const bool trusted = result.existed && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
                         (status.st_mode & S_IWOTH) == 0 && status.st_size == static_cast<off_t>(size);
    if (trusted) {
        result.ok = true;
        result.lastByteSent = answer(kTransferDeclined);
        return result;
    }
    answer(kTransferWanted);
    if (result.existed) {
        reportStatus(callback, "CTrans::receiveFile file exists but is wrong size, will accept file transfer and overwrite",
               0, kStatusException);
        // A fresh file replaces the old one; anything but a regular file stays
        // and makes the create below fail.
        if (S_ISREG(status.st_mode))
            ::unlink(path.c_str());
    }

    // O_EXCL makes the create fail when the path exists again by now, symbolic links included, so
    // the content goes only into a file made here.
    FileDescriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (file.fd < 0) {
        answer(kTransferFailed);
        return result;
    }
    // Common way out once the file is open. Removing the file matters most after a failed close:
    // it then has the announced size, and the next transfer could take it for a copy already held.
    // The error code is an argument, so it is read before close and unlink can change it.
    auto failWith = [&](const std::string& text, unsigned int code, int level) {
        reportStatus(callback, text, code, level);
        if (file.fd >= 0)
            file.close();
        ::unlink(path.c_str());
        answer(kTransferFailed);
        return result;
    };
    const std::string writeFailed = "CTrans::receiveFile file fwrite failed (" + path + ")";
    std::vector<uint8_t> piece(chunkSize);
    // Reads exactly the announced size: 10000 bytes in chunks of 4096 come as 4096, 4096 and 1808.
    // chunkSize must be above 0, or got would never advance. A size of 0 skips the loop and leaves
    // an empty file.
    for (uint32_t got = 0; got < size;) {
        const uint32_t want = std::min<uint32_t>(chunkSize, size - got);
        if (transport.getData(piece.data(), want) != static_cast<int>(want))
            return failWith("CTrans::receiveFile iGetData failed", WSAGetLastError(), kStatusFailure);
        if (!writeAll(file.fd, piece.data(), want))
            return failWith(writeFailed, 0, kStatusException);
        got += want;
    }
    // Success waits for close, where a write error can still show. fd is -1 by then, so failWith
    // does not close again.
    if (file.close() != 0)
        return failWith(writeFailed, 0, kStatusException);
    result.ok = true;
    result.lastByteSent = answer(kTransferReceived);
    return result;
}

bool CTrans::sendByte(uint8_t value)
{
    return iSendData(&value, 1) == 1;
}

bool CTrans::readByte(uint8_t& value)
{
    return iGetData(&value, 1, m_headerTimeoutMs) == 1;
}

// False at the first piece not sent whole; earlier pieces are already out by then.
bool CTrans::sendPieces(const uint8_t* bytes, uint32_t size)
{
    for (uint32_t sent = 0; sent < size;) {
        const uint32_t piece = std::min<uint32_t>(m_chunkSize, size - sent);
        if (iSendData(bytes + sent, piece) != static_cast<int>(piece))
            return false;
        sent += piece;
    }
    return true;
}

// Reads in chunks so a large announced size needs no large buffer, and gives up silently at the
// first short read.
void CTrans::discard(uint32_t size)
{
    std::vector<uint8_t> piece(m_chunkSize);
    for (uint32_t left = size; left > 0;) {
        const uint32_t want = std::min<uint32_t>(m_chunkSize, left);
        if (getData(piece.data(), want) != static_cast<int>(want))
            return;
        left -= want;
    }
}

uint32_t CTrans::getSentBytes() const
{
    return 0;
}

// The size last announced, set before the content moves; it is no count of bytes transferred.
uint32_t CTrans::getTotalBytes() const
{
    return m_totalBytes;
}

// ---- raw data ----

bool CTrans::sendData(const uint8_t* bytes, uint32_t size)
{
    if (size == 0 || bytes == nullptr)
        return false;
    m_totalBytes = size;
    uint8_t head[4];
    ByteOrder::storeLE32(head, size);
    if (iSendData(head, sizeof(head)) != static_cast<int>(sizeof(head)))
        return false;
    uint8_t answer = 0;
    readByte(answer); // the receiver echoes the size's low byte; not judged
    // The result is dropped because the final byte decides: a receiver that did not get every byte
    // does not answer kTransferReceived.
    sendPieces(bytes, size);
    uint8_t final = 0;
    return readByte(final) && final == kTransferReceived;
}

// Pieces only: no size head, no echo and no final byte. True says the bytes were sent, not that
// the peer accepted them.
bool CTrans::sendCptData(const uint8_t* bytes, uint32_t size)
{
    if (size == 0 || bytes == nullptr)
        return false;
    return sendPieces(bytes, size);
}

bool CTrans::receiveData(std::unique_ptr<uint8_t[]>& buffer, uint32_t& size, uint32_t maxSize)
{
    buffer.reset();
    size = 0;
    uint8_t head[4];
    if (iGetData(head, sizeof(head), m_headerTimeoutMs) != static_cast<int>(sizeof(head)))
        return false;
    const uint32_t announced = ByteOrder::loadLE32(head);
    m_totalBytes = announced;
    // The echo goes out before the size is checked, because sendData waits for it either way; 1000
    // (0x3E8) is echoed as E8.
    sendByte(static_cast<uint8_t>(announced & 0xFF));
    if (announced > maxSize) {
        // Too large for the caller: read it away so the connection stays in step.
        discard(announced);
        sendByte(kTransferFailed);
        return false;
    }
    // Allocated only after the limit check, so the announced size cannot demand more than maxSize.
    // An announced 0 gives an empty but non-null buffer and success.
    buffer = std::make_unique<uint8_t[]>(announced);
    size = announced;
    for (uint32_t got = 0; got < announced;) {
        const uint32_t piece = std::min<uint32_t>(m_chunkSize, announced - got);
        // buffer and size stay set after this failure, so the return value alone tells a whole
        // block from a partial one.
        if (getData(buffer.get() + got, piece) != static_cast<int>(piece)) {
            sendByte(kTransferFailed);
            return false;
        }
        got += piece;
    }
    sendByte(kTransferReceived);
    return true;
}

std::unique_ptr<uint8_t[]> CTrans::receiveData(uint32_t& size, uint32_t maxSize)
{
    std::unique_ptr<uint8_t[]> buffer;
    receiveData(buffer, size, maxSize);
    return buffer;
}

// Drops input until a read comes up short; the bytes of that last read are dropped as well.
void CTrans::receiveRAW()
{
    std::vector<uint8_t> piece(m_chunkSize);
    while (getData(piece.data(), m_chunkSize) == static_cast<int>(m_chunkSize)) {
    }
}

// ---- files ----

bool CTrans::sendFileContent(FilePtr file, uint32_t size, const std::wstring& name, bool markedName,
                             const StatusCallback& callback, uint8_t* answerOut)
{
    m_fileName = name;
    m_totalBytes = size;
    const std::vector<uint8_t> nameBytes = encodeTransferName(name, markedName);
    std::vector<uint8_t> head(FileTransferHeader::kWireSize);
    FileTransferHeader{size, static_cast<uint16_t>(nameBytes.size())}.writeTo(head.data());
    head.insert(head.end(), nameBytes.begin(), nameBytes.end());
    if (iSendData(head.data(), static_cast<uint32_t>(head.size())) != static_cast<int>(head.size()))
        return false;

    // Only an answer that arrived and is 0 declines the content.
    uint8_t answer = kTransferWanted;
    const bool answered = readByte(answer);
    if (answered && answerOut != nullptr)
        *answerOut = answer;
    // A decline counts as success. The receiver sends it for a file it already holds, and
    // receiveFile also for one above its size limit.
    if (answered && answer == kTransferDeclined) {
        file.reset();
        reportStatus(callback, "CTrans::sendFile Client will not accept the file", 0, kStatusInformation);
        return true;
    }

    std::vector<uint8_t> piece(m_chunkSize);
    for (uint32_t sent = 0; sent < size;) {
        const uint32_t want = std::min<uint32_t>(m_chunkSize, size - sent);
        const size_t got = std::fread(piece.data(), 1, want, file.get());
        if (got == 0)
            break; // the file ended early
        if (iSendData(piece.data(), static_cast<uint32_t>(got)) != static_cast<int>(got))
            break;
        sent += static_cast<uint32_t>(got);
    }
    // Closed before the wait, so the file is not held open meanwhile. After an early break the
    // receiver is short of bytes and does not answer kTransferReceived, which makes the result
    // false.
    file.reset();
    uint8_t final = 0;
    return readByte(final) && final == kTransferReceived;
}

namespace {

// Size of an open file, or -1 when it cannot be announced in a u32.
int64_t announcedSize(FILE* file)
{
    struct stat status {};
    // A failed fstat looks like an empty file to the callers, which both refuse 0. The largest
    // size that passes is 4294967295.
    if (::fstat(::fileno(file), &status) != 0)
        return 0;
    if (status.st_size > static_cast<off_t>(UINT32_MAX))
        return -1;
    return status.st_size;
}

} // namespace

bool CTrans::sendFile(FilePtr file, const std::wstring& name, const StatusCallback& callback)
{
    if (!file) {
        reportStatus(callback, "CTrans::sendFile no file handle supplied", 0, kStatusException);
        return false;
    }
    const int64_t size = announcedSize(file.get());
    if (size == 0) {
        reportStatus(callback, "CTrans::sendFile file size is 0", 0, kStatusException);
        return false;
    }
    if (size < 0)
        return false; // 4 GiB or more would be announced wrongly
    // This form ends the name in a zero unit; the overload with an answer byte leads it with FF FE
    // and reports no status.
    return sendFileContent(std::move(file), static_cast<uint32_t>(size), name, false, callback, nullptr);
}

bool CTrans::sendFile(FilePtr file, const std::wstring& name, uint8_t* answer)
{
    if (!file)
        return false;
    const int64_t size = announcedSize(file.get());
    if (size <= 0)
        return false;
    return sendFileContent(std::move(file), static_cast<uint32_t>(size), name, true, StatusCallback(),
                           answer);
}

bool CTrans::sendFile(const std::wstring& path, const std::wstring& name)
{
    FilePtr file(_wfopen(path.c_str(), L"rb"));
    if (!file)
        return false;
    return sendFile(std::move(file), name, StatusCallback());
}

bool CTrans::sendFile(const std::wstring& path, const std::wstring& name, uint8_t* answer)
{
    FilePtr file(_wfopen(path.c_str(), L"rb"));
    if (file)
        return sendFile(std::move(file), name, answer);
    // The peer may already be waiting for a head, so one with size 0 and no name is sent. The
    // result is false whatever the answer is.
    uint8_t head[FileTransferHeader::kWireSize];
    FileTransferHeader{0, 0}.writeTo(head);
    if (iSendData(head, sizeof(head)) == static_cast<int>(sizeof(head))) {
        uint8_t value = 0;
        if (readByte(value) && answer != nullptr)
            *answer = value;
    }
    return false;
}

bool CTrans::sendDataAsFile(const uint8_t* bytes, uint32_t size, const std::wstring& name)
{
    if (bytes == nullptr && size > 0)
        return false;
    m_fileName = name;
    m_totalBytes = size;
    const std::vector<uint8_t> nameBytes = encodeTransferName(name, true);
    std::vector<uint8_t> head(FileTransferHeader::kWireSize);
    FileTransferHeader{size, static_cast<uint16_t>(nameBytes.size())}.writeTo(head.data());
    head.insert(head.end(), nameBytes.begin(), nameBytes.end());
    if (iSendData(head.data(), static_cast<uint32_t>(head.size())) != static_cast<int>(head.size()))
        return false;
    Sleep(150);
    uint8_t answer = kTransferWanted;
    // As in sendFileContent, only a decline that arrived stops the content.
    if (readByte(answer) && answer == kTransferDeclined)
        return true;
    sendPieces(bytes, size);
    Sleep(100);
    uint8_t final = 0;
    return readByte(final) && final == kTransferReceived;
}

bool CTrans::receiveFile(std::wstring& name, const std::wstring& folder)
{
    int accepted = 0;
    return receiveFile(name, folder, accepted, StatusCallback());
}

void CTrans::setFileSizeLimit(uint32_t bytes)
{
    // A file of exactly this size still passes in receiveFile; discardFile does not use the limit.
    m_fileSizeLimit = bytes;
}

bool CTrans::readFileHead(FileTransferHeader& head, std::wstring& name)
{
    // Two reads, since the head tells how long the name is; the u16 length keeps the name buffer
    // under 64 KiB.
    uint8_t headBytes[FileTransferHeader::kWireSize];
    if (iGetData(headBytes, sizeof(headBytes), m_headerTimeoutMs) != static_cast<int>(sizeof(headBytes)))
        return false;
    head = FileTransferHeader::readFrom(headBytes);
    m_totalBytes = head.fileSize;
    name.clear();
    if (head.nameLength != 0) {
        std::vector<uint8_t> nameBytes(head.nameLength);
        if (iGetData(nameBytes.data(), head.nameLength, m_headerTimeoutMs) != static_cast<int>(head.nameLength))
            return false;
        name = decodeTransferName(nameBytes);
    }
    return true;
}

// The content is read away and the transfer fails, so the sender gets its
// final byte and the connection stays in step.
bool CTrans::refuseFile(uint32_t size)
{
    m_fileRefused = true;
    // Wanted, although the file is refused: a decline would make the sender report success. With
    // the content read away, kTransferFailed arrives as the final byte and the sender returns
    // false.
    sendByte(kTransferWanted);
    discard(size);
    sendByte(kTransferFailed);
    return false;
}

// Tells a refusal from a broken connection after receiveFile returned false. The next receiveFile
// clears it.
bool CTrans::fileRefused() const
{
    return m_fileRefused;
}

bool CTrans::discardFile()
{
    FileTransferHeader head;
    std::wstring received;
    if (readFileHead(head, received))
        refuseFile(head.fileSize);
    return false;
}

bool CTrans::receiveFile(std::wstring& name, const std::wstring& folder, int& accepted,
                         const StatusCallback& callback)
{
    m_fileRefused = false;
    FileTransferHeader head;
    std::wstring received;
    if (!readFileHead(head, received))
        return false;

    const bool hasReceivedName = !received.empty();
    const std::wstring receivedName = hasReceivedName ? finalComponent(received) : L"";
    if (hasReceivedName && !isSafeFileName(receivedName))
        return refuseFile(head.fileSize);
    std::wstring target;
    // A name given by the caller wins but takes the extension of the received one: "job.tmp" with
    // "x/report.pdf" becomes "job.pdf". With neither name there is nothing to store under.
    if (!name.empty())
        target = replaceExtension(name, extensionOf(receivedName));
    else if (hasReceivedName)
        target = receivedName;
    else
        return refuseFile(head.fileSize);
    // Whoever chose the name, a file put into a folder stays inside it.
    if (!folder.empty() && !isSafeFileName(target))
        return refuseFile(head.fileSize);
    if (head.fileSize > m_fileSizeLimit) {
        // Declined before anything is created: no content follows.
        m_fileRefused = true;
        sendByte(kTransferDeclined);
        return false;
    }

    // The caller's name is replaced only after every refusal test, so a refused file leaves it
    // unchanged. A store that fails later has already changed it.
    name = target;
    m_fileName = target;
    const std::wstring widePath = folder.empty() ? target : folder + L"/" + target;
    const std::string path = W2A(widePath.c_str());

    const ReceivedFile stored = storeReceivedFile(*this, path, head.fileSize, m_chunkSize, 0666, callback);
    // 0 whenever something was at the path before, even when the received content replaced it; ok
    // alone tells whether the file is in place.
    accepted = stored.existed ? 0 : 1;
    return stored.ok;
}

} // namespace trans
