/*
 * Takes the driver, installation and search commands off a connection through the protocol
 * library's own get calls and keeps what was read as the typed value of the Arrival.
 * registerDriverHandlers binds the handlers to their commands and stores default answers; a
 * handler that replies looks up its answer when the command comes in, so a test can set another
 * one beforehand. A non-zero parseResult means the read failed, and -1 is also what a caught
 * exception becomes. Received driver files pass through a temporary folder that lives only as long
 * as the handler call.
 */
#include "tests/support/tqpserver/DriverHandlers.h"

#include "tests/support/tqpserver/Handlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tqpserver {

namespace {

// A private folder for one received file, removed with the object.
struct ReceiveFolder {
    // mkdtemp replaces the X characters inside the string it is given, so the pattern must be
    // writable and holds the real folder name afterwards. If no folder can be made, path stays
    // empty.
    ReceiveFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tqpserver-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    ~ReceiveFolder()
    {
        // The error_code form of remove_all reports failure without throwing, which a destructor
        // must not do. An empty path means no folder was made, so there is nothing to remove.
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// Read in one piece: byte by byte, megabytes take seconds in the sanitizer build.
std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    std::ifstream in(path, std::ios::binary);
    // This check must come before the size is used: on failure file_size returns the largest
    // uintmax_t value, which would then be taken as the length of the vector.
    if (error || !in)
        return {};
    std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Cut to what was really read, so a file that came up short leaves no trailing zero bytes.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

void driverPackage(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    DriverPackageArrival r;
    // Declared outside the try block, because its destructor deletes the received file and the
    // bytes are read only near the end of the function.
    ReceiveFolder folder;
    const std::wstring wideFolder(folder.path.begin(), folder.path.end());
    try {
        r.result = connection.getDriverPackage(wideFolder, r.fileName, r.names[1], r.names[2], r.names[0],
                                               r.names[3], r.driverOS, r.formatMajor, r.formatMinor);
    } catch (...) {
        arrival.parseResult = -1;
        return;
    }
    arrival.parseResult = r.result;
    // The pairs come one per call, and the list ends at the pair with both halves empty. A pair
    // with just one empty half is kept as data.
    for (;;) {
        std::wstring brand, model;
        connection.getDriverPackageBrandModel(brand, model);
        if (brand.empty() && model.empty())
            break;
        r.brandModels.emplace_back(brand, model);
    }
    // The bytes are copied into the arrival while the folder still exists. With any other result
    // fileBytes stays empty.
    if (r.result == 0)
        r.fileBytes = fileBytes(folder.path + "/" + std::string(r.fileName.begin(), r.fileName.end()));
    // Stored for a non-zero result too, so a test can look at the names and pairs that came with a
    // failed package.
    arrival.value = r;
}

void configData(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    ConfigDataArrival r;
    std::unique_ptr<uint8_t[]> data;
    try {
        arrival.parseResult =
            connection.getConfigData(data, r.field1, r.field2, r.length, r.field3, r.field4, r.field5, r.field6,
                                     r.field7, r.field8, r.field9, r.field10, r.field11, r.field12, r.driverOS);
    } catch (...) {
        arrival.parseResult = -1;
        return;
    }
    if (arrival.parseResult != 0)
        return;
    // The buffer belongs to the local unique_ptr, so its bytes are copied before it goes. No
    // buffer or a length of 0 or less leaves data empty and still counts as a good arrival.
    if (data && r.length > 0)
        r.data.assign(data.get(), data.get() + r.length);
    arrival.value = r;
}

void printerInstall(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    InstallArrival r;
    // Fetched once, before the request is read, so all steps of this conversation work from the
    // same script even if the test sets another meanwhile.
    const auto script = server.answer<InstallScript>(kCmdPrinterInstall);
    try {
        arrival.parseResult = connection.getPrinterInstallRequest(
            r.printerName, r.queueId, r.field3, r.osMajor, r.osMinor, r.field6, r.field7, r.field8, r.language,
            r.field10, r.driverOS, r.formatMajor, r.formatMinor, r.clientVersion);
        // A request that cannot be read gets no reply and leaves the arrival without a value.
        if (arrival.parseResult != 0)
            return;
        connection.requestPrinterInstallSendResult(script.answer);
        // The order is fixed: the answer, then the install data, then the workstation's result for
        // it, then the files. An answer of 0 stops after the first step, and dataResult keeps its
        // initial -1, which tells a test that step 3 was not reached.
        if (script.answer != 0) {
            connection.sendPrinterInstallData(script.printerName, script.field3, script.field4, script.field5,
                                              script.model, script.reference, script.field1, script.address,
                                              script.field9, script.port, script.queueType, script.field12,
                                              script.field13);
            r.dataResult = connection.getsendPrinterInstallDataResult(r.flag, r.status, r.driverId);
            // The files follow only when the result for the install data was read with 0. Empty
            // configuration data goes out as a null pointer with length 0.
            if (r.dataResult == 0)
                connection.sendPrinterInstallFile(
                    script.configText, script.configData.empty() ? nullptr : script.configData.data(),
                    static_cast<int>(script.configData.size()), script.driverId, script.packagePath,
                    script.field3Files, script.installMethod, script.configMajor, script.configMinor,
                    script.packageMajor, script.packageMinor);
        }
    } catch (...) {
        // No return here, unlike the other handlers: the value is still set below, so a
        // conversation that broke off halfway shows how far it got.
        arrival.parseResult = -1;
    }
    arrival.value = r;
}

void printerInstallResult(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    InstallResultArrival r;
    try {
        arrival.parseResult = connection.getPrinterInstallResult(r.reference, r.result);
    } catch (...) {
        arrival.parseResult = -1;
        return;
    }
    if (arrival.parseResult == 0)
        arrival.value = r;
}

void searchRegion(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    RegionArrival r;
    arrival.parseResult = connection.getSearchRegion(r.field1, r.field2, r.path);
    if (arrival.parseResult != 0)
        return;
    // Recorded before the answer goes out, so the arrival holds the request whatever becomes of
    // the sending.
    arrival.value = r;
    const auto answer = server.answer<RegionAnswer>(kCmdSearchRegion);
    connection.sendSearchRegion(answer.regions, answer.ids);
}

void printerSearch(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    SearchArrival r;
    try {
        arrival.parseResult = connection.getSearchReq(r.criteria, r.user, r.domain, r.maximum, r.method);
    } catch (...) {
        arrival.parseResult = -1;
        return;
    }
    if (arrival.parseResult != 0)
        return;
    arrival.value = r;
    const auto answer = server.answer<SearchAnswer>(kCmdPrinterSearch);
    std::vector<std::unique_ptr<trans::SearchPrinter>> results;
    // sendSearchReq takes a vector of unique_ptr while the script shares its results, so each
    // printer is copied. The script stays intact and can answer the next search as well. An entry
    // must not be null, as it is dereferenced here.
    for (const auto& result : answer.results)
        results.push_back(std::make_unique<trans::SearchPrinter>(*result));
    connection.sendSearchReq(results, false);
}

} // namespace

// Fields not set here keep the defaults of SearchPrinter. The queue is returned as a shared_ptr so
// that it can go straight into SearchAnswer::results.
std::shared_ptr<trans::SearchPrinter> QueueResult(const std::string& id, const std::wstring& name,
                                                  const std::wstring& location, const std::wstring& comment)
{
    auto queue = std::make_shared<trans::SearchPrinter>();
    queue->idText = id;
    queue->name = name;
    queue->location = location;
    queue->model = L"Pellora Test Printer";
    queue->comment = comment;
    queue->paper = 9;
    queue->duplex = static_cast<trans::DuplexType>(2);
    return queue;
}

void registerDriverHandlers(TestServer& server)
{
    // Only the three commands that reply from a script need a default answer; the other three are
    // just recorded.
    server.setAnswer(kCmdPrinterInstall, InstallScript());
    server.setAnswer(kCmdSearchRegion, RegionAnswer());
    server.setAnswer(kCmdPrinterSearch, SearchAnswer());
    server.setHandler(kCmdDriverPackage, driverPackage);
    server.setHandler(kCmdConfigData, configData);
    server.setHandler(kCmdPrinterInstall, printerInstall);
    server.setHandler(kCmdPrinterInstallResult, printerInstallResult);
    server.setHandler(kCmdSearchRegion, searchRegion);
    server.setHandler(kCmdPrinterSearch, printerSearch);
}

} // namespace tqpserver
