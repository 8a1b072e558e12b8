// The upload requests of the administration tools: a driver package with one printer
// description (type 10) or several (type 11), and a queue's configuration (type 12).
// The daemon reads the files they name only when the asking client could read them
// itself, builds the upload in a private work folder and sends it to the server.
#include "pellorad/pellorad/Requests/RequestHandlers.h"

#include "Common/LocalPackets.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/PacketText.h"
#include "Common/SystemInfo.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Clients/PeerFileAccess.h"
#include "pellorad/pellorad/Requests/RequestWork.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "pellorad/pellorad/ServerFacade/ServerFacadeDrivers.h"
#include "pellorad/pellorad/Requests/UploadArchive.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The request's reply when its package could not be read or packed.
constexpr int32_t kUploadNotDone = 1;

// The largest file the daemon uploads: a client must not make root hold or pack more
// than this per request.
constexpr std::size_t kMaxUploadFileSize = 16 * 1024 * 1024;

// Uploads that run at once across the daemon, each with its files, its archive and a
// server connection; more wait for a slot.
constexpr std::ptrdiff_t kMaxUploadsAtOnce = 4;
std::counting_semaphore<kMaxUploadsAtOnce> gUploadSlots(kMaxUploadsAtOnce);

// One of the slots, held for the life of the object.
class UploadSlot {
public:
    UploadSlot()
    {
        if (!gUploadSlots.try_acquire()) {
            Log(kLogInfo, "An upload waits: %td uploads are running.", kMaxUploadsAtOnce);
            gUploadSlots.acquire();
        }
    }
    ~UploadSlot() { gUploadSlots.release(); }
    UploadSlot(const UploadSlot&) = delete;
    UploadSlot& operator=(const UploadSlot&) = delete;
};

// Whether the open file `fd` (named `path`) is small enough to upload; a level-4
// line when not.
bool WithinUploadSize(int fd, const std::string& path)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size > static_cast<off_t>(kMaxUploadFileSize)) {
        Log(kLogError, "Not uploading %s: an uploaded file holds at most %zu bytes.", PrintableForLog(path).c_str(),
            kMaxUploadFileSize);
        return false;
    }
    return true;
}

// A named file opened for the client, or an empty descriptor and a level-4 line.
platform::UniqueFd OpenForClient(const std::string& path, const FileReader& reader)
{
    platform::UniqueFd fd = OpenFileForReader(path, reader);
    if (!fd) {
        const int error = errno;
        Log(kLogError, "Not reading %s for the client (%s).", PrintableForLog(path).c_str(), std::strerror(error));
    }
    return fd;
}

struct DriverUpload {
    PacketHeader header {};
    bool singlePPD = true;  // type 10; type 11 carries a model list instead
    std::string packagePath;
    std::string ppdPath;
    std::string version;    // empty: the description's own
    std::string modelList;
    std::wstring user;
    std::wstring domain;
    FileReader reader;
};

int32_t RunDriverUpload(const DriverUpload& upload)
{
    const UploadSlot slot;
    platform::UniqueFd ppd;
    if (upload.singlePPD) {
        ppd = OpenForClient(upload.ppdPath, upload.reader);  // unreadable: an empty member
        if (ppd && !WithinUploadSize(ppd.get(), upload.ppdPath))
            return kUploadNotDone;
    }
    platform::UniqueFd package;
    if (!upload.packagePath.empty()) {
        package = OpenForClient(upload.packagePath, upload.reader);
        if (!package) {
            Log(kLogInfo, ".pkg file copy failed.");
            return kUploadNotDone;
        }
        if (!WithinUploadSize(package.get(), upload.packagePath))
            return kUploadNotDone;
    }
    const WorkFolder folder("upload-");
    if (folder.path().empty()) {
        const int error = errno;
        Log(kLogError, "No work folder for the upload (%s).", std::strerror(error));
        return kUploadNotDone;
    }
    UploadArchiveParts parts;
    parts.withPPD = upload.singlePPD;
    parts.ppdFd = ppd.get();
    parts.packageFd = package.get();
    parts.maxMemberBytes = kMaxUploadFileSize;  // a file that grew since it was measured
    std::string archive;
    const int zipped = WriteUploadArchive(folder.path(), parts, archive);
    Log(kLogInfo, "Zip returned %d.", zipped);
    if (zipped != 0)
        return kUploadNotDone;

    int result = 0;
    if (upload.singlePPD) {
        Log(kLogNotice, "Starting to upload driver package %s containing %s and .ppd path %s.",
            PrintableForLog(archive).c_str(), PrintableForLog(upload.packagePath).c_str(),
            PrintableForLog(upload.ppdPath).c_str());
        const std::wstring version = A2W(upload.version.c_str());
        // A description the client may not read is one that cannot be opened.
        result = ppd ? uploadDriverSinglePPD(ConfiguredServerAddress(), ConfiguredServerPort(), archive,
                                             PathOfDescriptor(ppd.get()), upload.user, upload.domain,
                                             upload.version.empty() ? nullptr : &version)
                     : 1;
    } else {
        result = uploadDriverMultiplePPD(ConfiguredServerAddress(), ConfiguredServerPort(), archive, upload.user,
                                         upload.domain, upload.modelList);
    }
    Log(kLogInfo, "Upload driver returned %d.", result);
    return 0;
}

bool StartDriverUpload(ClientState* client, DriverUpload upload)
{
    upload.domain = client->fDomain;
    upload.reader = FileReaderOf(client->fPeer);
    RunRequestOffMainLoop(client, [upload = std::move(upload)]() -> RequestFinish {
        const int32_t reply = RunDriverUpload(upload);
        return [header = upload.header, reply](ClientState* client) { return ClientSendReply(client, &header, reply); };
    });
    return true;
}

// The largest configuration the daemon uploads: the upload sends the file's bytes in
// one piece.
constexpr std::size_t kMaxConfigurationSize = kMaxUploadFileSize;

// Held while a configuration is in memory: a user's many connections together hold no
// more than one of them.
std::mutex gConfigurationInMemory;

// What reading a named configuration file gave.
struct ConfigurationFile {
    bool read = false;           // the whole file was read
    bool tooLarge = false;
    std::vector<uint8_t> bytes;
};

// The bytes of a configuration file, read only up to kMaxConfigurationSize.
ConfigurationFile ReadConfigurationFile(int fd)
{
    ConfigurationFile file;
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return file;
    if (status.st_size > static_cast<off_t>(kMaxConfigurationSize)) {
        file.tooLarge = true;
        return file;
    }
    // One byte more than allowed tells a file that grew meanwhile.
    std::vector<uint8_t> bytes(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return file;
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
        if (have == bytes.size() && have <= kMaxConfigurationSize)
            bytes.resize(std::min(bytes.size() * 2, kMaxConfigurationSize + 1));
    }
    if (have > kMaxConfigurationSize) {
        file.tooLarge = true;
        return file;
    }
    bytes.resize(have);
    file.bytes = std::move(bytes);
    file.read = true;
    return file;
}

} // namespace

bool HandleUploadDriver(ClientState* client, const PacketHeader* packet)
{
    Log(kLogInfo, "Recieved Client UploadDriver.");
    if (!ClientCheckPacketSize(client, packet, kPacketUploadDriverSize))
        return false;
    const auto request = RecordOf<PacketUploadDriver>(packet);
    DriverUpload upload;
    upload.header = *packet;
    upload.singlePPD = true;
    upload.packagePath = PacketTextValue(request->fPackagePath);
    upload.ppdPath = PacketTextValue(request->fPPDPath);
    upload.version = PacketTextValue(request->fVersion);
    upload.user = A2W(PacketTextValue(request->fUsername).c_str());
    return StartDriverUpload(client, std::move(upload));
}

bool HandleUploadDriverList(ClientState* client, const PacketHeader* packet)
{
    Log(kLogInfo, "Recieved Client UploadDriver.");
    if (!ClientCheckPacketSize(client, packet, kPacketUploadDriverListSize))
        return false;
    const auto request = RecordOf<PacketUploadDriverList>(packet);
    DriverUpload upload;
    upload.header = *packet;
    upload.singlePPD = false;
    upload.packagePath = PacketTextValue(request->fPackagePath);
    upload.modelList = PacketTextValue(request->fModelList);
    upload.user = A2W(PacketTextValue(request->fUsername).c_str());
    return StartDriverUpload(client, std::move(upload));
}

bool HandleUploadConfiguration(ClientState* client, const PacketHeader* packet)
{
    Log(kLogInfo, "Recieved Client UploadConfiguration.");
    if (!ClientCheckPacketSize(client, packet, kPacketUploadConfigurationSize))
        return false;
    const auto request = RecordOf<PacketUploadConfiguration>(packet);
    const PacketHeader header = *packet;
    RunRequestOffMainLoop(client, [header, reader = FileReaderOf(client->fPeer),
                                   path = PacketTextValue(request->fFilePath),
                                   comment = PacketWideTextValue(request->fComment),
                                   configName = PacketTextValue(request->fConfigurationName),
                                   printer = PacketTextValue(request->fPrinterName),
                                   model = PacketTextValue(request->fModel),
                                   user = PacketTextValue(request->fUsername),
                                   domain = PacketTextValue(request->fDomain)]() -> RequestFinish {
        const UploadSlot slot;
        const std::lock_guard inMemory(gConfigurationInMemory);
        // A file that cannot be read, or that the client may not read, uploads nothing,
        // as a package does.
        ConfigurationFile file;
        if (const platform::UniqueFd fd = OpenForClient(path, reader))
            file = ReadConfigurationFile(fd.get());
        if (!file.read && !file.tooLarge) {
            Log(kLogError, "Not uploading %s: the configuration could not be read for the client.",
                PrintableForLog(path).c_str());
            return [header](ClientState* client) { return ClientSendReply(client, &header, kUploadNotDone); };
        }
        if (file.tooLarge) {
            Log(kLogError, "Not uploading %s: a configuration holds at most %zu bytes.",
                PrintableForLog(path).c_str(), kMaxConfigurationSize);
            return [header](ClientState* client) { return ClientSendReply(client, &header, kUploadNotDone); };
        }
        const std::vector<uint8_t>& bytes = file.bytes;
        unsigned major = 0, minor = 0, third = 0;
        GetSystemVersion(major, minor, third);
        Log(kLogInfo, "Detected OS X operating system version %d.%d (%d)", static_cast<int>(major),
            static_cast<int>(minor), static_cast<int>(third));
        ConfigDataUpload upload;
        upload.comment = comment;
        upload.configName = configName;
        upload.printerName = A2W(printer.c_str());
        upload.model = A2W(model.c_str());
        upload.user = A2W(user.c_str());
        upload.domain = A2W(domain.c_str());
        upload.data = bytes.data();
        upload.length = static_cast<int>(bytes.size());
        upload.osMajor = major;
        upload.osMinor = minor;
        sendConfigData2(ConfiguredServerAddress(), ConfiguredServerPort(), std::move(upload));
        return [header](ClientState* client) { return ClientSendReply(client, &header, 0); };
    });
    return true;
}
