// The real pellorad's web service, asked with curl and openssl: the managed queues of a
// private cupsd over HTTP, the server's limits, and HTTPS with the identity the package's
// installation makes (or, when there is none, the daemon on its first TLS connection)
// and the system then trusts.
#include "Common/Configuration.h"
#include "Common/PropertyList.h"
#include "tests/support/testutil/PrivateTrustStores.h"
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/LoopbackConnect.h"
#include "tests/support/testutil/Polling.h"
#include "tests/support/tqpserver/DriverHandlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kUuidA[] = "7C1D5E2A-9B44-4F0E-A3D2-1E5F6A7B8C90";
constexpr char kUuidB[] = "0F3E2D1C-5B6A-4789-8C7D-6E5F4A3B2C1D";
constexpr char kDriver[] = "11111111-2222-3333-4444-555555555555";
constexpr char kList[] = "http://127.0.0.1:8089/api/general/queues";

int Connect(uint16_t port)
{
    return testutil::ConnectLoopback(port);
}

bool WaitForPort(uint16_t port)
{
    return testutil::WaitUntil([port] {
        const int fd = Connect(port);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    });
}

testsupport::ProgramResult Curl(std::vector<std::string> arguments, int seconds = 20)
{
    arguments.insert(arguments.begin(), {"curl", "-sS", "--max-time", std::to_string(seconds)});
    return testsupport::RunProgram(arguments);
}

// The status line's code of `curl -i` output.
int StatusOf(const std::string& output)
{
    const size_t space = output.find(' ');
    return space == std::string::npos ? 0 : std::atoi(output.c_str() + space + 1);
}

class WebService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A connection to the HTTPS port makes the identity and trusts its authority.
        ASSERT_TRUE(testutil::MakeTrustStoresPrivate());
        testsupport::CupsdOptions options;
        // Listing queues runs no backend; lpadmin only asks that the scheme exists.
        options.systemBackends = {"socket", "ipp"};
        options.extraBackends.push_back({"pelloracbe", "/bin/true", 0700});
        cupsd_ = std::make_unique<testsupport::PrivateCupsd>(options);
        cupsd_->addQueue("Floor_2", std::string("pelloracbe://0.0.0.0/0/") + kUuidA + "/" + kDriver);
        cupsd_->addQueue("Plain", "socket://127.0.0.1:9100");
        cupsd_->addQueue("Ipp", std::string("ipp://127.0.0.1/printers/") + kUuidB);
        cupsd_->addQueue("Lab", std::string("pelloracbe://127.0.0.1/5000/") + kUuidB + "/" + kDriver);
    }

    // `arguments`: the daemon's own ("7" logs everything).
    void StartDaemon(std::vector<std::string> arguments = {})
    {
        daemon_.reset();
        testsupport::DaemonOptions options;
        options.arguments = std::move(arguments);
        options.environment = {cupsd_->serverEnv()};
        daemon_ = std::make_unique<testsupport::DaemonProcess>(options);
        ASSERT_TRUE(WaitForPort(8089)) << daemon_->log();
        ASSERT_TRUE(WaitForPort(8090)) << daemon_->log();
    }

    std::unique_ptr<testsupport::PrivateCupsd> cupsd_;
    std::unique_ptr<testsupport::DaemonProcess> daemon_;
};

TEST_F(WebService, ServesTheManagedQueuesOverHttpWithinItsLimits)
{
    StartDaemon();
    const auto list = Curl({kList});
    ASSERT_EQ(list.status, 0) << list.output;
    EXPECT_EQ(json::parse(list.output),
              json::parse(std::string(R"([{"queueName":"Floor_2","queueUuid":")") + kUuidA +
                          R"("},{"queueName":"Lab","queueUuid":")" + kUuidB + R"("}])"));

    struct Case {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {{"-i", "http://localhost:8089/API/GENERAL/QUEUES"}, 200},
        {{"-i", "-g", "http://[::1]:8089/api/general/queues"}, 200},
        {{"-i", "http://127.0.0.1:8089/api/general/queues?_=1734490000"}, 200},
        {{"-i", "http://127.0.0.1:8089/api/general/queues/"}, 200},
        {{"-i", "http://127.0.0.1:8089/api/general/unknown"}, 404},
        {{"-I", kList}, 200},
        {{"-i", "-X", "PUT", kList}, 405},
        {{"-i", "-X", "DELETE", kList}, 405},
        {{"-i", "-H", "Host: evil.example", kList}, 403},
        {{"-i", "-X", "OPTIONS", "http://127.0.0.1:8089/whatever"}, 200},
        {{"-i", "-H", "Origin: http://evil.example", "-d", R"({"queueUuid":"x"})",
          "http://127.0.0.1:8089/api/queue/uninstall"},
         403},
        {{"-i", "-H", "Transfer-Encoding: chunked", "-d", R"({"queueUuid": 42})",
          "http://127.0.0.1:8089/api/queue/install"},
         400},
        {{"-i", "-H", "Transfer-Encoding: chunked", "-d", R"({"queueUuid": "00000000-0000-0000-0000-000000000000"})",
          "http://127.0.0.1:8089/api/queue/uninstall"},
         200},
    };
    for (const Case& c : cases) {
        const auto answer = Curl(c.arguments);
        EXPECT_EQ(StatusOf(answer.output), c.status) << c.arguments.back() << "\n" << answer.output;
        // Every answer says what it carries.
        EXPECT_NE(answer.output.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos)
            << c.arguments.back() << "\n" << answer.output;
    }

    // The list with a script's cache-buster; HEAD: its headers without a body; an unknown
    // path: an error a page can read.
    const auto withQuery = Curl({"-i", "http://127.0.0.1:8089/api/general/queues?_=1"});
    const auto head = Curl({"-I", kList});
    const auto unknown = Curl({"-i", "http://127.0.0.1:8089/api/unknown"});
    const auto split = [](const std::string& output) {
        const size_t end = output.find("\r\n\r\n");
        return end == std::string::npos ? std::pair{output, std::string()}
                                        : std::pair{output.substr(0, end + 4), output.substr(end + 4)};
    };
    EXPECT_EQ(json::parse(split(withQuery.output).second, nullptr, false), json::parse(list.output)) << withQuery.output;
    EXPECT_EQ(split(head.output).first, split(withQuery.output).first) << head.output;
    EXPECT_EQ(split(head.output).second, "") << head.output;
    EXPECT_EQ(StatusOf(unknown.output), 404) << unknown.output;
    EXPECT_EQ(json::parse(split(unknown.output).second, nullptr, false),
              (json{{"statusCode", 404}, {"statusMessage", "Unknown method"}}))
        << unknown.output;

    // Uninstall removes the queue from the printing system.
    const auto removed = Curl({"-d", std::string(R"({"queueUuid":")") + kUuidB + "\"}",
                               "http://127.0.0.1:8089/api/queue/uninstall"});
    EXPECT_EQ(json::parse(removed.output)["statusMessage"], "success") << removed.output;
    EXPECT_NE(cupsd_->run({"lpstat", "-v", "Lab"}).status, 0);
    EXPECT_EQ(cupsd_->run({"lpstat", "-v", "Floor_2"}).status, 0);
    EXPECT_EQ(json::parse(Curl({kList}).output).size(), 1u);

    // A body over 64 KiB is refused without being read to its end.
    const std::string big = "/var/tmp/big-body";
    std::ofstream(big) << std::string(65 * 1024, 'x');
    EXPECT_EQ(StatusOf(Curl({"-i", "--data-binary", "@" + big, "http://127.0.0.1:8089/api/queue/install"}).output), 413);

    // Two requests on one connection.
    const auto twice = Curl({"-v", "-o", "/dev/null", "-o", "/dev/null", kList, kList});
    EXPECT_NE(twice.output.find("Re-using existing connection"), std::string::npos) << twice.output;
}

TEST_F(WebService, ConnectionsThatSendNothingGiveWayToRequests)
{
    StartDaemon();
    // More than the 32 slots, and more than the 16 one local user may hold.
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        const int fd = Connect(8089);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    for (int i = 0; i < 5; ++i) {
        const auto answer = Curl({"-i", kList});
        EXPECT_EQ(StatusOf(answer.output), 200) << answer.output;
    }
    // The oldest of them was closed by the server to make room.
    char byte;
    EXPECT_TRUE(testutil::WaitUntil([&] { return recv(idle.front(), &byte, 1, MSG_DONTWAIT) == 0; }));
    for (const int fd : idle)
        close(fd);
}

// A daemon that finds no identity (its installation could not make one) makes it on the
// first TLS connection.
TEST_F(WebService, HttpsMakesOneTrustedIdentityAndARestartedDaemonKeepsIt)
{
    StartDaemon();

    // The first TLS connection makes the identity (it cannot be checked yet: the trust
    // store is empty); the system's store then verifies it.
    // Making it runs openssl and update-ca-certificates while this connection waits.
    const auto first = Curl({"-i", "--insecure", "https://localhost:8090/api/general/queues"}, 240);
    EXPECT_EQ(StatusOf(first.output), 200) << first.output << daemon_->log();
    const auto trusted = Curl({"-i", "https://localhost:8090/api/general/queues"});
    EXPECT_EQ(StatusOf(trusted.output), 200) << trusted.output;
    EXPECT_EQ(StatusOf(Curl({"-i", "https://127.0.0.1:8090/api/general/queues"}).output), 200);
    const auto verified = testsupport::RunProgram(
        {"bash", "-c", "openssl s_client -connect 127.0.0.1:8090 -servername localhost -verify_hostname localhost "
                       "-verify_return_error </dev/null 2>&1"});
    EXPECT_NE(verified.output.find("Verify return code: 0 (ok)"), std::string::npos) << verified.output;
    // The browsers' policies: Chromium's names the authority the system's store holds,
    // Firefox's installs that authority's file alone.
    const std::string authority = testutil::ReadFile("/usr/local/share/ca-certificates/pellora-local-ca.crt");
    const json chromium = json::parse(testutil::ReadFile("/etc/chromium/policies/managed/pellora-local-ca.json"));
    ASSERT_EQ(chromium["CACertificates"].size(), 1u) << chromium.dump();
    std::string base64;
    for (const char c : authority)
        base64 += std::isspace(static_cast<unsigned char>(c)) ? std::string() : std::string(1, c);
    EXPECT_NE(base64.find(chromium["CACertificates"][0].get<std::string>()), std::string::npos) << chromium.dump();
    const json firefox = json::parse(testutil::ReadFile("/etc/firefox/policies/policies.json"));
    const json kInstall = {{"Install", {"/usr/local/share/ca-certificates/pellora-local-ca.crt"}}};
    EXPECT_EQ(firefox, (json{{"policies", {{"Certificates", kInstall}}}})) << firefox.dump();
    const auto anchors = testsupport::RunProgram({"trust", "list", "--filter=ca-anchors"});
    EXPECT_NE(anchors.output.find("label: Pellora Local CA"), std::string::npos);
    // TLS 1.1 is not spoken.
    EXPECT_NE(Curl({"--tlsv1.1", "--tls-max", "1.1", "https://localhost:8090/api/general/queues"}).status, 0);

    std::set<std::string> keychain;
    for (const auto& entry : fs::directory_iterator("/var/pellora/keychain"))
        keychain.insert(entry.path().filename().string());
    EXPECT_EQ(keychain, (std::set<std::string>{"PelloraNavigator.p12", "passphrase", "firefox-policies.json"}));
    std::set<std::string> working;
    for (const auto& entry : fs::directory_iterator("/var/pellora/tmp/PelloraNavigator"))
        working.insert(entry.path().filename().string());
    EXPECT_EQ(working, std::set<std::string>{});

    std::ifstream phraseFile("/var/pellora/keychain/passphrase");
    std::string phrase;
    std::getline(phraseFile, phrase);
    ASSERT_FALSE(phrase.empty());
    EXPECT_EQ(daemon_->log().find(phrase), std::string::npos);
    EXPECT_EQ(daemon_->countInLog("OSStatus: 0"), 1u);

    // A restarted daemon finds the identity and makes none.
    const auto before = fs::last_write_time("/var/pellora/keychain/PelloraNavigator.p12");
    daemon_->stop();
    StartDaemon();
    EXPECT_EQ(StatusOf(Curl({"-i", "https://localhost:8090/api/general/queues"}).output), 200);
    EXPECT_EQ(fs::last_write_time("/var/pellora/keychain/PelloraNavigator.p12"), before);
    EXPECT_EQ(daemon_->countInLog("OSStatus"), 0u);
}

// The package's installation makes the identity before the daemon starts: the first
// HTTPS request is served at once, verified by the system's store, and the daemon makes
// nothing.
TEST_F(WebService, TheIdentityMadeAtInstallServesTheFirstHttpsRequest)
{
    fs::remove_all("/var/pellora/keychain");
    const auto installed = testsupport::RunProgram({testsupport::DaemonBinaryPath(), "--make-web-identity"});
    ASSERT_EQ(installed.status, 0) << installed.output;
    // Only what needs an administrator's eye is told during an installation.
    EXPECT_EQ(installed.output, "");
    ASSERT_TRUE(fs::exists("/var/pellora/keychain/PelloraNavigator.p12"));
    ASSERT_TRUE(fs::exists("/etc/firefox/policies/policies.json"));
    ASSERT_TRUE(fs::exists("/etc/chromium/policies/managed/pellora-local-ca.json"));

    StartDaemon();
    const auto first = Curl({"-i", "https://localhost:8090/api/general/queues"});
    EXPECT_EQ(StatusOf(first.output), 200) << first.output << daemon_->log();
    EXPECT_EQ(daemon_->countInLog("OSStatus"), 0u);

    // Run again (an upgrade), it keeps the identity.
    const auto before = fs::last_write_time("/var/pellora/keychain/PelloraNavigator.p12");
    EXPECT_EQ(testsupport::RunProgram({testsupport::DaemonBinaryPath(), "--make-web-identity"}).status, 0);
    EXPECT_EQ(fs::last_write_time("/var/pellora/keychain/PelloraNavigator.p12"), before);
}

// Installation through the API: the daemon asks the test server, makes the queue in
// the printing system and answers with how it ended.
TEST_F(WebService, InstallsAndRemovesQueuesThroughTheServer)
{
    constexpr char kInstall[] = "http://127.0.0.1:8089/api/queue/install";
    constexpr char kUuidC[] = "5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D";
    PelloraWriteConfiguration("127.0.0.1", 5000, 5001, 8089);
    // The portal is listed; evil.example has the server's address and another.
    ASSERT_TRUE(UpdatePropertyListFile(kServerConfigurationPath, 0644, [](PlistPtr& root) {
        plist_t origins = plist_new_array();
        plist_array_append_item(origins, plist_new_string("portal.example"));
        plist_dict_set_item(root.get(), kWebServiceOriginsKey, origins);
        return true;
    }));
    const std::string hosts = "/var/tmp/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost evil.example\n10.0.0.6 evil.example\n";
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    tqpserver::TestServer server("127.0.0.1", 5000);
    server.start();
    const std::string ppd = testutil::ReadFile(cupsd_->testPpd());
    tqpserver::InstallScript script;
    script.model = L"Pellora Test Printer";
    script.driverId = kDriver;
    script.configData.assign(ppd.begin(), ppd.end());
    server.setAnswer(tqpserver::kCmdPrinterInstall, script);
    StartDaemon({"7"});
    const auto body = [](const char* uuid) { return std::string(R"({"queueUuid":")") + uuid + "\"}"; };

    // A page of another site asks nothing of the server and reads no list, though its
    // name has the server's address; the listed portal's page reads the list.
    EXPECT_EQ(StatusOf(Curl({"-i", "-H", "Origin: http://evil.example", "-d", body(kUuidC), kInstall}).output), 403);
    EXPECT_EQ(StatusOf(Curl({"-i", "-H", "Origin: http://evil.example", kList}).output), 403);
    const auto portal = Curl({"-i", "-H", "Origin: https://portal.example:8443", kList});
    EXPECT_EQ(StatusOf(portal.output), 200) << portal.output;
    EXPECT_NE(portal.output.find("Access-Control-Allow-Origin: https://portal.example:8443\r\n"), std::string::npos)
        << portal.output;

    // Two requests for one queue at once: both are answered.
    std::pair<testsupport::ProgramResult, testsupport::ProgramResult> both;
    std::thread second([&] { both.second = Curl({"-d", body(kUuidC), kInstall}, 60); });
    both.first = Curl({"-d", body(kUuidC), kInstall}, 60);
    second.join();
    for (const auto* answer : {&both.first, &both.second}) {
        ASSERT_EQ(answer->status, 0) << answer->output;
        const json result = json::parse(answer->output);
        EXPECT_EQ(result["statusCode"], 1) << answer->output;
        EXPECT_EQ(result["statusMessage"], "Success");
        EXPECT_EQ(result["queueName"], "Floor_2_Colour");
    }
    // Each request started an installation; the second ends after both were answered.
    ASSERT_TRUE(daemon_->waitForLog("Driver Installation Finished Sent.", std::chrono::seconds(60), 2));
    const auto device = cupsd_->run({"lpstat", "-v", "Floor_2_Colour"});
    EXPECT_NE(device.output.find(std::string("pelloracbe://0.0.0.0/0/") + kUuidC), std::string::npos) << device.output;

    const auto removed = Curl({"-d", body(kUuidC), "http://127.0.0.1:8089/api/queue/uninstall"});
    EXPECT_EQ(json::parse(removed.output),
              json::parse(R"({"statusCode":1,"statusMessage":"success","queueName":"Floor_2_Colour"})"))
        << removed.output;
    EXPECT_NE(cupsd_->run({"lpstat", "-v", "Floor_2_Colour"}).status, 0);
    const auto fromPortal = Curl({"-H", "Origin: https://portal.example", "-d", body(kUuidC),
                                  "http://127.0.0.1:8089/api/queue/uninstall"});
    EXPECT_EQ(json::parse(fromPortal.output, nullptr, false)["statusMessage"], "No such queue") << fromPortal.output;

    script.answer = 0;
    server.setAnswer(tqpserver::kCmdPrinterInstall, script);
    const auto refused = Curl({"-d", body(kUuidC), kInstall}, 60);
    EXPECT_EQ(json::parse(refused.output),
              json::parse(R"({"statusCode":13,"statusMessage":"NoSuchQueueOnServer","queueName":""})"))
        << refused.output;
    // The pair and the refused one asked the server; the page of the other site nothing.
    EXPECT_EQ(daemon_->countInLog("ServerPushInstall printer queue"), 3u);
    const auto requests = [&] {
        size_t count = 0;
        for (const tqpserver::Arrival& arrival : server.arrivals())
            count += arrival.command == tqpserver::kCmdPrinterInstall;
        return count;
    };
    testutil::WaitUntil([&] { return requests() >= 3; });
    EXPECT_EQ(requests(), 3u);
}

} // namespace
