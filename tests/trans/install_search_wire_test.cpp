// The workstation halves of the installation conversation (8), the printer search
// (17), the region search (62) and the driver upload (7) against servers whose
// bytes are written field by field: names of files the server chooses, sizes and
// counts it announces.
#include "tests/trans/InstallWire.h"
#include "tests/trans/SearchResults.h"

#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/stat.h>

namespace {

using commtest::Bytes;
using commtest::rawBatch;
using commtest::recordsOf;
using trans::CTQPCommClass;
namespace fs = std::filesystem;

// One connection on a free loopback port, served by `script` on its own thread.
class ScriptPeer {
public:
    // Serves exactly one client: the listening socket is ready before the constructor returns, so
    // a test can connect at once, and any later connection is never accepted.
    explicit ScriptPeer(std::function<void(int fd)> script)
        : m_listen(commtest::listenLoopback(m_port))
    {
        // The thread captures this and uses m_listen, so the object has to stay in place until the
        // thread is joined. Whatever the script captures by reference must outlive it too, which
        // is why the tests declare those variables before the peer.
        m_thread = std::thread([this, script = std::move(script)] {
            pollfd entry{m_listen.get(), POLLIN, 0};
            // Waits at most 20 seconds for a client. On a timeout or a poll error the script never
            // runs, so a client that fails to connect makes the test fail instead of hanging in
            // join().
            if (::poll(&entry, 1, 20000) <= 0)
                return;
            const transtest::Fd peer(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            script(peer.get());
        });
    }
    // Destroying a std::thread that is still joinable ends the process, so the join also has to
    // happen when a test leaves early through an ASSERT.
    ~ScriptPeer() { join(); }
    // May be called more than once: after the first join the thread is no longer joinable and the
    // call does nothing. Tests call it before they look at what the script recorded, as the join
    // is what makes those writes visible to the test thread.
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    uint16_t port() const { return m_port; }

private:
    // Has to be declared before m_listen. Members are initialised in declaration order, and
    // listenLoopback(m_port) fills the port in; declared later, m_port would be reset to 0
    // afterwards.
    uint16_t m_port = 0;
    transtest::Fd m_listen;
    std::thread m_thread;
};

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Test content that starts 5, 18, 31 and wraps at 256 (index 19 gives 252, index 20 gives 9). As
// 13 is odd, all 256 values occur before the sequence repeats, so lost or swapped bytes show up in
// a comparison.
std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 13 + 5) & 0xFF);
    return bytes;
}

std::string readText(const fs::path& path)
{
    // Binary mode keeps the bytes unchanged. A file that can't be opened reads as an empty string,
    // so a missing file fails the comparison with non-empty content.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Wire : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "wire-XXXXXX").string();
        // mkdtemp replaces the X characters inside the string itself, so the real folder name is
        // only known after this call and top is set from it.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        top = pattern;
        // The target folder lies two levels below top, so a name climbing one or two folders up
        // still lands inside the tree that TearDown removes.
        folder = top / "a" / "in";
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(top); }

    // What the fourth step returned and filled in. The counts start at -1 so that a value the
    // client never set can't be mistaken for a 0 it reported.
    struct Steps {
        int files = -1;
        std::wstring fileName;
        std::unique_ptr<uint8_t[]> buffer;
        int length = -1;
        std::string configText, driverId;
    };

    // The conversation's four steps against `peer`.
    Steps converse(installwire::ServerPeer& peer, uint64_t limit = UINT32_MAX)
    {
        // The first three steps must succeed with fixed values in every test, so they are checked
        // here; only the outcome of the file step differs and is handed back. The checks are
        // EXPECT because ASSERT can't be used in a function that returns a value.
        CTQPCommClass c("127.0.0.1", peer.port());
        c.setInstallFilesLimit(limit);
        trans::InstallRequestAnswer answer{};
        EXPECT_EQ(c.requestPrinterInstall(L"Floor 2 Colour", "Q-1", 1, 12, 4, 0, 0, 9, L"en", 1, "2.0.19067.0",
                                          trans::DriverOSWorkstation, 2, 0, answer),
                  0);
        std::wstring name, field3, field4, model;
        std::string field5, reference, field1, address, field9;
        int port = 0;
        InstallQueueType type{};
        EXPECT_EQ(c.getPrinterInstallData(name, field3, field4, field5, model, reference, field1, address, field9,
                                          port, type),
                  0);
        EXPECT_EQ(name, L"Floor 2");
        EXPECT_EQ(model, L"Acme Laser");
        EXPECT_EQ(reference, "ref-1");
        EXPECT_EQ(address, "10.0.0.9");
        EXPECT_EQ(port, 9100);
        EXPECT_EQ(static_cast<int>(type), 2);
        EXPECT_EQ(c.sendPrinterInstallDataResult(0, 0, "held-driver"), 0);
        Steps s;
        short method = 0, field3Files = 0;
        char configMajor = 0, configMinor = 0, packageMajor = 0, packageMinor = 0;
        const std::string folderText = folder.string();
        // The folder is widened character by character, which is only right for a path in plain
        // ASCII.
        s.files = c.getPrinterInstallFiles(s.driverId, std::wstring(folderText.begin(), folderText.end()),
                                           s.fileName, s.configText, &s.buffer, s.length, method, field3Files,
                                           configMajor, configMinor, packageMajor, packageMinor);
        return s;
    }

    fs::path top;
    fs::path folder;
};

TEST_F(Wire, InstallConversationStoresThePackageUnderTheServersName)
{
    installwire::Offer offer;
    offer.files.packageName = "driver.zip";
    offer.files.fileFollows = true;
    // The announced length has to match the size of offer.data below, since the client learns from
    // it how much to expect.
    offer.files.dataLength = 100;
    offer.transferName = "driver.zip";
    offer.package = pattern(25000);
    offer.data = pattern(100);
    installwire::ServerPeer peer(offer);
    const Steps s = converse(peer);
    EXPECT_EQ(s.files, 0);
    EXPECT_EQ(s.fileName, L"driver.zip");
    EXPECT_EQ(s.configText, "cfg");
    EXPECT_EQ(s.driverId, "drv-1");
    EXPECT_EQ(readText(folder / "driver.zip"), std::string(offer.package.begin(), offer.package.end()));
    // Stops the test before the next line, which reads 100 bytes through the buffer pointer and
    // would go wrong on a missing or shorter block.
    ASSERT_EQ(s.length, 100);
    EXPECT_EQ(std::vector<uint8_t>(s.buffer.get(), s.buffer.get() + 100), offer.data);

    const installwire::Answers a = peer.answers();
    const auto request = recordsOf(a.request);
    ASSERT_EQ(request.size(), 2u);
    EXPECT_EQ(request[0], commtest::headRecord(trans::kCmdPrinterInstall, 10));
    // The fields follow the order of the requestPrinterInstall arguments in converse(), each with
    // its own width and either narrow or wide text. DriverOSWorkstation crosses as the 1 after the
    // version.
    EXPECT_EQ(request[1], Bytes()
                              .wstr("Floor 2 Colour")
                              .str("Q-1")
                              .u16(1)
                              .u32(12)
                              .u32(4)
                              .u16(0)
                              .u16(0)
                              .u16(9)
                              .wstr("en")
                              .u8(1)
                              .str("2.0.19067.0")
                              .u16(1)
                              .u16(2)
                              .u16(0)
                              .record(1));
    const auto dataResult = recordsOf(a.dataResult);
    ASSERT_EQ(dataResult.size(), 1u);
    EXPECT_EQ(dataResult[0], Bytes().u8(0).u16(0).str("held-driver").record(1));
    // Three separate replies of the client: whether it wants the package content, then how the
    // package and the data block ended. In these tests 1 means taken, a final 2 means refused, and
    // -1 means that the exchange never took place.
    EXPECT_EQ(a.fileAnswer, 1);
    EXPECT_EQ(a.fileFinal, 1);
    EXPECT_EQ(a.dataFinal, 1);
}

TEST_F(Wire, APackageNameThatIsNoPlainFileNameRefusesTheStepInStep)
{
    // Files the names could reach, one and two folders up.
    const fs::path victims[] = {folder.parent_path() / "x", top / "x"};
    for (const fs::path& victim : victims) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the mode is set. Content and mode are both compared later, so either an overwrite or a
        // mere change of permissions is noticed.
        std::ofstream(victim) << "victim";
        ::chmod(victim.c_str(), 0640);
    }
    std::vector<installwire::StrangeName> cases = installwire::strangePackageNames();
    // A plain field 6 with a transfer name that is not one.
    cases.push_back({"ok.zip", "../x/\x7f"});
    for (const installwire::StrangeName& c : cases) {
        // The folder isn't emptied between cases, so a file left behind by one name would fail the
        // emptiness check of that case and of all later ones.
        installwire::ServerPeer peer(installwire::strangeOffer(c, 12000, 10));
        const Steps s = converse(peer);
        EXPECT_EQ(s.files, 2) << c.field6;
        EXPECT_EQ(s.length, 0) << c.field6;
        // The transfers were read away: the server got every byte it waits for.
        const installwire::Answers a = peer.answers();
        // Unlike a package that is too large, a bad name doesn't decline the content up front: the
        // client answers 1, reads both transfers and only then reports 2 for each.
        EXPECT_EQ(a.fileAnswer, 1) << c.field6;
        EXPECT_EQ(a.fileFinal, 2) << c.field6;
        EXPECT_EQ(a.dataFinal, 2) << c.field6;
        EXPECT_TRUE(fs::is_empty(folder)) << c.field6;
    }
    for (const fs::path& victim : victims) {
        EXPECT_EQ(readText(victim), "victim");
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0640));
    }
    // Beside the target folder only the victim x may exist, so the count is 2; anything more was
    // created one folder up.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.parent_path()), fs::directory_iterator()), 2);
}

TEST_F(Wire, AnnouncedSizesAboveTheLimitAreDeclinedBeforeAnythingIsWritten)
{
    // All cases run with a limit of 1000, which covers package and block together. 1001 alone is
    // over it; 600 + 401 = 1001 refuses the block but keeps the stored package, although the step
    // returns 2; 600 + 400 = 1000 just fits.
    struct Case {
        size_t package;
        size_t data;
        int files, fileAnswer, fileFinal, dataFinal;
        bool stored;
    } cases[] = {
        {1001, 0, 2, 0, -1, -1, false}, // the package alone is too large: no content crosses
        {600, 401, 2, 1, 1, 2, true},   // the block does not fit beside the package
        {600, 400, 0, 1, 1, 1, true},
    };
    for (const Case& c : cases) {
        // The second case leaves p.zip behind, which would make the third case look stored even if
        // nothing had been written.
        fs::remove_all(folder);
        fs::create_directories(folder);
        installwire::Offer offer;
        offer.files.packageName = "p.zip";
        offer.files.fileFollows = true;
        offer.files.dataLength = static_cast<int32_t>(c.data);
        offer.transferName = "p.zip";
        offer.package = pattern(c.package);
        offer.data = pattern(c.data);
        installwire::ServerPeer peer(offer);
        const Steps s = converse(peer, 1000);
        EXPECT_EQ(s.files, c.files) << c.package;
        const installwire::Answers a = peer.answers();
        EXPECT_EQ(a.fileAnswer, c.fileAnswer) << c.package;
        EXPECT_EQ(a.fileFinal, c.fileFinal) << c.package;
        EXPECT_EQ(a.dataFinal, c.dataFinal) << c.package;
        EXPECT_EQ(fs::exists(folder / "p.zip"), c.stored) << c.package;
    }
}

// One search result, field by field.
std::vector<uint8_t> resultRecord(int32_t id)
{
    // The order here is the order on the wire. The id is repeated in the id text and the name, so
    // the checks can tell which record a result came from.
    return Bytes()
        .u32(static_cast<uint32_t>(id))
        .str("Q-" + std::to_string(id))
        .wstr("Name " + std::to_string(id))
        .wstr("Floor")
        .wstr("c")
        .wstr("Acme")
        .u16(9)
        .u8(1)
        .u8(2)
        .u8(3)
        .u8(4)
        .u8(1)
        .u8(6)
        .record(1);
}

TEST(SearchWire, AReplyAnnouncingMoreThanWasAskedForIsReadOnlyAsFarAsAsked)
{
    // The first case announces the largest signed 16-bit count and sends one result more than the
    // maximum, so reading past the cap would show. A negative count, sent as 65532 for -4, must be
    // taken as no results.
    struct Case {
        int16_t announced;
        int sent;
        int maximum;
        int kept;
    } cases[] = {
        {32767, 20001, 20000, 20000},
        {5, 5, 3, 3},
        {2, 2, 20000, 2},
        {-4, 0, 20000, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> request;
        ScriptPeer peer([&](int fd) {
            request = commtest::readBatch(fd);
            // The count travels in a batch of its own, followed by one batch for each result.
            std::vector<uint8_t> reply = rawBatch({Bytes().u16(static_cast<uint16_t>(c.announced)).record(1)});
            for (int i = 1; i <= c.sent; ++i)
                append(reply, rawBatch({resultRecord(i)}));
            transtest::writeAll(fd, reply);
            // Holds the connection open until the client closes it, so the client stops reading by
            // its own count and not because the server went away.
            transtest::readToEnd(fd);
        });
        CTQPCommClass search("127.0.0.1", peer.port());
        int count = -1;
        EXPECT_EQ(search.performSearch(count, L"alice", L"DOM", c.maximum, 7, L"n", L"", L"", L"", 0, {}, {}, {},
                                       true),
                  0);
        // request is written by the peer's thread, so it may only be read after this join.
        peer.join();
        EXPECT_EQ(count, c.kept) << c.announced;
        const auto records = recordsOf(request);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0], commtest::headRecord(trans::kCmdPrinterSearch, 10));
        // The maximum is sent as a 32-bit field, while the count in the reply has only 16 bits.
        // The server is told the limit, yet the client must still enforce it on its own.
        EXPECT_EQ(records[1], Bytes()
                                  .wstr("alice")
                                  .wstr("DOM")
                                  .u32(static_cast<uint32_t>(c.maximum))
                                  .u32(7)
                                  .wstr("n")
                                  .wstr("")
                                  .wstr("")
                                  .wstr("")
                                  .u16(0)
                                  .u8(0)
                                  .u8(0)
                                  .u8(0)
                                  .u8(0)
                                  .u8(1)
                                  .u8(1)
                                  .record(1));
        int handed = 0;
        // Results are pulled one at a time until got is no longer 1; with nothing kept, the loop
        // body never runs and handed stays 0.
        for (commtest::SearchResult r = commtest::nextSearchResult(search); r.got == 1;
             r = commtest::nextSearchResult(search)) {
            if (handed++ == 0) {
                // The last one read comes first.
                EXPECT_EQ(r.position, c.kept);
                // With 5 sent and a maximum of 3 the first result handed out is number 3, which
                // shows that the client kept the first three rather than the last three.
                EXPECT_EQ(r.id, static_cast<unsigned>(c.kept));
                EXPECT_EQ(r.idText, "Q-" + std::to_string(c.kept));
                EXPECT_EQ(r.name, L"Name " + std::to_wstring(c.kept));
                EXPECT_EQ(r.location, L"Floor");
                EXPECT_EQ(r.model, L"Acme");
                EXPECT_EQ(r.paper, 9);
                EXPECT_EQ(static_cast<int>(r.duplex), 1);
                EXPECT_EQ(static_cast<int>(r.colour), 2);
                EXPECT_EQ(static_cast<int>(r.quota), 3);
                EXPECT_EQ(static_cast<int>(r.pool), 4);
                EXPECT_TRUE(r.flag);
                EXPECT_EQ(r.status, 6);
            }
        }
        EXPECT_EQ(handed, c.kept);
    }
}

TEST(SearchWire, RegionSearchReadsRegionsAndIdsFieldByField)
{
    std::vector<uint8_t> request;
    ScriptPeer peer([&](int fd) {
        request = commtest::readBatch(fd);
        // Two counts lead the reply: 2 regions, then 1 id. The batches after it must come in that
        // order, because the client has nothing else to tell them apart by.
        std::vector<uint8_t> reply = rawBatch({Bytes().u16(2).u16(1).record(1)});
        // The name sits between the second and third numbers. All the numbers in the reply differ,
        // so a field read into the wrong member is caught.
        append(reply, rawBatch({Bytes().u32(4).u32(5).wstr("North").u32(6).record(1)}));
        append(reply, rawBatch({Bytes().u32(7).u32(8).wstr("South").u32(9).record(1)}));
        append(reply, rawBatch({Bytes().u32(11).record(1)}));
        transtest::writeAll(fd, reply);
        transtest::readToEnd(fd);
    });
    CTQPCommClass search("127.0.0.1", peer.port());
    std::vector<trans::CTQPRegionList> regions;
    std::vector<int> ids;
    EXPECT_EQ(search.SearchRegion(0, 1, L"Europe", regions, ids), 0);
    peer.join();
    const auto records = recordsOf(request);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], commtest::headRecord(trans::kCmdSearchRegion, 1));
    EXPECT_EQ(records[1], Bytes().u32(0).u16(1).wstr("Europe").record(1));
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].name, L"North");
    EXPECT_EQ(regions[0].regionId, 4);
    EXPECT_EQ(regions[0].second, 5);
    EXPECT_EQ(regions[0].third, 6);
    EXPECT_EQ(regions[1].name, L"South");
    EXPECT_EQ(regions[1].third, 9);
    EXPECT_EQ(ids, std::vector<int>{11});
}

// The count is a signed 16-bit field, so 32767 is the most it can announce. The test adds 32768
// pairs and expects the last one to be dropped, with the count and the pairs sent still agreeing.
TEST(DriverUploadWire, NoMorePairsThanTheCountFieldHoldsAreSent)
{
    std::string pattern = (fs::temp_directory_path() / "upload-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path package = fs::path(pattern) / "pkg.zip";
    std::ofstream(package) << "package";
    std::vector<std::vector<uint8_t>> first;
    std::vector<uint8_t> firstPair, lastPair, fileHead;
    int pairBatches = 0;
    ScriptPeer peer([&](int fd) {
        first = recordsOf(commtest::readBatch(fd));
        // Reads exactly as many pairs as the count allows. One pair too many would be taken for
        // the file head that follows, and the comparison of fileHead would fail.
        for (int i = 0; i < 32767; ++i) {
            const std::vector<uint8_t> batch = commtest::readBatch(fd);
            // An empty batch means that no further pair came; leaving here keeps the loop from
            // spinning, and the lower pairBatches fails the test.
            if (batch.empty())
                return;
            ++pairBatches;
            (i == 0 ? firstPair : lastPair) = batch;
        }
        // Then the file: a 6-byte head and the 16-byte name "pkg.zip".
        fileHead = transtest::readExact(fd, 6 + 16);
        transtest::writeAll(fd, std::vector<uint8_t>{0}); // already here: no content
        transtest::readToEnd(fd);
    });
    CTQPCommClass upload("127.0.0.1", peer.port());
    const std::string path = package.string();
    upload.sendDriverPackageFileName(std::wstring(path.begin(), path.end()), L"", L"u", L"d", L"1.0",
                                     trans::DriverOSWorkstation, 2, 0);
    // Pairs are only collected here: their count precedes them in the first batch, so nothing can
    // go out before sendDriverPackageUploadFile() knows it. i runs to 32767, making M32767 the
    // pair that is left out.
    for (int i = 0; i < 32768; ++i)
        upload.sendDriverPackageAddBrandModel(L"Acme", L"M" + std::to_wstring(i));
    EXPECT_EQ(upload.sendDriverPackageUploadFile(), 0);
    peer.join();
    // Removed before the ASSERT lines, so a failing one doesn't leave the temporary folder behind.
    fs::remove_all(pattern);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], commtest::headRecord(trans::kCmdDriverPackage, 9));
    EXPECT_EQ(first[1], Bytes().wstr("").wstr("u").wstr("d").wstr("1.0").u16(32767).u16(1).u16(2).u16(0).record(1));
    EXPECT_EQ(pairBatches, 32767);
    // front() on an empty list is undefined, so the test has to stop here if no pair arrived.
    ASSERT_FALSE(firstPair.empty());
    EXPECT_EQ(recordsOf(firstPair).front(), Bytes().wstr("Acme").wstr("M0").record(2));
    EXPECT_EQ(recordsOf(lastPair).front(), Bytes().wstr("Acme").wstr("M32766").record(2));
    // The client was given the full path of the package, but only the bare file name goes to the
    // server.
    EXPECT_EQ(fileHead, installwire::fileTransferHead(7, "pkg.zip"));
}

} // namespace
