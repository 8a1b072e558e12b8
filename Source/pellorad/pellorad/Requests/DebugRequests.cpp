// The debug requests of the administration shell: install a driver package (type 30)
// and print a file straight to a printer (type 31).
#include "pellorad/pellorad/Requests/RequestHandlers.h"

#include "Common/LocalPackets.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/PackageTool.h"
#include "Common/PacketText.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Clients/PeerFileAccess.h"
#include "pellorad/pellorad/Printing/PrinterOutput.h"
#include "pellorad/pellorad/Requests/RequestWork.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// For a print this differs from both results of raw_print_file (0 and 4), so a refused job can be
// told from one the printer did not take.
constexpr int32_t kDebugRefused = 1;
// Wait status of a program that could not be started, as a shell reports it.
constexpr int32_t kNotStartedStatus = 127 << 8;

enum : uint32_t {
    kDebugPrintRaw = 0,
    kDebugPrintLpr = 1,
    kDebugPrintIpp = 2,
};

// Rebuilds the status word that wait() gives: the exit code in the second byte, or the signal in
// the low seven bits. Exit code 2 becomes 512, signal 9 stays 9, success is 0. A failed start is
// tested first and gives 127 << 8, which is 32512.
int32_t WaitStatusOf(const platform::ProcessResult& result)
{
    if (result.error != 0)
        return kNotStartedStatus;
    if (result.exited)
        return (result.exitStatus & 0xff) << 8;
    return result.signal & 0x7f;
}

} // namespace

bool HandleDebugInstall(ClientState* client, const PacketHeader* packet)
{
    Log(kLogInfo, "Recieved Client DebugInstall.");
    if (!ClientCheckPacketSize(client, packet, kPacketDebugInstallSize))
        return false;
    // dpkg runs the package's maintainer scripts as root: only root may ask for that.
    if (client->fPeer.uid != 0) {
        Log(kLogError, "Client %p (uid %u) may not install packages.", static_cast<void*>(client),
            static_cast<unsigned>(client->fPeer.uid));
        return ClientSendReply(client, packet, kDebugRefused);
    }
    const auto request = RecordOf<PacketDebugInstall>(packet);
    const PacketHeader header = *packet;
    RunRequestOffMainLoop(client, [header, path = PacketTextValue(request->fPath)]() -> RequestFinish {
        Log(kLogInfo, "Starting to install %s.", PrintableForLog(path).c_str());
        // Blocks until the installation has ended, which is why it runs on the worker; the client
        // gets its reply only afterwards.
        const int32_t status = WaitStatusOf(PackageTool::install(path));
        return [header, status](ClientState* client) { return ClientSendReply(client, &header, status); };
    });
    return true;
}

bool HandleDebugPrint(ClientState* client, const PacketHeader* packet)
{
    Log(kLogInfo, "Recieved Client DebugPrint.");
    if (!ClientCheckPacketSize(client, packet, kPacketDebugPrintSize))
        return false;
    const auto request = RecordOf<PacketDebugPrint>(packet);
    const std::string path = PacketTextValue(request->fPath);
    // Decided before any file is opened. Only raw goes on to the worker; the other protocols,
    // known or not, are answered at once with the refusal.
    switch (request->fProtocol) {
    case kDebugPrintRaw:
        break;
    case kDebugPrintLpr:
        Log(kLogInfo, "Starting to debug print %s using lpr.", PrintableForLog(path).c_str());
        return ClientSendReply(client, packet, kDebugRefused);
    case kDebugPrintIpp:
        Log(kLogInfo, "Starting to debug print %s using ipp.", PrintableForLog(path).c_str());
        return ClientSendReply(client, packet, kDebugRefused);
    default:
        return ClientSendReply(client, packet, kDebugRefused);
    }
    Log(kLogInfo, "Starting to debug print %s using raw.", PrintableForLog(path).c_str());
    const PacketHeader header = *packet;
    RunRequestOffMainLoop(client, [header, path, reader = FileReaderOf(client->fPeer),
                                   address = PacketTextValue(request->fAddress),
                                   port = PacketTextValue(request->fPort)]() -> RequestFinish {
        // Stands when the file cannot be opened; otherwise the print's own result replaces it.
        int32_t result = kDebugRefused;
        // Root sends only what the client could have read itself.
        const platform::UniqueFd file = OpenFileForReader(path, reader);
        if (!file) {
            // Saved first: the calls that build and write the log line may change errno.
            const int error = errno;
            Log(kLogError, "Not printing %s for the client (%s).", PrintableForLog(path).c_str(),
                std::strerror(error));
        } else {
            PrinterJob job;
            job.spoolPath = path;
            job.printerAddress = address;
            job.printerPort = port;
            // Prints from the descriptor opened above instead of opening the path again, so a file
            // put under that name meanwhile is not sent. The empty block has no report function,
            // and the default timings apply: a stalled printer can hold this worker for minutes.
            // The descriptor stays owned by `file`, which closes it when the worker's call ends.
            result = raw_print_file(file.get(), job, SendPrintingCommencedBlock{});
        }
        return [header, result](ClientState* client) { return ClientSendReply(client, &header, result); };
    });
    return true;
}
