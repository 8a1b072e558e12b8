// The daemon's driver requests against the test TQP server: the search answer's
// fragments, package uploads and the installation conversation.
#include "pellorad/pellorad/ServerFacade/ServerFacadeDrivers.h"

#include "tests/support/tqpserver/DriverHandlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using namespace tqpserver;

// Runs the driver facade's functions against an in-process server and compares both sides: what
// the caller gets back, and what the server recorded as arriving. Each test scripts an answer for
// a command with setAnswer, calls the facade, then fetches the recorded arrival by command and,
// where several are expected, by a zero-based index. The answer must be set before the call that
// needs it. The fixture gives each test its own server and temporary folder, so the indexes start
// again at 0 every time.
std::shared_ptr<trans::SearchPrinter> queue(const std::string& id, const std::wstring& name)
{
    auto p = std::make_shared<trans::SearchPrinter>();
    p->idText = id;
    p->name = name;
    p->location = L"Floor 2";
    p->model = L"Acme Laser";
    p->paper = 9;
    p->duplex = trans::DuplexType{1};
    p->colour = trans::ColorType{2};
    p->status = 3;
    return p;
}

class DriverFacadeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_.start();
        std::string pattern = (fs::temp_directory_path() / "driverfacade-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the string's own buffer, so the pattern must be writable
        // and holds the real folder name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path write(const std::string& name, const std::string& bytes)
    {
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // flushed before the path is handed to a caller.
        std::ofstream(folder_ / name, std::ios::binary) << bytes;
        return folder_ / name;
    }
    // Fixes the search arguments that these tests don't vary, leaving the region path, the output
    // and its capacity. The count that the facade reports is dropped here; tests judge the text in
    // out instead.
    int searchWith(const std::string& regionPath, std::string& out, size_t capacity)
    {
        int count = 0;
        return performSearchWithRegionPath(regionPath, out, capacity, server_.address(), server_.port(), count,
                                           L"alice", L"DOM", kSearchMaximum, 0, L"Floor", L"", L"", L"", 0, {}, {},
                                           {}, true);
    }

    TestServer server_;
    fs::path folder_;
};

TEST_F(DriverFacadeTest, SearchListsResultsLastFirstWithEscapedTexts)
{
    server_.setAnswer(kCmdPrinterSearch,
                      SearchAnswer{{queue("Q-1", L"One"), queue("a&b<c", L"x]]>y & <z>"), queue("Q-3", L"Three")}});
    std::string out;
    EXPECT_EQ(searchWith("", out, kSearchCapacity), 0);
    // The server sends Q-1, a&b<c, Q-3 and the output must hold them in reverse. Positions are
    // compared rather than the whole text, so whatever surrounds the fragments does not matter.
    const size_t third = out.find("<string>Q-3</string>");
    const size_t second = out.find("<string>a&amp;b&lt;c</string>");
    const size_t first = out.find("<string>Q-1</string>");
    ASSERT_NE(third, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(third, second);
    EXPECT_LT(second, first);
    // A CDATA section ends at the first ]]>, so that sequence in a name has to be split over two
    // sections: the first keeps ]] and the second begins with >. The & and < need no escape inside
    // CDATA, unlike in the id, which is written as plain escaped text.
    EXPECT_NE(out.find("<string><![CDATA[x]]]]><![CDATA[>y & <z>]]></string>"), std::string::npos) << out;
    EXPECT_EQ(SearchResultFragment(*queue("Q-1", L"One")),
              "<dict>\n<key>status</key>\n<integer>3</integer>\n<key>paper</key>\n<integer>9</integer>\n"
              "<key>duplex</key>\n<integer>1</integer>\n<key>color</key>\n<integer>2</integer>\n"
              "<key>model</key>\n<string><![CDATA[Acme Laser]]></string>\n<key>comment</key><string><![CDATA[]]>"
              "</string><key>id</key>\n<string>Q-1</string>\n<key>name</key>\n<string><![CDATA[One]]></string>\n"
              "<key>location</key>\n<string><![CDATA[Floor 2]]></string>\n</dict>\n");
    const auto arrival = server_.waitFor<SearchArrival>(kCmdPrinterSearch);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->criteria.name, L"Floor");
    EXPECT_EQ(arrival->maximum, 20000u);
    // With an empty region path the search carries region id 0; the next test shows the id that a
    // resolved path gives.
    EXPECT_EQ(arrival->criteria.id, 0);

    // The capacity cut falls between whole fragments.
    const size_t one = SearchResultFragment(*queue("Q-3", L"Three")).size();
    std::string cut;
    // Ten bytes beyond the Q-3 fragment cannot hold another one, so the second is left out whole
    // and the search still returns 0. Q-3 is the survivor because the last result is written
    // first.
    EXPECT_EQ(searchWith("", cut, one + 10), 0);
    EXPECT_EQ(cut, SearchResultFragment(*queue("Q-3", L"Three")));
}

TEST_F(DriverFacadeTest, RegionPathPicksTheFirstRegionOrStopsTheSearch)
{
    // The region list is empty, so the path resolves to nothing: the search returns 0 with no
    // output, and a caller cannot tell this from a search without results by the return value.
    server_.setAnswer(kCmdSearchRegion, RegionAnswer{{}, {5}});
    std::string out = "";
    EXPECT_EQ(searchWith("Europe/Nowhere", out, kSearchCapacity), 0);
    EXPECT_EQ(out, "");
    ASSERT_TRUE(server_.waitForArrival(kCmdSearchRegion));

    server_.setAnswer(kCmdSearchRegion, RegionAnswer{{{L"North", 42, 0, 0}, {L"South", 43, 0, 0}}, {}});
    server_.setAnswer(kCmdPrinterSearch, SearchAnswer{{queue("Q-1", L"One")}});
    EXPECT_EQ(searchWith("Europe/North", out, kSearchCapacity), 0);
    // Index 1, because the search for Europe/Nowhere already left a region request at index 0.
    const auto region = server_.waitFor<RegionArrival>(kCmdSearchRegion, 1);
    ASSERT_TRUE(region);
    EXPECT_EQ(region->path, L"Europe/North");
    // The first search never reached command 17: this is its first arrival.
    const auto arrival = server_.waitFor<SearchArrival>(kCmdPrinterSearch, 0);
    ASSERT_TRUE(arrival);
    // 42 is the id of North, the first region in the answer; South's 43 is ignored.
    EXPECT_EQ(arrival->criteria.id, 42);
    EXPECT_NE(out.find("Q-1"), std::string::npos);
}

TEST_F(DriverFacadeTest, UploadsCarryTheDescriptionsPairsAndThePackage)
{
    const std::string packageBytes(3000, 'p');
    const fs::path package = write("pkgfile.zip", packageBytes);
    const fs::path ppd = write("one.ppd", "*PPD-Adobe: \"4.3\"\n*Manufacturer: \"Acme\"\n*ModelName: \"Acme Laser\"\n"
                                          "*FileVersion: \"1.5\"\n*NickName: \"Acme Laser\"\n");
    EXPECT_EQ(uploadDriverSinglePPD(server_.address(), server_.port(), package.string(), ppd.string(), L"alice",
                                    L"DOM", nullptr),
              0);
    auto arrival = server_.waitFor<DriverPackageArrival>(kCmdDriverPackage, 0);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->names[0], L"");
    EXPECT_EQ(arrival->names[1], L"alice");
    EXPECT_EQ(arrival->names[2], L"DOM");
    // The version comes from the FileVersion line of the PPD, just as the brand and model below
    // come from its Manufacturer and ModelName lines.
    EXPECT_EQ(arrival->names[3], L"1.5");
    EXPECT_EQ(arrival->formatMajor, 1);
    ASSERT_EQ(arrival->brandModels.size(), 1u);
    EXPECT_EQ(arrival->brandModels[0].first, L"Acme");
    EXPECT_EQ(arrival->brandModels[0].second, L"Acme Laser");
    EXPECT_EQ(std::string(arrival->fileBytes.begin(), arrival->fileBytes.end()), packageBytes);

    // \x1F separates records and \x1E the fields in one: brand, model, version. The literals are
    // broken after each escape because a hex escape takes every hex digit that follows, so
    // "\x1EA1" would be read as a single character.
    EXPECT_EQ(uploadDriverMultiplePPD(server_.address(), server_.port(), package.string(), L"alice", L"DOM",
                                      "Acme\x1E" "A1\x1E" "2.0\x1F" "Acme\x1E" "A2\x1F" "Zeta"),
              0);
    arrival = server_.waitFor<DriverPackageArrival>(kCmdDriverPackage, 1);
    ASSERT_TRUE(arrival);
    // Only the first record has a third field, and it becomes the version of the whole upload.
    EXPECT_EQ(arrival->names[3], L"2.0");
    EXPECT_EQ(arrival->formatMajor, 2);
    // Records may be short: "Zeta" has no model, yet it is sent as a pair with an empty second
    // half rather than dropped.
    const std::vector<std::pair<std::wstring, std::wstring>> pairs{{L"Acme", L"A1"}, {L"Acme", L"A2"}, {L"Zeta", L""}};
    EXPECT_EQ(arrival->brandModels, pairs);

    // Unreadable package or description: nothing reaches the server.
    EXPECT_EQ(uploadDriverSinglePPD(server_.address(), server_.port(), package.string(), (folder_ / "none.ppd").string(),
                                    L"a", L"d", nullptr),
              1);
    // The return value tells the failures apart: 1 above for the missing description, 2 here for
    // the missing package.
    EXPECT_EQ(uploadDriverMultiplePPD(server_.address(), server_.port(), (folder_ / "none.zip").string(), L"a", L"d",
                                      "Acme\x1E" "A1"),
              2);
    // Two uploads succeeded, so index 2 would be a third arrival. The short wait gives a wrongly
    // sent request time to show up before its absence is accepted.
    EXPECT_FALSE(server_.waitForArrival(kCmdDriverPackage, 2, std::chrono::milliseconds(300)));
}

TEST_F(DriverFacadeTest, InstallConversationFillsTheResultAndReceivesIntoTheFolder)
{
    InstallScript script;
    script.model = L"Acme Laser";
    script.reference = "ref-1";
    script.port = 631;
    script.packagePath = write("MacPrinterDriverPackage.zip", "zipbytes").wstring();
    script.configData = {'*', 'P', 'P', 'D'};
    server_.setAnswer(kCmdPrinterInstall, script);
    // The received package goes to a subfolder because the server's source file has the same name
    // and lies in folder_; in one folder the existence check below would prove nothing.
    const fs::path work = folder_ / "work";
    fs::create_directory(work);
    InstallRequest request;
    request.printerName = "Floor 2 Colour";
    request.queueId = "Q-1";
    request.driverId = "held";
    InstallConversation out;
    EXPECT_EQ(requestPrinterInstall2(server_.address(), server_.port(), request, 12, 4, work.string(), out), 0);
    // The printer name is taken from the request, since the script has none; model, reference and
    // port come from the server, with the number 631 turned into text.
    EXPECT_EQ(out.printerName, "Floor 2 Colour");
    EXPECT_EQ(out.model, "Acme Laser");
    EXPECT_EQ(out.reference, "ref-1");
    EXPECT_EQ(out.port, "631");
    EXPECT_EQ(out.packageFile, (work / "MacPrinterDriverPackage.zip").string());
    EXPECT_TRUE(fs::exists(out.packageFile));
    ASSERT_EQ(out.length, 4);
    // The data is four bytes with no terminating zero, so the string is built from a pointer range
    // after the length has been asserted.
    EXPECT_EQ(std::string(out.data.get(), out.data.get() + 4), "*PPD");
    const auto arrival = server_.waitFor<InstallArrival>(kCmdPrinterInstall);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->queueId, "Q-1");
    EXPECT_EQ(arrival->clientVersion, "2.0.19067.0");
    EXPECT_EQ(arrival->driverId, "held");
}

} // namespace
