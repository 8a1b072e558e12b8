// The connection manager against the recording fake daemon, on a virtual clock: the
// connect and retry schedule, data replies, queue installation, pushes, log-in requests,
// network changes and session switches. Each test runs in a sandbox of its own.
#include "tests/helper/ManagerFixture.h"

#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/LocalPackets.h"
#include "Common/PacketText.h"
#include "Common/PlistValue.h"
#include "Common/PreferenceDomain.h"
#include "Common/SystemInfo.h"
#include "PelloraHelper/PelloraHelper/LoginSessions.h"
#include "PelloraHelper/PelloraHelper/SearchOperation.h"
#include "PelloraHelper/PelloraHelper/SystemConfigurationMonitor.h"
#include "tests/support/fakedaemon/FakeDaemon.h"
#include "tests/support/kdc/PrivateKdc.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/StderrCapture.h"

#include <filesystem>
#include <pwd.h>

using managertest::Ip;
using managertest::LinkRunning;
using managertest::ManagerFixture;
using managertest::WaitUntil;
using testsupport::FakeDaemon;
using testsupport::PrivateKdc;
using testsupport::RecordedPacket;
using namespace std::chrono_literals;

namespace {

// The text as it stands without a strings bundle. Status and notices are compared with it whole,
// so it must match the manager's wording exactly.
constexpr const char* kNoDaemon = "Could not Connect to the Pellora Daemon";

// The expected name is looked up by user id in the password database, so USER or LOGNAME in the
// environment does not matter.
std::string Login()
{
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "";
}

// This fixture has no daemon of its own: a connect fails until a test creates a FakeDaemon itself.
class ManagerNoDaemonTest : public ManagerFixture {};

TEST_F(ManagerNoDaemonTest, RetriesEveryFiveSecondsAlsoAcrossStopAndStart)
{
    startManager();
    testutil::StderrCapture log;
    onLoop([this] { manager_->start(); });
    EXPECT_EQ(status(), kNoDaemon);
    EXPECT_EQ(count(DisplayPelloraNotification, kNoDaemon), 1u);
    // Four seconds and then one more put the retry at exactly 5 s, not earlier.
    advance(4s);
    EXPECT_EQ(count(DisplayPelloraNotification, kNoDaemon), 1u);
    advance(1s);
    EXPECT_EQ(count(DisplayPelloraNotification, kNoDaemon), 2u);
    advance(5s);
    EXPECT_EQ(count(DisplayPelloraNotification, kNoDaemon), 3u);

    // stop cancels the pending retry.
    onLoop([this] { manager_->stop(); });
    EXPECT_EQ(status(), "Not Connected to a Pellora Server");
    advance(10s);
    EXPECT_EQ(count(DisplayPelloraNotification, kNoDaemon), 3u);

    // Two starts while a retry is pending keep one retry, not two chains.
    onLoop([this] { manager_->start(); });
    onLoop([this] { manager_->start(); });
    // Each of the two starts tries at once and fails, which takes the count from 3 to 5. The next
    // 5 s add a single retry; two chains would make it 7.
    EXPECT_EQ(count(DisplayPelloraNotification, kNoDaemon), 5u);
    advance(5s);
    EXPECT_EQ(count(DisplayPelloraNotification, kNoDaemon), 6u);
    EXPECT_FALSE(manager_->isConnectedToServer());

    // Each outage's failure is logged once (the first start's, the one after stop); its
    // retries go at the debug level, which the application's log leaves out.
    const std::string output = log.finish();
    const auto lines = [&output](const char* text) {
        std::size_t n = 0;
        for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(lines("Could not open interprocess communication channel"), 2u) << output;
    EXPECT_EQ(lines("Attempting to reconnect at 5 s"), 0u) << output;

    // stop stored loginAtStartup = false in the user's domain.
    const PlistPtr stored = CreatePropertyListFromFile(UserPreferenceDomainPath());
    ASSERT_TRUE(stored);
    const plist_t flag = plist_dict_get_item(stored.get(), "loginAtStartup");
    ASSERT_NE(flag, nullptr);
    // Beginning with 1 makes the check fail if the getter writes nothing.
    uint8_t value = 1;
    plist_get_bool_val(flag, &value);
    EXPECT_EQ(value, 0);
}

TEST_F(ManagerNoDaemonTest, TheStatusAndNoticeAreTheInstalledBundlesText)
{
    // The installed strings bundle rewrites the text; the status line and the notice show it.
    const std::string bundle = "/var/pellora/Pellora.app";
    std::filesystem::create_directories(bundle + "/en.lproj");
    testutil::WriteFile(bundle + "/en.lproj/Localizable.strings",
                        "\"Could not Connect to the Pellora Daemon\" = \"The Pellora service does not answer\";\n");
    // With these unset the text comes from the bundle's en.lproj. Where they are left alone, the
    // manager reports de-DE, as the test of the connect fields shows.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        unsetenv(name);
    startManager();
    onLoop([this] { manager_->start(); });
    EXPECT_EQ(status(), "The Pellora service does not answer");
    EXPECT_EQ(count(DisplayPelloraNotification, "The Pellora service does not answer"), 1u);
    EXPECT_EQ(count(DisplayPelloraNotification, kNoDaemon), 0u);
    // The bundle lies at a fixed path, not in the test's folder. Left there, it would change the
    // text that other tests compare with kNoDaemon.
    std::filesystem::remove_all(bundle);
}

TEST_F(ManagerNoDaemonTest, RequestsWithoutAProxySendNothing)
{
    // The manager exists, but its start() has not been called, so there is no connection to send
    // on.
    startManager();
    testutil::StderrCapture console;
    onLoop([this] { manager_->installPrinter("q1", "Printer One", "2nd floor", "Model X"); });
    EXPECT_NE(console.finish().find("Received status -1 from installPrinter"), std::string::npos);
    const auto finished = notes(PelloraNotificationDidFinishInstallPrinterQueueAttempt);
    // The failed request ends its attempt with one notice. Here the object is the error text and
    // userInfo holds the printer's id and name; after a daemon's push the object is the printer's
    // name and userInfo has a "status".
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].object,
              PlistValue("Installation of printer Printer One unsuccessful, failed to download driver"));
    EXPECT_EQ(finished[0].userInfo, (ValueDictionary {{"printerId", "q1"}, {"printerName", "Printer One"}}));

    onLoop([this] {
        EXPECT_EQ(manager_->getActiveClientBilling(), std::nullopt);
        EXPECT_EQ(manager_->searchBillingCode("x"), std::nullopt);
        EXPECT_FALSE(manager_->sendMessageResponse("m", 1, true));
        manager_->attemptToAuthenticate("alice", std::nullopt, "secret");
        manager_->logout();
        manager_->selfService();
    });
}

TEST_F(ManagerNoDaemonTest, DaemonGoingAwayKeepsTheLoopAndRetriesUntilItIsBack)
{
    auto daemon = std::make_unique<FakeDaemon>();
    startManager();
    onLoop([this] { manager_->start(); });
    ASSERT_TRUE(manager_->isConnectedToServer());

    // The daemon closes both connections: the application's loop goes on, the proxy
    // counts as disconnected.
    daemon.reset();
    // The closing arrives over the socket and does not depend on the virtual clock, so it is
    // waited for instead of being reached with advance().
    EXPECT_TRUE(WaitUntil([this] { return !manager_->isConnectedToServer(); }));
    EXPECT_FALSE(loop_->stopped());

    onLoop([this] {
        manager_->stop();
        manager_->start();
    });
    EXPECT_EQ(status(), kNoDaemon);
    advance(5s);
    // The closing's notice, the start's and the retry's.
    EXPECT_EQ(count(DisplayPelloraNotification, kNoDaemon), 3u);

    daemon = std::make_unique<FakeDaemon>();
    advance(5s);
    EXPECT_TRUE(manager_->isConnectedToServer());
    EXPECT_EQ(status(), "");
    // Another full interval shows that the successful retry left no further one behind.
    advance(5s);
    EXPECT_EQ(daemon->packetsOfType(kPacketTypeConnect).size(), 1u);
    onLoop([this] { manager_.reset(); });  // before the daemon it talks to
}

TEST_F(ManagerNoDaemonTest, DaemonClosingTheConnectionIsSaidOnceRetriedAndOneConnectFollowsTheReturn)
{
    auto daemon = std::make_unique<FakeDaemon>();
    startManager();
    onLoop([this] { manager_->start(); });
    ASSERT_TRUE(manager_->isConnectedToServer());

    daemon.reset();
    ASSERT_TRUE(WaitUntil([this] { return status() == kNoDaemon; }));
    EXPECT_FALSE(manager_->isConnectedToServer());
    EXPECT_EQ(count(DisplayPelloraNotification, kNoDaemon), 1u);

    // The retry runs 5 s later and fails with its own notice.
    advance(5s);
    EXPECT_EQ(count(DisplayPelloraNotification, kNoDaemon), 2u);

    // The daemon is back and its restart notice restarts at once; the retry still armed
    // must not connect a second time.
    daemon = std::make_unique<FakeDaemon>();
    onLoop([this] { manager_->start(); });
    ASSERT_TRUE(manager_->isConnectedToServer());
    EXPECT_EQ(status(), "");
    // The retry armed by the last failure would fall due within these steps. If the start had not
    // replaced it, there would be a second connect and a second billing request.
    advance(5s);
    advance(5s);
    EXPECT_EQ(daemon->packetsOfType(kPacketTypeConnect).size(), 1u);
    EXPECT_EQ(daemon->packetsOfType(kPacketTypeIsClientBillingEnabled).size(), 1u);
    EXPECT_EQ(count(DisplayPelloraNotification, kNoDaemon), 2u);
    // The daemon is local to this test and ends at the closing brace, while manager_ belongs to
    // the fixture and would outlive it.
    onLoop([this] { manager_.reset(); });
}

// daemon_ is a member, so it is there before connect() makes the manager, and the first attempt
// succeeds unless a test has set another answer.
class ManagerTest : public ManagerFixture {
protected:
    void connect()
    {
        startManager();
        onLoop([this] { manager_->start(); });
        ASSERT_TRUE(manager_->isConnectedToServer());
    }

    // The last request of `type` on any connection.
    RecordedPacket last(std::uint32_t type) const
    {
        // The packet is returned by value and as<>() refers into it, so a caller that keeps the
        // reference must keep the packet in a variable as well. A missing packet throws, because
        // ASSERT cannot be used in a function that returns a value.
        const auto all = daemon_.packetsOfType(type);
        if (all.empty())
            throw std::runtime_error("no request of type " + std::to_string(type));
        return all.back();
    }

    FakeDaemon daemon_;
};

TEST_F(ManagerTest, RefusedConnectRetriesOnTheSameDaemonConnection)
{
    // A connect answered with 1 is a refusal, not a lost daemon: the status text differs, and the
    // retry goes over the two connections already open. The billing question follows a successful
    // connect, so it is not sent here.
    daemon_.answerResult(kPacketTypeConnect, 1);
    startManager();
    onLoop([this] { manager_->start(); });
    EXPECT_EQ(status(), "Unable to contact server");
    EXPECT_EQ(daemon_.acceptedCount(), 2u);  // command and listener
    advance(5s);
    EXPECT_TRUE(daemon_.waitForType(kPacketTypeConnect, 2));
    EXPECT_EQ(daemon_.acceptedCount(), 2u);
    EXPECT_EQ(status(), "Unable to contact server");
    EXPECT_TRUE(daemon_.packetsOfType(kPacketTypeIsClientBillingEnabled).empty());
}

TEST_F(ManagerTest, SuccessSendsTheConnectFieldsAndAsksForBillingOnce)
{
    // An "en0" gives the hardware address that stands in for the missing domain.
    ASSERT_TRUE(Ip({"link", "add", "en0", "type", "veth", "peer", "name", "en0peer"}));
    const std::string mac = MacAddress();
    ASSERT_FALSE(mac.empty());
    daemon_.answerResult(kPacketTypeIsClientBillingEnabled, 1);
    connect();
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(manager_->isClientBillingEnabled());
    EXPECT_EQ(manager_->userName(), Login());
    EXPECT_EQ(manager_->userDomain(), mac);
    EXPECT_STREQ(manager_->currentLanguage(), "de-DE");
    EXPECT_EQ(daemon_.packetsOfType(kPacketTypeIsClientBillingEnabled).size(), 1u);

    const RecordedPacket connectRequest = last(kPacketTypeConnect);
    const auto& fields = connectRequest.as<PacketConnect>();
    const std::string login = Login();
    // Widening character by character is right for ASCII text, which the hardware address is and
    // the login name is taken to be.
    EXPECT_EQ(PacketWideTextValue(fields.fUsername), std::wstring(login.begin(), login.end()));
    EXPECT_EQ(PacketWideTextValue(fields.fDomain), std::wstring(mac.begin(), mac.end()));
    EXPECT_EQ(std::string(fields.fLanguage), "de-DE");
    EXPECT_EQ(fields.fClientType, 1u);

    // Connected: no retry follows.
    advance(10s);
    EXPECT_EQ(daemon_.packetsOfType(kPacketTypeConnect).size(), 1u);

    // The password log-in without a domain sends the hardware address.
    onLoop([this] { manager_->attemptToAuthenticate("alice", std::nullopt, "pw"); });
    const RecordedPacket password = last(kPacketTypeAuthenticate);
    EXPECT_EQ(PacketWideTextValue(password.as<PacketAuthenticate>().fDomain), std::wstring(mac.begin(), mac.end()));
    EXPECT_EQ(PacketWideTextValue(password.as<PacketAuthenticate>().fUsername), L"alice");
    onLoop([this] { manager_->attemptToAuthenticate("bob", std::string("CORP"), "pw"); });
    EXPECT_EQ(PacketWideTextValue(last(kPacketTypeAuthenticate).as<PacketAuthenticate>().fDomain), L"CORP");
}

TEST_F(ManagerTest, DataRepliesParseOrGiveNone)
{
    // The CDATA section holds "<" and "&" unescaped; they must come out as plain text and not be
    // taken for markup.
    daemon_.answerData(kPacketTypeSearch,
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array><dict>"
                       "<key>name</key><string><![CDATA[Floor <2> & annex]]></string>"
                       "<key>id</key><string>Q-1</string></dict></array></plist>");
    daemon_.answerData(kPacketTypeGetActiveClientBilling,
                       "<plist version=\"1.0\"><dict><key>codes</key><array><string>A1</string></array></dict></plist>");
    connect();
    const std::optional<PlistValue> found = manager_->search("floor");
    ASSERT_TRUE(found && found->array());
    ASSERT_EQ(found->array()->size(), 1u);
    EXPECT_EQ(DictionaryText(*(*found->array())[0].dictionary(), "name"), "Floor <2> & annex");
    const std::optional<PlistValue> billing = manager_->getActiveClientBilling();
    ASSERT_TRUE(billing && billing->dictionary());
    EXPECT_EQ(billing->dictionary()->at("codes"), PlistValue(ValueArray {"A1"}));

    daemon_.answerData(kPacketTypeSearch, "not a plist");
    daemon_.answerData(kPacketTypeSearchBillingCode, "<bad");
    testutil::StderrCapture console;
    EXPECT_EQ(manager_->search("floor"), std::nullopt);
    EXPECT_EQ(manager_->searchBillingCode("A"), std::nullopt);
    const std::string output = console.finish();
    // The log repeats the reply after "plistData is ", so "not a plist" is the reply's own text
    // and not a verdict on it. The length 4 is that of "<bad".
    EXPECT_NE(output.find("plistData is not a plist"), std::string::npos) << output;
    EXPECT_NE(output.find("plistData is <bad"), std::string::npos) << output;
    EXPECT_NE(output.find("PARSING FAILED length 4!!"), std::string::npos) << output;
    // A reply that does not parse is no reason to reconnect.
    EXPECT_EQ(daemon_.acceptedCount(), 2u);
}

TEST_F(ManagerTest, SearchOperationHandsTheResultOnOrFailsAndACancelledOneOnlyFinishes)
{
    daemon_.answerData(kPacketTypeSearch, "<plist version=\"1.0\"><array><dict><key>id</key><string>Q-5</string>"
                                          "</dict></array></plist>");
    connect();
    struct Run {
        std::vector<std::string> events;
        std::optional<PlistValue> result;
    };
    const auto run = [this](bool cancel) {
        // The callbacks share the state by pointer and the observer refers to the operation
        // itself, which is sound because the thread is joined before either goes out of scope.
        auto state = std::make_shared<Run>();
        SearchOperation operation(
            *manager_, "lab", [state](const PlistValue& result) { state->result = result; },
            [state] { state->events.push_back("failure"); });
        // The observer gets just the key, so it asks the operation for the value. The recorded
        // events therefore show what a caller would read at the moment of each notification.
        operation.setStateObserver([state, &operation](const std::string& key) {
            const bool value = key == "isExecuting" ? operation.isExecuting() : operation.isFinished();
            state->events.push_back(key + "=" + (value ? "1" : "0"));
        });
        EXPECT_FALSE(operation.isConcurrent());
        if (cancel)
            operation.cancel();
        std::thread([&] { operation.start(); }).join();
        // The second start must add no event and no request; the exact event lists and the packet
        // count below would show it.
        operation.start();  // only once
        EXPECT_TRUE(operation.isFinished());
        EXPECT_FALSE(operation.isExecuting());
        return *state;
    };

    const std::size_t before = daemon_.packetsOfType(kPacketTypeSearch).size();
    const Run found = run(false);
    // A found result does not appear among the events, as its callback stores it in result. A
    // failure does, between the two changes of isExecuting.
    EXPECT_EQ(found.events, (std::vector<std::string> {"isExecuting=1", "isExecuting=0", "isFinished=1"}));
    ASSERT_TRUE(found.result && found.result->array());
    EXPECT_EQ(DictionaryText(*(*found.result->array())[0].dictionary(), "id"), "Q-5");
    const auto searches = daemon_.packetsOfType(kPacketTypeSearch);
    ASSERT_EQ(searches.size(), before + 1);
    EXPECT_EQ(PacketWideTextValue(searches.back().as<PacketSearch>().fSearchText), L"lab");

    const Run cancelled = run(true);
    // An operation cancelled before its start still reports that it has finished, so whoever waits
    // for it is released, but it does not report that it ran.
    EXPECT_EQ(cancelled.events, (std::vector<std::string> {"isFinished=1"}));
    EXPECT_FALSE(cancelled.result);
    EXPECT_EQ(daemon_.packetsOfType(kPacketTypeSearch).size(), before + 1) << "nothing sent";

    // This answer sends no data and drops the connection, so the search ends without a reply.
    daemon_.answer(kPacketTypeSearch, [](const RecordedPacket&) { return FakeDaemon::Answer {{}, true}; });
    const Run failed = run(false);
    EXPECT_EQ(failed.events, (std::vector<std::string> {"isExecuting=1", "failure", "isExecuting=0", "isFinished=1"}));
    EXPECT_FALSE(failed.result);
}

TEST_F(ManagerTest, SearchWithoutReplyReconnectsOnTheLoop)
{
    connect();
    daemon_.answer(kPacketTypeSearch, [](const RecordedPacket&) { return FakeDaemon::Answer {{}, true}; });
    // From a thread of its own, as the panel's search queue does.
    std::optional<PlistValue> result = PlistValue("unset");
    std::thread([&] { result = manager_->search("x"); }).join();
    EXPECT_EQ(result, std::nullopt);
    // A new connection pair (the old one closed by stop).
    EXPECT_TRUE(WaitUntil([&] { return daemon_.acceptedCount() == 4; }));
    EXPECT_TRUE(WaitUntil([&] { return daemon_.packetsOfType(kPacketTypeConnect).size() == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return manager_->isConnectedToServer(); }));
}

TEST_F(ManagerTest, InstallationRequestAndBrokenConnection)
{
    daemon_.answerResult(kPacketTypeDownloadDriver, 0);
    connect();
    {
        testutil::StderrCapture console;
        onLoop([this] { manager_->installPrinter("Q-7", "Floor 7", "ignored", "Model 7"); });
        EXPECT_NE(console.finish().find("Received status 0 from installPrinter"), std::string::npos);
    }
    const RecordedPacket recorded = last(kPacketTypeDownloadDriver);
    const auto& request = recorded.as<PacketDownloadDriver>();
    EXPECT_STREQ(request.fQueueID, "Q-7");
    EXPECT_STREQ(request.fPrinterName, "Floor 7");
    EXPECT_STREQ(request.fModel, "Model 7");
    // Status 0 says that the daemon has taken the request. The attempt ends later, with the
    // daemon's push, so no finish notice may be there yet.
    EXPECT_TRUE(notes(PelloraNotificationDidFinishInstallPrinterQueueAttempt).empty());

    // The daemon drops the command connection: later requests find it broken.
    daemon_.answer(kPacketTypeDownloadDriver, [](const RecordedPacket&) { return FakeDaemon::Answer {{}, true}; });
    onLoop([this] { manager_->installPrinter("Q-8", "Floor 8", "", "M"); });
    // Taken after the request for Q-8 has broken the connection: the calls that follow must fail
    // by themselves and leave this count unchanged.
    const std::size_t sent = daemon_.packets().size();
    onLoop([this] {
        manager_->installPrinter("Q-9", "Floor 9", "", "M");
        EXPECT_EQ(manager_->getActiveClientBilling(), std::nullopt);
        EXPECT_FALSE(manager_->sendMessageResponse("m", 1, false));
        manager_->attemptToAuthenticate("alice", std::nullopt, "pw");
        // The result is true although nothing goes out, so it does not prove that a packet was
        // sent.
        EXPECT_TRUE(manager_->attemptToAuthenticateKerberos("alice", std::nullopt, "pw"));
    });
    EXPECT_EQ(daemon_.packets().size(), sent);
    EXPECT_EQ(count(PelloraNotificationDidFinishInstallPrinterQueueAttempt,
                    "Installation of printer Floor 9 unsuccessful, failed to download driver"),
              1u);
    // The request that broke off ends its attempt too: no push will come for it.
    EXPECT_EQ(count(PelloraNotificationDidFinishInstallPrinterQueueAttempt,
                    "Installation of printer Floor 8 unsuccessful, failed to download driver"),
              1u);
}

TEST_F(ManagerTest, InstalledDriverPushesGiveTheirTextsAndEndTheAttempt)
{
    connect();
    // A null text means that the user is shown nothing, as for -1 and 7, which lie outside the
    // known range. The finish notice is still posted for them, so the attempt ends in every row.
    const std::pair<int, const char*> table[] = {
        {-1, nullptr},
        {0, "Installation of printer Floor 3 successful"},
        {1, "Server reported: no driver deployed for the client OS"},
        {2, "Creating printer queue Floor 3 failed."},
        {3, "Installation failed - Pellora Client version too old (driver file format incompatibility)."},
        {4, "Server reported: no driver deployed for the client OS"},
        {5, "Server reported: no such queue exists"},
        {6, "Unable to contact server"},
        {7, nullptr},
    };
    // This counts the texts shown so far, as notices pile up over the loop: it is 0 after the row
    // for -1, 1 after the row for 0, and 7 at the end.
    std::size_t displayed = 0;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto [status, text] = table[i];
        PacketShoutDidInstallPrinterDriver push {};
        InitPacketHeader(&push.fHeader, kPacketTypeShoutDidInstallPrinterDriver, sizeof push, false);
        CopyPacketText(push.fQueueID, "Q-3");
        CopyPacketText(push.fPrinterName, "Floor 3");
        push.fStatus = status;
        ASSERT_EQ(daemon_.push(push), 1);
        ASSERT_TRUE(WaitUntil([&] { return notes(PelloraNotificationDidFinishInstallPrinterQueueAttempt).size() == i + 1; }))
            << status;
        const auto finished = notes(PelloraNotificationDidFinishInstallPrinterQueueAttempt).back();
        EXPECT_EQ(finished.object, PlistValue("Floor 3"));
        ASSERT_TRUE(finished.userInfo);
        EXPECT_EQ(finished.userInfo->at("status"), PlistValue(status));
        // The texts are read as soon as the finish notice is there, so the manager must post the
        // text before it.
        const auto shown = notes(DisplayPelloraNotification);
        if (text != nullptr) {
            ++displayed;
            ASSERT_EQ(shown.size(), displayed) << status;
            EXPECT_EQ(shown.back().object, PlistValue(text)) << status;
        } else {
            EXPECT_EQ(shown.size(), displayed) << status;
        }
    }
}

TEST_F(ManagerTest, KerberosOutcomesAgainstThePrivateKdc)
{
    PrivateKdc kdc;
    kdc.useInThisProcess();
    connect();
    int cache = 0;
    // Each call names a file not used before, so the next attempt finds no ticket from an earlier
    // one.
    const auto freshCache = [&] {
        setenv("KRB5CCNAME", ("FILE:" + folder_ + "/cc" + std::to_string(++cache)).c_str(), 1);
    };
    struct Sent {
        bool any;
        std::uint32_t status;
        std::uint32_t length;
    };
    std::size_t seen = 0;
    // This reports a packet that has come since the last call, and of several the newest. It must
    // be called after each attempt that sends, or the next check would take the old packet for its
    // own.
    const auto sent = [&]() -> Sent {
        const auto all = daemon_.packetsOfType(kPacketTypeAuthenticateKerberos);
        if (all.size() == seen)
            return {false, 0, 0};
        seen = all.size();
        const RecordedPacket recorded = all.back();
        const auto& request = recorded.as<PacketAuthenticateKerberos>();
        return {true, request.fStatus, request.fLength};
    };
    const auto attempt = [&](const std::string& user, std::optional<ValueDictionary> data, const std::string& pw) {
        bool result = false;
        onLoop([&] { result = manager_->attemptToAuthenticateKerberos(user, data, pw); });
        return result;
    };
    // "realm" carries the print server's host name here, not the Kerberos realm: with the service
    // it makes pellora/localhost, the principal whose keytab checks the request below.
    const ValueDictionary printServer {{"realm", "localhost"}, {"service", "pellora"}};
    const std::string password = PrivateKdc::Password("alice");

    freshCache();
    EXPECT_TRUE(attempt("alice", std::nullopt, password));
    Sent s = sent();
    // Without data there is no service to ask a ticket for; the daemon still gets an answer, with
    // status 2 and no request in it.
    EXPECT_TRUE(s.any && s.status == 2 && s.length == 0);

    // A silent try without a ticket asks the user: nothing is sent.
    EXPECT_FALSE(attempt("", printServer, ""));
    EXPECT_FALSE(sent().any);
    // A refused password: nothing is sent either.
    EXPECT_FALSE(attempt("alice", printServer, "wrong"));
    EXPECT_FALSE(sent().any);

    // The password gives the service request, which the print server's keytab accepts.
    EXPECT_TRUE(attempt("alice", printServer, password));
    s = sent();
    ASSERT_TRUE(s.any);
    // Status 0 goes together with a request of some length; the failures below carry another
    // status and length 0.
    EXPECT_EQ(s.status, 0u);
    ASSERT_GT(s.length, 0u);
    {
        const RecordedPacket recorded = daemon_.packetsOfType(kPacketTypeAuthenticateKerberos).back();
        const auto& request = recorded.as<PacketAuthenticateKerberos>();
        const testsupport::ServiceRequestCheck server = kdc.checkServiceRequest(request.fAPReq, request.fLength);
        EXPECT_TRUE(server.accepted()) << server.errorText;
    }
    // Now the ticket is cached: the silent try succeeds.
    EXPECT_TRUE(attempt("", printServer, ""));
    s = sent();
    EXPECT_TRUE(s.any && s.status == 0 && s.length > 0);

    // A service the KDC does not know: status 4 without data.
    EXPECT_TRUE(attempt("alice", ValueDictionary {{"realm", "localhost"}, {"service", "nosuchservice"}}, password));
    s = sent();
    EXPECT_TRUE(s.any && s.status == 4 && s.length == 0);

    // Any other Kerberos failure (the KDC is gone) is a failure too: status 4 without
    // data, and the caller learns it; never status 0 without data.
    kdc.stop();
    // A new cache is needed because the old one still holds tickets, which could give a request
    // even without the KDC.
    freshCache();
    bool failed = false;
    // The return value stays true, since an answer was sent to the daemon; the failure reaches the
    // caller through the flag alone.
    onLoop([&] { EXPECT_TRUE(manager_->attemptToAuthenticateKerberos("alice", printServer, password, &failed)); });
    s = sent();
    EXPECT_TRUE(s.any && s.status == 4 && s.length == 0) << s.status;
    EXPECT_TRUE(failed);
}

TEST_F(ManagerTest, NetworkChangesAfterTheirQuietTime)
{
    // One change reaches the monitor as several netlink events, and a late one (a busy
    // machine) restarts the quiet time: step the clock until the check has run.
    const auto settleNetwork = [this] {
        // The limit of 120 steps ends the loop if the check stays pending; the expectation after
        // it then fails instead of the test hanging.
        for (int step = 0; step < 120 && manager_->networkCheckPending(); ++step)
            advance(1s);
        EXPECT_FALSE(manager_->networkCheckPending());
    };
    connect();
    // An empty string in the optional stands for having no address; the same value comes back
    // after the link is deleted.
    EXPECT_EQ(manager_->localIP(), std::optional<std::string>(""));

    // A new address: phase 2 runs again once the 15 s have passed.
    ASSERT_TRUE(Ip({"link", "add", "pv0", "type", "veth", "peer", "name", "pv1"}));
    ASSERT_TRUE(Ip({"addr", "add", "192.0.2.1/24", "dev", "pv0"}));
    ASSERT_TRUE(Ip({"link", "set", "pv0", "up"}));
    // One end of a veth pair has a carrier only while the other end is up too, so both must be
    // raised before pv0 counts as running.
    ASSERT_TRUE(Ip({"link", "set", "pv1", "up"}));
    // The carrier comes a moment after "up", with an event of its own: the quiet time
    // is timed from when the address is usable.
    ASSERT_TRUE(WaitUntil([] { return LinkRunning("pv0"); }));
    ASSERT_TRUE(WaitUntil([&] { return manager_->networkCheckPending(); }));
    advance(14s);
    // After 14 s there is still just the first connect; the next second completes the quiet time.
    EXPECT_EQ(daemon_.packetsOfType(kPacketTypeConnect).size(), 1u);
    advance(1s);
    settleNetwork();
    EXPECT_TRUE(daemon_.waitForType(kPacketTypeConnect, 2));
    EXPECT_EQ(manager_->localIP(), std::optional<std::string>("192.0.2.1"));

    // No address left: the panel is told, nothing reconnects.
    ASSERT_TRUE(Ip({"link", "del", "pv0"}));
    ASSERT_TRUE(WaitUntil([&] { return manager_->networkCheckPending(); }));
    advance(15s);
    settleNetwork();
    EXPECT_EQ(count(PelloraNotificationDidDiconnectFromNetwork), 1u);
    EXPECT_EQ(manager_->localIP(), std::optional<std::string>(""));

    // A change that leaves the text as it was does nothing.
    center_.post(SystemConfigurationDidChangeNotification);
    ASSERT_TRUE(WaitUntil([&] { return manager_->networkCheckPending(); }));
    advance(15s);
    EXPECT_EQ(count(PelloraNotificationDidDiconnectFromNetwork), 1u);
    // The address is "" before and after this event, so the check runs, but the counts stay at one
    // notice and two connects.
    EXPECT_EQ(daemon_.packetsOfType(kPacketTypeConnect).size(), 2u);
}

TEST_F(ManagerTest, NetworkEventsComingOftenDoNotPutTheCheckOff)
{
    connect();
    // An event every 10 s (a router advertising, a Wi-Fi scan): the check still runs
    // 15 s after the first one.
    center_.post(SystemConfigurationDidChangeNotification);
    ASSERT_TRUE(WaitUntil([&] { return manager_->networkCheckPending(); }));
    advance(10s);
    center_.post(SystemConfigurationDidChangeNotification);
    // This makes 15 s from the first event. If the event at 10 s had begun the time anew, the
    // check would be due at 25 s and still be pending here.
    advance(5s);
    EXPECT_FALSE(manager_->networkCheckPending());
}

TEST_F(ManagerTest, SessionSwitchPostsBothTexts)
{
    std::optional<std::string> session = OwnLoginSession();
    // The staged file must bear the name of the session the manager watches. Where the process has
    // no login session, XDG_SESSION_ID supplies one, and it is set before the manager is made.
    if (!session) {
        setenv("XDG_SESSION_ID", "c7", 1);
        session = "c7";
    }
    const std::string file = "/run/systemd/sessions/" + *session;
    // The text is written beside the file and renamed over it. A rename replaces the file in one
    // step, so the manager cannot read it half written.
    const auto stage = [&file](const char* text) {
        testutil::WriteFile(file + ".new", text);
        ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
    };
    // The manager must find the session active when it begins; then ACTIVE=0 is a change to
    // report, and the ACTIVE=1 after it another.
    stage("ACTIVE=1\n");
    startManager();
    stage("ACTIVE=0\n");
    EXPECT_TRUE(WaitUntil(
        [&] { return count(DisplayPelloraNotification, "Closing Connection to Local Pellora Service") == 1; }));
    stage("ACTIVE=1\n");
    EXPECT_TRUE(
        WaitUntil([&] { return count(DisplayPelloraNotification, "Connecting to Local Pellora Service") == 1; }));
    // The connection is not touched.
    EXPECT_EQ(daemon_.acceptedCount(), 0u);
}

} // namespace
