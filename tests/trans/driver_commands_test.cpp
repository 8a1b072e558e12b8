// Driver package and configuration uploads (7, 10), the installation
// conversation (8, 9), regions (62) and the printer search (17) over
// loopback: the workstation half against the test server, raw peers for the
// bytes and for older versions of the server half.
#include "tests/trans/OnePeer.h"
#include "tests/trans/SearchResults.h"

#include "tests/support/tqpserver/DriverHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using trans::CTQPCommClass;
namespace fs = std::filesystem;

// Checks the steps of these commands by return code, by the fields that come out on the far side
// and, for the reading half, by hand-built records of chosen versions. Fixture tests run in one
// order: setAnswer scripts the reply where one is needed, a CTQPCommClass makes the calls, and
// waitFor then fetches what the server recorded, by running index when a loop repeats a command.
// The server-half tests use no test server: a Pushed peer feeds prepared bytes to an accepted
// connection, whose readers are called directly. Failure without a listener is tested through a
// ClosedPort.
class Server : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Started first, so that the server is already running when a test's workstation() asks
        // for its port.
        server.start();
        std::string pattern = (fs::temp_directory_path() / "drivercmd-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer; the finished name
        // is then in the string itself.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }
    CTQPCommClass workstation() { return CTQPCommClass("127.0.0.1", server.port()); }
    // Widens byte by byte and does no decoding, so the result is right for ASCII paths; a UTF-8
    // letter of two bytes would become two wide characters.
    std::wstring wide(const fs::path& path) const
    {
        const std::string text = path.string();
        return std::wstring(text.begin(), text.end());
    }
    fs::path writeFile(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const fs::path path = folder / name;
        // The stream is a temporary that ends with this statement, so the file is flushed and
        // closed before a caller gets the path and sends it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    tqpserver::TestServer server;
    fs::path folder;
};

// Gives bytes that can be computed again for comparison: 3, 10, 17 and so on, wrapping from 255 at
// index 36 to 6 at index 37. As 7 is odd, the sequence repeats after 256 bytes, so lost or shifted
// data shows up. Size 0 gives an empty vector.
std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
    return bytes;
}

std::vector<uint8_t> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator reads raw bytes without skipping white space. A file that cannot be
    // opened gives an empty vector, so a comparison with a non-empty package still fails.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- command 7 ----

TEST_F(Server, DriverPackageCarriesNamesPairsFormatAndTheFile)
{
    const std::vector<uint8_t> bytes = pattern(25000);
    const fs::path package = writeFile("pkgfile.zip", bytes);
    struct Case {
        std::vector<std::pair<std::wstring, std::wstring>> pairs;
        short major;
    };
    // The first case has no pair at all; the second repeats a brand and uses a letter outside
    // ASCII, so pairs must be neither merged nor reordered.
    const Case cases[] = {
        {{}, 1},
        {{{L"Acme", L"Laser 1"}, {L"Acme", L"Laser \u00e9 2"}, {L"Zeta", L"Z"}}, 2},
    };
    // Counts arrivals over the whole loop, because the server keeps running between cases: the
    // first upload is arrival 0, the second arrival 1.
    size_t nth = 0;
    for (const Case& c : cases) {
        CTQPCommClass upload = workstation();
        trans::DriverPackage p;
        p.path = wide(package);
        p.names[0] = L"";
        p.names[1] = L"alice";
        p.names[2] = L"EXAMPLE";
        p.names[3] = L"1.2.3";
        p.formatMajor = c.major;
        p.brandModels = c.pairs;
        EXPECT_EQ(upload.uploadDriver(p), 0);
        const auto arrival = server.waitFor<tqpserver::DriverPackageArrival>(trans::kCmdDriverPackage, nth++);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->result, 0);
        EXPECT_EQ(arrival->names[1], L"alice");
        EXPECT_EQ(arrival->names[2], L"EXAMPLE");
        EXPECT_EQ(arrival->names[3], L"1.2.3");
        // The package above sets neither an OS nor a minor format, so this line and the check of
        // formatMinor pin down what DriverPackage holds by default.
        EXPECT_EQ(arrival->driverOS, trans::DriverOSWorkstation);
        EXPECT_EQ(arrival->formatMajor, c.major);
        EXPECT_EQ(arrival->formatMinor, 0);
        EXPECT_EQ(arrival->brandModels, c.pairs);
        // The sender was given the full path, yet only the last part of it may arrive as the name.
        EXPECT_EQ(arrival->fileName, L"pkgfile.zip");
        EXPECT_EQ(arrival->fileBytes, bytes);
    }
}

TEST_F(Server, DriverPackageWithoutServerFailsAndUploadDriverThrows)
{
    commtest::ClosedPort closed;
    CTQPCommClass upload("127.0.0.1", closed.port());
    // The file is missing as well as the server. The two-step form reports the failure as return
    // value 2, whereas uploadDriver turns it into an exception, so callers of the two need
    // different error handling.
    upload.sendDriverPackageFileName(L"/nonexistent", L"", L"", L"", L"", trans::DriverOSWorkstation, 1, 0);
    EXPECT_EQ(upload.sendDriverPackageUploadFile(), 2);
    EXPECT_THROW(upload.uploadDriver(trans::DriverPackage()), std::runtime_error);
    EXPECT_EQ(upload.getBytesTransferred(), 0u);
}

TEST(DriverPackageServerHalf, OlderRecordTakesOsZeroAndFormatOneAndPairsComeOutInOrder)
{
    commtest::Pushed pushed;
    // Four strings and one 16-bit value make up the whole record at version 8. The first string is
    // empty, so \"bob\" is the second and \"9.9\" the fourth.
    const auto record = commtest::Bytes().wstr("").wstr("bob").wstr("DOM").wstr("9.9").u16(1).record(1);
    const auto pair = commtest::Bytes().wstr("Brand").wstr("Model").record(2);
    // Two batches are joined into one byte stream: the head with the record of index 1, then the
    // pair with index 2. The reader has to stop at the end of the first batch and find the pair in
    // the next.
    std::vector<uint8_t> bytes = commtest::rawBatch({commtest::headRecord(trans::kCmdDriverPackage, 8), record});
    const auto second = commtest::rawBatch({pair});
    bytes.insert(bytes.end(), second.begin(), second.end());
    auto connection = pushed.accept(bytes);
    ASSERT_TRUE(connection);
    ::shutdown(pushed.client(), SHUT_WR); // no file follows
    std::wstring fileName, n1, n2, n3, n4;
    // The outputs start at values other than the expected ones, so the 0, 1 and 0 checked below
    // must have been written by the call.
    trans::DriverOS os = trans::DriverOSWorkstation;
    short major = 7, minor = 7;
    // Returns 1 because the sending side was shut down and no file comes, but the fields read
    // before that are still filled in. The parameters do not follow record order: the second
    // string goes to n2, the first to n1.
    EXPECT_EQ(connection->getDriverPackage(L"/nonexistent-folder", fileName, n2, n3, n1, n4, os, major, minor), 1);
    EXPECT_EQ(n2, L"bob");
    EXPECT_EQ(n4, L"9.9");
    EXPECT_EQ(static_cast<int>(os), 0);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    std::wstring brand, model;
    EXPECT_EQ(connection->getDriverPackageBrandModel(brand, model), 0);
    EXPECT_EQ(brand, L"Brand");
    EXPECT_EQ(model, L"Model");
    // The end of the list is not shown by the return value, which is 0 again; a caller has to
    // recognise it by the empty brand and model.
    EXPECT_EQ(connection->getDriverPackageBrandModel(brand, model), 0);
    EXPECT_EQ(brand, L"");
    EXPECT_EQ(model, L"");
}

// ---- command 10 ----

TEST_F(Server, ConfigDataCarriesItsFieldsAndBlock)
{
    // Size 0 covers a block without content, for which data() may be null; 30000 covers a real
    // one.
    for (size_t size : {size_t(0), size_t(30000)}) {
        const std::vector<uint8_t> data = pattern(size);
        CTQPCommClass upload = workstation();
        EXPECT_EQ(upload.sendConfigData(data.data(), 1, 0, static_cast<int>(size), L"comment", L"Model X", L"alice",
                                        L"DOM", "config-name", L"Printer \u00e9", 12, 4, 9, L"en_GB",
                                        trans::DriverOSWorkstation),
                  0);
        // The size also selects the arrival: the empty block was sent first and is number 0, the
        // large one number 1.
        const auto arrival = server.waitFor<tqpserver::ConfigDataArrival>(trans::kCmdConfigData, size == 0 ? 0 : 1);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->field1, 1);
        EXPECT_EQ(arrival->field3, L"comment");
        EXPECT_EQ(arrival->field4, L"Model X");
        EXPECT_EQ(arrival->field7, "config-name");
        EXPECT_EQ(arrival->field8, L"Printer \u00e9");
        EXPECT_EQ(arrival->field9, 12u);
        EXPECT_EQ(arrival->field10, 4u);
        EXPECT_EQ(arrival->field11, 9);
        EXPECT_EQ(arrival->field12, L"en_GB");
        EXPECT_EQ(arrival->length, static_cast<int>(size));
        EXPECT_EQ(arrival->data, data);
    }
    commtest::ClosedPort closed;
    CTQPCommClass none("127.0.0.1", closed.port());
    EXPECT_EQ(none.sendConfigData(nullptr, 1, 0, 0, L"", L"", L"", L"", "", L"", 0, 0, 9, L"", trans::DriverOSWorkstation),
              2);
}

TEST(ConfigDataServerHalf, VersionTenIsReadThenRefusedBeforeAnyData)
{
    commtest::Pushed pushed;
    // The last two values are the length 5 and the OS 1. No data block follows, so a reader that
    // went on to fetch five bytes would find none.
    const auto record = commtest::Bytes()
                            .u32(1).u32(0).wstr("c").wstr("m").wstr("u").wstr("d").str("n").wstr("p")
                            .u32(1).u32(2).u16(9).wstr("en").u32(5).u16(1)
                            .record(1);
    auto connection = pushed.accept(commtest::rawBatch({commtest::headRecord(trans::kCmdConfigData, 10), record}));
    ASSERT_TRUE(connection);
    std::unique_ptr<uint8_t[]> buffer;
    int f1 = 0, f2 = 0, length = 0;
    std::wstring f3, f4, f5, f6, f8, f12;
    std::string f7;
    unsigned int f9 = 0, f10 = 0;
    unsigned short f11 = 0;
    trans::DriverOS os{};
    // The exception is a plain C string, so a handler for std::exception would not catch it. The
    // fields were filled before the throw, and the buffer is still null.
    EXPECT_THROW(connection->getConfigData(buffer, f1, f2, length, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, os),
                 const char*);
    EXPECT_EQ(f12, L"en");
    EXPECT_EQ(length, 5);
    EXPECT_EQ(static_cast<int>(os), 1);
    EXPECT_FALSE(buffer);
}

// ---- commands 8 and 9 ----

struct Conversation {
    // Results start at -1, which lets a test tell a step that returned 0 from one that never ran.
    int request = -1;
    trans::InstallRequestAnswer answer = trans::InstallRequestAccepted;
    int data = -1;
    std::wstring printerName, field3, field4, model;
    std::string field5, reference, field1, address, field9;
    int port = 0;
    InstallQueueType type{};
    int dataResult = -1;
    int files = -1;
    std::string configText, driverId;
    std::wstring fileName;
    std::unique_ptr<uint8_t[]> buffer;
    // Starts at -1, so the 0 expected in the failing cases shows that getPrinterInstallFiles
    // resets the length itself.
    int length = -1;
    short method = -1, field3Files = -1;
    char configMajor = 0, configMinor = 0, packageMajor = 0, packageMinor = 0;
};

// Runs the four steps in their required order and does not stop at a failure, so a test can also
// see what later steps return once an earlier one has ended the conversation.
void converse(CTQPCommClass& c, Conversation& v, const std::wstring& folder, bool withBuffer)
{
    v.request = c.requestPrinterInstall(L"Floor 2 Colour", "Q-1", 1, 12, 4, 0, 0, 9, L"en", 1, "2.0.19067.0",
                                        trans::DriverOSWorkstation, 2, 0, v.answer);
    v.data = c.getPrinterInstallData(v.printerName, v.field3, v.field4, v.field5, v.model, v.reference, v.field1,
                                     v.address, v.field9, v.port, v.type);
    // Reports success and the id of a driver already held, whatever the step before returned.
    v.dataResult = c.sendPrinterInstallDataResult(0, 0, "held-driver");
    // Without a buffer the call gets a null pointer, which tells it that the caller does not want
    // the data block.
    v.files = c.getPrinterInstallFiles(v.driverId, folder, v.fileName, v.configText,
                                       withBuffer ? &v.buffer : nullptr, v.length, v.method, v.field3Files,
                                       v.configMajor, v.configMinor, v.packageMajor, v.packageMinor);
}

TEST_F(Server, InstallConversationDeliversDataPackageAndDescription)
{
    const std::vector<uint8_t> package = pattern(40000);
    const std::vector<uint8_t> description = pattern(5000);
    tqpserver::InstallScript script;
    script.model = L"Acme Laser";
    script.reference = "ref-77";
    script.address = "10.0.0.9";
    script.port = 515;
    script.configText = "config text";
    script.driverId = "drv-9";
    script.packagePath = wide(writeFile("MacPrinterDriverPackage.zip", package));
    script.installMethod = 5;
    script.configMajor = 0x102; // arrives as its low byte
    script.packageMajor = 2;
    script.configData = description;
    // Fields 12 and 13 are filled although the reader used by converse() has no parameters for
    // them; their presence must not disturb it.
    script.field12 = L"twelve";
    script.field13 = 13;
    server.setAnswer(trans::kCmdPrinterInstall, script);

    // The package is received into a folder of its own. The source has the same file name in the
    // parent folder, so receiving there would write over the file being sent.
    const fs::path received = folder / "in";
    fs::create_directory(received);
    CTQPCommClass c = workstation();
    Conversation v;
    converse(c, v, wide(received), true);
    EXPECT_EQ(v.request, 0);
    EXPECT_EQ(v.answer, trans::InstallRequestAccepted);
    EXPECT_EQ(v.data, 0);
    // The script sets no printer name, so this is the name that requestPrinterInstall sent.
    EXPECT_EQ(v.printerName, L"Floor 2 Colour");
    EXPECT_EQ(v.model, L"Acme Laser");
    EXPECT_EQ(v.reference, "ref-77");
    EXPECT_EQ(v.address, "10.0.0.9");
    EXPECT_EQ(v.port, 515);
    EXPECT_EQ(v.dataResult, 0);
    EXPECT_EQ(v.files, 0);
    EXPECT_EQ(v.configText, "config text");
    EXPECT_EQ(v.driverId, "drv-9");
    EXPECT_EQ(v.method, 5);
    EXPECT_EQ(v.configMajor, 2);
    EXPECT_EQ(v.packageMajor, 2);
    EXPECT_EQ(v.fileName, L"MacPrinterDriverPackage.zip");
    EXPECT_EQ(readFile(received / "MacPrinterDriverPackage.zip"), package);
    // Has to be an ASSERT: the next line builds a range from the buffer and this length, which
    // would be invalid with a length of -1 or a null buffer.
    ASSERT_EQ(v.length, 5000);
    EXPECT_EQ(std::vector<uint8_t>(v.buffer.get(), v.buffer.get() + v.length), description);

    // One arrival holds both the fields of the request and the result sent in the third step, so
    // it is fetched after the conversation has run.
    const auto arrival = server.waitFor<tqpserver::InstallArrival>(trans::kCmdPrinterInstall);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->printerName, L"Floor 2 Colour");
    EXPECT_EQ(arrival->queueId, "Q-1");
    EXPECT_EQ(arrival->osMajor, 12u);
    EXPECT_EQ(arrival->field8, 9);
    EXPECT_EQ(arrival->clientVersion, "2.0.19067.0");
    EXPECT_EQ(arrival->formatMajor, 2);
    EXPECT_EQ(arrival->dataResult, 0);
    // Two driver ids travel in opposite directions: \"held-driver\" goes to the server with the
    // data result, while \"drv-9\" came from the script with the files.
    EXPECT_EQ(arrival->driverId, "held-driver");

    // The final result is command 9 and goes out on the same object after the conversation. It is
    // tied to the installation by the reference \"ref-77\" received earlier, not by the
    // connection.
    EXPECT_EQ(c.sendPrinterInstallResult("ref-77", trans::InstallResultStarted), 0);
    const auto result = server.waitFor<tqpserver::InstallResultArrival>(trans::kCmdPrinterInstallResult);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reference, "ref-77");
    EXPECT_EQ(result->result, 0);
}

TEST_F(Server, InstallConversationEdgeCases)
{
    // Answer 0 ends the conversation: later steps give 2.
    {
        tqpserver::InstallScript script;
        script.answer = 0;
        server.setAnswer(trans::kCmdPrinterInstall, script);
        CTQPCommClass c = workstation();
        Conversation v;
        converse(c, v, wide(folder), true);
        // A refusal is not an error of the request step: it returns 0, and the refusal is found in
        // the answer alone. Callers have to check both.
        EXPECT_EQ(v.request, 0);
        EXPECT_EQ(v.answer, trans::InstallRequestRefused);
        EXPECT_EQ(v.data, 2);
        EXPECT_EQ(v.dataResult, 2);
        EXPECT_EQ(v.files, 2);
        EXPECT_EQ(v.length, 0);
    }
    // No file and no data: the step succeeds with the (empty) received name.
    {
        // Replaces the refusing script, which would otherwise go on answering the next
        // conversation.
        server.setAnswer(trans::kCmdPrinterInstall, tqpserver::InstallScript());
        CTQPCommClass c = workstation();
        Conversation v;
        converse(c, v, wide(folder), true);
        EXPECT_EQ(v.files, 0);
        EXPECT_EQ(v.fileName, L"");
        EXPECT_EQ(v.length, 0);
        EXPECT_FALSE(v.buffer);
    }
    // Data announced but no buffer passed: it is not read, the step gives 0.
    {
        tqpserver::InstallScript script;
        script.configData = pattern(100);
        server.setAnswer(trans::kCmdPrinterInstall, script);
        CTQPCommClass c = workstation();
        Conversation v;
        converse(c, v, wide(folder), false);
        EXPECT_EQ(v.files, 0);
        EXPECT_EQ(v.length, 0);
    }
    // An announced package that fails to arrive fails the step, length 0.
    {
        tqpserver::InstallScript script;
        // The package exists on the server's side; it is the receiving folder that is missing. The
        // data block is announced as well, but must not be delivered once the package has failed.
        script.packagePath = wide(writeFile("pkg.zip", pattern(10)));
        script.configData = pattern(100);
        server.setAnswer(trans::kCmdPrinterInstall, script);
        CTQPCommClass c = workstation();
        Conversation v;
        converse(c, v, wide(folder / "missing-folder"), true);
        EXPECT_EQ(v.files, 2);
        EXPECT_EQ(v.length, 0);
        EXPECT_FALSE(v.buffer);
    }
    // No server: step 1 gives 1, later steps 2.
    {
        commtest::ClosedPort closed;
        CTQPCommClass c("127.0.0.1", closed.port());
        Conversation v;
        converse(c, v, wide(folder), true);
        EXPECT_EQ(v.request, 1);
        EXPECT_EQ(v.data, 2);
        // Sending the result gives 2 when nobody listens, unlike the first step of the
        // conversation, which gives 1.
        EXPECT_EQ(c.sendPrinterInstallResult("r", trans::InstallResultFailed), 2);
    }
}

TEST_F(Server, LongInstallDataReaderTakesFieldsTwelveAndThirteen)
{
    tqpserver::InstallScript script;
    script.field12 = L"extra";
    script.field13 = -5;
    server.setAnswer(trans::kCmdPrinterInstall, script);
    CTQPCommClass c = workstation();
    trans::InstallRequestAnswer answer{};
    // The request has to succeed first, because the data step reads from the conversation it
    // opens; without it the step would give 2.
    ASSERT_EQ(c.requestPrinterInstall(L"p", "q", 1, 0, 0, 0, 0, 9, L"en", 1, "v", trans::DriverOSWorkstation, 2, 0,
                                      answer),
              0);
    std::wstring f2, f3, f4, f6, f12;
    std::string f5, f7, f1, f8, f9;
    int f10 = 0, f13 = 0;
    InstallQueueType type{};
    // The longer overload is chosen by the two additional arguments at the end. The negative value
    // shows that field 13 keeps its sign.
    EXPECT_EQ(c.getPrinterInstallData(f2, f3, f4, f5, f6, f7, f1, f8, f9, f10, type, f12, f13), 0);
    EXPECT_EQ(f12, L"extra");
    EXPECT_EQ(f13, -5);
}

// An install request record of `version` as its sender writes it.
std::vector<uint8_t> installRequest(uint16_t version)
{
    commtest::Bytes fields;
    fields.wstr("P").str("Q").u16(7).u32(12).u32(4).u16(0).u16(0).u16(9).wstr("en");
    // Fields are added by version and never replaced: version 3 ends after the language, version 5
    // has the byte, version 9 also the client version, and version 10 adds the OS 1 and the format
    // 2.0.
    if (version >= 4)
        fields.u8(4);
    if (version >= 9)
        fields.str("v9");
    if (version >= 10)
        fields.u16(1).u16(2).u16(0);
    return commtest::rawBatch({commtest::headRecord(trans::kCmdPrinterInstall, version), fields.record(1)});
}

// The defaults differ from what a reader would write: minor 9 must become 0, field10 must leave
// 99, and clientVersion keeps \"untouched\" when the record has none.
struct InstallRequestFields {
    std::wstring name, language;
    std::string queueId, clientVersion = "untouched";
    short field3 = 0, major = 0, minor = 9;
    unsigned int osMajor = 0, osMinor = 0;
    unsigned short f6 = 0, f7 = 0, f8 = 0;
    unsigned char field10 = 99;
    trans::DriverOS os{};

    int readFrom(CTQPCommClass& connection)
    {
        // The client version is the last parameter, although in the record it stands before the OS
        // and the format.
        return connection.getPrinterInstallRequest(name, queueId, field3, osMajor, osMinor, f6, f7, f8, language,
                                                   field10, os, major, minor, clientVersion);
    }
};

TEST(InstallServerHalf, RequestFieldsByVersion)
{
    struct Case {
        uint16_t version;
        int driverOS;
        short major;
        unsigned char field10;
        std::string clientVersion;
    };
    // Below version 10 the expected OS is 7, the value of the record's third field, and the major
    // format is 1. At version 10 both come from fields of their own, 1 and 2. Field10 is 0 for
    // version 3, which does not send it.
    const Case cases[] = {
        {3, 7, 1, 0, "untouched"},
        {5, 7, 1, 4, "untouched"},
        {9, 7, 1, 4, "v9"},
        {10, 1, 2, 4, "v9"},
    };
    for (const Case& c : cases) {
        commtest::Pushed pushed;
        auto connection = pushed.accept(installRequest(c.version));
        ASSERT_TRUE(connection);
        InstallRequestFields f;
        EXPECT_EQ(f.readFrom(*connection), 0) << c.version;
        EXPECT_EQ(f.name, L"P");
        EXPECT_EQ(f.queueId, "Q");
        EXPECT_EQ(static_cast<int>(f.os), c.driverOS) << c.version;
        EXPECT_EQ(f.major, c.major) << c.version;
        EXPECT_EQ(f.minor, 0);
        EXPECT_EQ(f.field10, c.field10) << c.version;
        EXPECT_EQ(f.clientVersion, c.clientVersion) << c.version;
    }
    commtest::Pushed pushed;
    // Version 0 is refused with a C string as the exception, not with a return code.
    auto connection = pushed.accept(installRequest(0));
    ASSERT_TRUE(connection);
    InstallRequestFields f;
    EXPECT_THROW(f.readFrom(*connection), const char*);
}

TEST(InstallServerHalf, InstallFilesRecordByVersion)
{
    struct Case {
        uint16_t version;
        std::vector<uint8_t> expected;
    };
    // str config, str driver id, i16 field 3, i16 method, [u8], i32 length,
    // wstr name, u8 file flag, [4 x i16].
    const auto common = [] { return commtest::Bytes().str("cfg").str("drv").u16(3).u16(5); };
    // The value 0x102 shows the difference between versions: version 1 leaves it out, version 5
    // carries its low byte 0x02 before the length, and version 10 drops that byte and sends the
    // full 16 bits behind the file flag.
    const Case cases[] = {
        {1, common().u32(0).wstr("").u8(0).record(1)},
        {5, common().u8(0x02).u32(0).wstr("").u8(0).record(1)},
        {10, common().u32(0).wstr("").u8(0).u16(0x102).u16(1).u16(2).u16(0).record(1)},
    };
    for (const Case& c : cases) {
        commtest::Pushed pushed;
        auto connection = pushed.accept(installRequest(c.version));
        ASSERT_TRUE(connection);
        InstallRequestFields f;
        // The request has to be read before the answer is sent, since the layout of the answer
        // follows the version found in it.
        ASSERT_EQ(f.readFrom(*connection), 0);
        // No data, length 0 and an empty path produce the zero length, the empty name and the file
        // flag 0 of the expected records.
        EXPECT_EQ(connection->sendPrinterInstallFile("cfg", nullptr, 0, "drv", L"", 3, 5, 0x102, 1, 2, 0), 0);
        const auto batch = commtest::readBatch(pushed.client());
        const auto records = commtest::recordsOf(batch);
        ASSERT_EQ(records.size(), 1u) << c.version;
        EXPECT_EQ(records[0], c.expected) << c.version;
    }
}

// ---- commands 62 and 17 ----

TEST_F(Server, RegionSearchReturnsRegionsAndIds)
{
    struct Case {
        std::vector<trans::CTQPRegionList> regions;
        std::vector<int> ids;
    };
    // Regions and ids are separate lists with separate counts: two and one in the first case, none
    // and two in the second, so neither may be sized by the other.
    const Case cases[] = {
        {{{L"North \u00e9", 4, 5, 6}, {L"South", 7, 8, 9}}, {11}},
        {{}, {1, 2}},
    };
    size_t nth = 0;
    for (const Case& c : cases) {
        server.setAnswer(trans::kCmdSearchRegion, tqpserver::RegionAnswer{c.regions, c.ids});
        CTQPCommClass search = workstation();
        std::vector<trans::CTQPRegionList> regions;
        std::vector<int> ids;
        EXPECT_EQ(search.SearchRegion(0, 1, L"Europe/North", regions, ids), 0);
        // Stops the test on a wrong count, as the loop below uses the same index in both lists.
        ASSERT_EQ(regions.size(), c.regions.size());
        for (size_t i = 0; i < regions.size(); ++i) {
            EXPECT_EQ(regions[i].name, c.regions[i].name);
            EXPECT_EQ(regions[i].regionId, c.regions[i].regionId);
            EXPECT_EQ(regions[i].second, c.regions[i].second);
            EXPECT_EQ(regions[i].third, c.regions[i].third);
        }
        EXPECT_EQ(ids, c.ids);
        const auto arrival = server.waitFor<tqpserver::RegionArrival>(trans::kCmdSearchRegion, nth++);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->path, L"Europe/North");
        EXPECT_EQ(arrival->field2, 1);
    }
    commtest::ClosedPort closed;
    CTQPCommClass none("127.0.0.1", closed.port());
    std::vector<trans::CTQPRegionList> regions;
    std::vector<int> ids;
    EXPECT_EQ(none.SearchRegion(0, 1, L"x", regions, ids), 2);
}

// Gives the enumerated fields the different values 1 to 4, so that two swapped on the way would be
// noticed. The location is built from the id, which ties it to its own entry.
std::shared_ptr<trans::SearchPrinter> found(int id, const std::string& idText, const std::wstring& name)
{
    auto p = std::make_shared<trans::SearchPrinter>();
    p->id = id;
    p->idText = idText;
    p->name = name;
    p->location = L"Floor " + std::to_wstring(id);
    p->comment = L"c";
    p->model = L"Acme";
    p->paper = 9;
    p->duplex = trans::DuplexType{1};
    p->colour = trans::ColorType{2};
    p->quota = trans::Quota{3};
    p->poolType = trans::PoolType{4};
    p->flag = true;
    p->status = 6;
    return p;
}

using Result = commtest::SearchResult;

Result next(CTQPCommClass& c)
{
    return commtest::nextSearchResult(c);
}

TEST_F(Server, PrinterSearchHandsResultsOutLastFirst)
{
    server.setAnswer(trans::kCmdPrinterSearch,
                     tqpserver::SearchAnswer{{found(1, "Q-1", L"First"), found(2, "Q-2", L"Second <&>"),
                                              found(3, "Q-3", L"Third")}});
    CTQPCommClass search = workstation();
    int count = -1;
    EXPECT_EQ(search.performSearch(count, L"alice", L"DOM", 20000, 7, L"", L"Floor", L"", L"", 0, {}, {}, {}, true),
              0);
    EXPECT_EQ(count, 3);
    // The server listed ids 1, 2, 3. The first call hands out position 3 and the last position 1;
    // one more call returns 0 for the end.
    for (int expected : {3, 2, 1}) {
        const Result r = next(search);
        EXPECT_EQ(r.got, 1);
        EXPECT_EQ(r.position, expected);
        EXPECT_EQ(r.id, static_cast<unsigned>(expected));
        EXPECT_EQ(r.idText, "Q-" + std::to_string(expected));
        EXPECT_EQ(r.location, L"Floor " + std::to_wstring(expected));
        EXPECT_EQ(r.paper, 9);
        EXPECT_EQ(r.duplex, 1);
        EXPECT_EQ(r.pool, 4);
        EXPECT_TRUE(r.flag);
        EXPECT_EQ(r.status, 6);
    }
    EXPECT_EQ(next(search).got, 0);
    const auto arrival = server.waitFor<tqpserver::SearchArrival>(trans::kCmdPrinterSearch);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->user, L"alice");
    EXPECT_EQ(arrival->maximum, 20000u);
    EXPECT_EQ(arrival->criteria.id, 7);
    EXPECT_EQ(arrival->criteria.location, L"Floor");
    EXPECT_TRUE(arrival->criteria.flag);
    EXPECT_EQ(arrival->method, 1);

    // A second search on the same object replaces the first one's results.
    server.setAnswer(trans::kCmdPrinterSearch, tqpserver::SearchAnswer{});
    // count still holds 3 from the first search, so the 0 below must come from this call.
    EXPECT_EQ(search.performSearch(count, L"alice", L"DOM", 20000, 0, L"", L"", L"", L"", 0, {}, {}, {}, true), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(next(search).got, 0);

    commtest::ClosedPort closed;
    CTQPCommClass none("127.0.0.1", closed.port());
    EXPECT_EQ(none.performSearch(count, L"a", L"d", 1, 0, L"", L"", L"", L"", 0, {}, {}, {}, true), 2);
    EXPECT_EQ(next(none).got, 0);
}

TEST(SearchServerHalf, MethodByVersion)
{
    // The records for versions 8 and 9 have identical fields, so their methods 1 and 0 can only
    // follow from the version number. Version 10 adds a byte, and its value 5 is taken.
    for (const auto& [version, method] : {std::pair<uint16_t, int>{8, 1}, {9, 0}, {10, 5}}) {
        commtest::Bytes fields;
        fields.wstr("u").wstr("d").u32(10).u32(3).wstr("n").wstr("l").wstr("c").wstr("m").u16(4);
        fields.u8(1).u8(2).u8(3).u8(0).u8(1);
        if (version >= 10)
            fields.u8(5);
        commtest::Pushed pushed;
        auto connection =
            pushed.accept(commtest::rawBatch({commtest::headRecord(trans::kCmdPrinterSearch, version), fields.record(1)}));
        ASSERT_TRUE(connection);
        trans::SearchPrinter criteria;
        std::wstring user, domain;
        unsigned int maximum = 0;
        trans::QueueSearchMethod got{};
        EXPECT_EQ(connection->getSearchReq(criteria, user, domain, maximum, got), 0);
        EXPECT_EQ(static_cast<int>(got), method) << version;
        EXPECT_EQ(criteria.id, 3);
        EXPECT_EQ(criteria.model, L"m");
        EXPECT_EQ(criteria.paper, 4);
    }
}

} // namespace
