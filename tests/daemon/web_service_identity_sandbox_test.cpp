// The real pellorad with an identity already in its keychain folder, under a label that
// only begins with the identity's name: HTTPS serves that identity, verified for the host
// name and the loopback address, and nothing new is made. The same daemon's plain HTTP
// answers a HEAD as the list without its body, and an unknown queue as the API writes it.
#include "pellorad/pellorad/HttpServer/WebServiceKeychain.h"
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/daemon/DaemonProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kWork[] = "/var/tmp/preplaced";
constexpr char kCertificate[] = "/var/tmp/preplaced/certificate.pem";

testsupport::ProgramResult Curl(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {"curl", "-sS", "--max-time", "60"});
    return testsupport::RunProgram(arguments);
}

std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(WebServiceIdentity, ADaemonUsesTheIdentityItFindsAndMakesNone)
{
    // A self-signed identity for localhost and 127.0.0.1, bundled with the daemon's pass
    // phrase under a label that only begins with the identity's name.
    ASSERT_TRUE(WebServiceKeychain::passPhrase());
    fs::create_directories(kWork);
    const std::string key = std::string(kWork) + "/key.pem";
    const auto made = testsupport::RunProgram(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=localhost/O=Preplaced", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key,
         "-out", kCertificate});
    ASSERT_EQ(made.status, 0) << made.output;
    const auto bundled = testsupport::RunProgram(
        {"openssl", "pkcs12", "-export", "-in", kCertificate, "-inkey", key, "-passout",
         std::string("file:") + WebServiceKeychain::kPassPhraseFile, "-name", "PelloraNavigatorX", "-out",
         "/var/pellora/keychain/preplaced.p12"});
    ASSERT_EQ(bundled.status, 0) << bundled.output;

    testsupport::DaemonOptions options;
    // No printing system answers: the list is empty.
    options.environment = {"CUPS_SERVER=/var/tmp/no-cupsd.sock"};
    testsupport::DaemonProcess daemon(options);
    // The web servers listen before the local socket is made.
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();

    for (const char* url : {"https://localhost:8090/api/general/queues", "https://127.0.0.1:8090/api/general/queues"}) {
        const auto answer = Curl({"--cacert", kCertificate, url});
        EXPECT_EQ(answer.status, 0) << url << "\n" << answer.output;
        EXPECT_EQ(answer.output, "[]") << url;
    }
    const auto verified = testsupport::RunProgram(
        {"bash", "-c", std::string("openssl s_client -connect 127.0.0.1:8090 -CAfile ") + kCertificate +
                           " -verify_ip 127.0.0.1 -verify_return_error </dev/null 2>&1"});
    EXPECT_NE(verified.output.find("Verify return code: 0 (ok)"), std::string::npos) << verified.output;
    EXPECT_NE(verified.output.find("O = Preplaced"), std::string::npos) << verified.output;

    // Nothing was made: no new bundle, no leftovers of the openssl steps, no import lines.
    EXPECT_EQ(Names(WebServiceKeychain::kKeychainFolder), (std::set<std::string>{"preplaced.p12", "passphrase"}));
    EXPECT_FALSE(fs::exists(fs::path(WebServiceKeychain::kWorkingFolder) / "certificate.crs"));
    EXPECT_EQ(daemon.countInLog("OSStatus"), 0u);

    // HEAD: the list's status and headers, its length among them, without a body.
    const auto head = Curl({"-I", "http://127.0.0.1:8089/api/general/queues"});
    EXPECT_EQ(head.output.rfind("HTTP/1.1 200", 0), 0u) << head.output;
    EXPECT_NE(head.output.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << head.output;
    EXPECT_NE(head.output.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << head.output;
    EXPECT_NE(head.output.find("Content-Length: 2\r\n"), std::string::npos) << head.output;
    EXPECT_EQ(head.output.substr(head.output.find("\r\n\r\n") + 4), "") << head.output;

    const auto unknown = Curl({"-d", R"({"queueUuid": "00000000-0000-0000-0000-000000000000"})",
                               "http://127.0.0.1:8089/api/queue/uninstall"});
    EXPECT_EQ(json::parse(unknown.output, nullptr, false),
              (json{{"statusCode", 0}, {"statusMessage", "No such queue"}, {"queueName", ""}}))
        << unknown.output;

    EXPECT_TRUE(daemon.stop());
}

} // namespace
