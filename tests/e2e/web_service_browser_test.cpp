// A page in a real browser (headless Chromium, and Firefox ESR) uses the daemon's web
// service, over HTTP and over HTTPS with the identity the package's installation made and
// the trust it gave the browsers: browsers started before the daemon trust it at their
// first request, and Firefox trusts no other authority of the system's store. Served
// from the configured server's address the page reads the queue list and asks for an
// installation with a JSON POST, which the browser preflights; served from another
// loopback address (another origin) it reads only refusals, and nothing reaches the
// server. Each page reports what it got to the page server it came from.
#include "tests/support/testutil/PrivateTrustStores.h"
#include "tests/support/printroad/PrintRoadFixture.h"

#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/tqpserver/DriverHandlers.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/Spawn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr uint16_t kWebPort = 8089;
constexpr uint16_t kSecureWebPort = 8090;
// A TLS server whose authority is in the system's store but is not the daemon's.
constexpr uint16_t kUnrelatedPort = 8443;
// The queue the pages ask to install (kQueue is already installed).
const std::string kNewQueue = "0F3E2D1C-5B6A-4789-8C7D-6E5F4A3B2C1D";

struct PageOptions {
    bool install = true;         // asks for an installation
    bool waitForGo = false;      // starts its requests once the page server says go
    bool probeUnrelated = false; // asks the server of the unrelated authority
};

// The page: every request goes to the web service of another origin (another port or
// address); "Content-Type: application/json" makes the POST one the browser preflights.
std::string Page(const PageOptions& options)
{
    return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>queues</title></head><body><script>
const service = 'http://127.0.0.1:)" +
           std::to_string(kWebPort) + R"(';
const secure = 'https://localhost:)" +
           std::to_string(kSecureWebPort) + R"(';
(async () => {
  const report = {};
  if ()" + (options.waitForGo ? "true" : "false") +
           R"() {
    await fetch('/go');
  }
  try {
    const list = await fetch(service + '/api/general/queues');
    report.listStatus = list.status;
    report.list = await list.json();
  } catch (e) { report.listError = String(e); }
  try {
    const list = await fetch(secure + '/api/general/queues');
    report.secureListStatus = list.status;
    report.secureList = await list.json();
  } catch (e) { report.secureListError = String(e); }
  if ()" + (options.probeUnrelated ? "true" : "false") +
           R"() {
    try {
      await fetch('https://localhost:)" +
           std::to_string(kUnrelatedPort) + R"(/', {mode: 'no-cors'});
      report.unrelated = 'trusted';
    } catch (e) { report.unrelated = String(e); }
  }
  if ()" + (options.install ? "true" : "false") +
           R"() {
    try {
      const install = await fetch(service + '/api/queue/install', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({queueUuid: ')" +
           kNewQueue + R"('})
      });
      report.installStatus = install.status;
      report.install = await install.text();
    } catch (e) { report.installError = String(e); }
  }
  await fetch('/report', {method: 'POST', body: JSON.stringify(report)});
})();
</script></body></html>
)";
}

// Serves the page at "/" and takes its report at "/report", on a free port of `address`;
// "/go" is answered once go() was called.
class PageServer {
public:
    PageServer(const std::string& address, std::string page)
        : page_(std::move(page)), acceptor_(context_, tcp::endpoint(asio::ip::make_address(address), 0))
    {
        thread_ = std::thread([this] { acceptLoop(); });
    }

    ~PageServer()
    {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR); // wakes the blocked accept
        thread_.join();
        std::vector<std::thread> connections;
        {
            const std::lock_guard lock(mutex_);
            for (const auto& socket : sockets_) {
                beast::error_code ignored;
                socket->shutdown(tcp::socket::shutdown_both, ignored);
            }
            connections.swap(connections_);
        }
        for (std::thread& connection : connections)
            connection.join();
    }

    std::string url() const
    {
        const tcp::endpoint local = acceptor_.local_endpoint();
        return "http://" + local.address().to_string() + ":" + std::to_string(local.port()) + "/";
    }

    // True once the page, shown in a browser, asks whether to go.
    bool waitForAsking(std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return asking_; });
    }

    void go()
    {
        {
            const std::lock_guard lock(mutex_);
            going_ = true;
        }
        changed_.notify_all();
    }

    // The page's report, once it has arrived.
    std::optional<json> waitForReport(std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return report_.has_value(); }))
            return std::nullopt;
        json report = json::parse(*report_, nullptr, false);
        return report.is_object() ? report : json{{"unreadable", *report_}};
    }

private:
    void acceptLoop()
    {
        while (!stopping_) {
            auto socket = std::make_shared<tcp::socket>(context_);
            beast::error_code error;
            acceptor_.accept(*socket, error);
            if (stopping_ || error == asio::error::bad_descriptor || error == asio::error::invalid_argument)
                return;
            if (error)
                continue;
            const std::lock_guard lock(mutex_);
            sockets_.push_back(socket);
            connections_.emplace_back([this, socket] { serve(*socket); });
        }
    }

    void serve(tcp::socket& socket)
    {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            beast::error_code error;
            http::read(socket, buffer, request, error);
            if (error)
                return;
            http::response<http::string_body> response{http::status::ok, request.version()};
            if (request.method() == http::verb::get && request.target() == "/") {
                response.set(http::field::content_type, "text/html; charset=utf-8");
                response.body() = page_;
            } else if (request.method() == http::verb::get && request.target() == "/go") {
                std::unique_lock lock(mutex_);
                asking_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return going_ || stopping_; });
                response.result(http::status::no_content);
            } else if (request.method() == http::verb::post && request.target() == "/report") {
                {
                    const std::lock_guard lock(mutex_);
                    report_ = request.body();
                }
                changed_.notify_all();
                response.result(http::status::no_content);
            } else {
                response.result(http::status::not_found);
            }
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            http::write(socket, response, error);
            if (error || !response.keep_alive())
                return;
        }
    }

    std::string page_;
    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false}; // changed under mutex_, for the waiting "/go"
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asking_ = false;
    bool going_ = false;
    std::optional<std::string> report_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    std::vector<std::thread> connections_;
};

enum class BrowserKind { Chromium, Firefox };

// A headless browser showing one page with a new profile; ended when the test has the
// page's report.
class Browser {
public:
    Browser(BrowserKind kind, const std::string& url)
    {
        char folder[] = "/var/tmp/browser-XXXXXX";
        if (!mkdtemp(folder))
            throw std::runtime_error("mkdtemp failed");
        folder_ = folder;
        std::vector<std::string> argv;
        if (kind == BrowserKind::Chromium) {
            // As root it needs --no-sandbox; the rest keeps it from reaching for a display,
            // a keyring, updates or the network beyond the page.
            argv = {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--user-data-dir=" + folder_ + "/profile", "--no-first-run", "--no-default-browser-check",
                    "--disable-extensions", "--disable-sync", "--disable-background-networking",
                    "--disable-component-update", "--no-proxy-server", "--password-store=basic",
                    "--disable-dev-shm-usage", url};
        } else {
            // A profile that asks nothing at its first start and reaches for nothing.
            std::filesystem::create_directories(folder_ + "/profile");
            std::ofstream(folder_ + "/profile/user.js")
                << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                   "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                   "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                   "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                   "user_pref(\"app.update.enabled\", false);\n"
                   "user_pref(\"network.proxy.type\", 0);\n";
            argv = {"/usr/bin/firefox-esr", "--headless", "--no-remote", "--profile", folder_ + "/profile", url};
        }
        pid_ = testutil::Spawn(argv, {"HOME=" + folder_},
                               {{0, -1, "/dev/null", O_RDONLY}, {1, -1, log(), O_WRONLY | O_CREAT | O_APPEND},
                                {2, -1, log(), O_WRONLY | O_CREAT | O_APPEND}});
    }

    ~Browser()
    {
        kill(pid_, SIGTERM);
        testutil::WaitExit(pid_, 30s);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string log() const { return folder_ + "/browser.log"; }
    std::string profileFile(const std::string& name) const { return folder_ + "/profile/" + name; }
    std::string output() const { return testutil::ReadFile(log()); }

private:
    std::string folder_;
    pid_t pid_ = -1;
};

// openssl s_server on localhost:kUnrelatedPort with a certificate of an authority that
// the system's store trusts; ended with the test.
class UnrelatedServer {
public:
    UnrelatedServer()
    {
        const std::string folder = "/var/tmp/unrelated";
        std::filesystem::create_directories(folder);
        const auto run = [](std::vector<std::string> argv) {
            const auto result = testsupport::RunProgram(argv);
            if (result.status != 0)
                throw std::runtime_error(argv[0] + " " + argv[1] + ": " + result.output);
        };
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Unrelated CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
             "-keyout", folder + "/ca.key", "-out", authority()});
        testutil::WriteFile(folder + "/server.ext", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n");
        run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
             folder + "/server.key", "-out", folder + "/server.csr"});
        run({"openssl", "x509", "-req", "-in", folder + "/server.csr", "-CA", authority(), "-CAkey",
             folder + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", folder + "/server.ext", "-out",
             folder + "/server.pem"});
        // Into the system's store, as an administrator adds an authority.
        std::filesystem::copy_file(authority(), "/usr/local/share/ca-certificates/unrelated-ca.crt");
        run({"update-ca-certificates"});
        pid_ = testutil::Spawn({"openssl", "s_server", "-quiet", "-accept", std::to_string(kUnrelatedPort), "-cert",
                                folder + "/server.pem", "-key", folder + "/server.key", "-www"},
                               {}, {{0, -1, "/dev/null", O_RDONLY}, {1, -1, "/dev/null", O_WRONLY}});
    }

    ~UnrelatedServer()
    {
        kill(pid_, SIGTERM);
        testutil::WaitExit(pid_, 30s);
    }

    static std::string authority() { return "/var/tmp/unrelated/ca.pem"; }

private:
    pid_t pid_ = -1;
};

class BrowserPage : public PrintRoadTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testutil::MakeTrustStoresPrivate());
        PrintRoadTest::SetUp();
        testsupport::CupsdOptions options;
        options.extraBackends.push_back({"pelloracbe", "/bin/true", 0700});
        cupsd_ = std::make_unique<testsupport::PrivateCupsd>(options);
        cupsd_->addQueue("Floor_2", "pelloracbe://127.0.0.1/5000/" + kQueue + "/" + kDriver);
        // The server offers the queue with the test printer description.
        startServer();
        const std::string ppd = ReadFile(cupsd_->testPpd());
        tqpserver::InstallScript script;
        script.model = L"Pellora Test Printer";
        script.driverId = kDriver;
        script.configData.assign(ppd.begin(), ppd.end());
        server->setAnswer(tqpserver::kCmdPrinterInstall, script);
        // The package's installation makes the identity and trusts its authority.
        const auto installed = testsupport::RunProgram({testsupport::DaemonBinaryPath(), "--make-web-identity"});
        ASSERT_EQ(installed.status, 0) << installed.output;
        ASSERT_NO_THROW(unrelated_ = std::make_unique<UnrelatedServer>());
        // The system's store trusts the unrelated authority.
        const auto stored = testsupport::RunProgram(
            {"curl", "-sS", "-o", "/dev/null", "--retry", "30", "--retry-connrefused", "--retry-delay", "1",
             "--max-time", "20", "https://localhost:" + std::to_string(kUnrelatedPort) + "/"});
        ASSERT_EQ(stored.status, 0) << stored.output;
    }

    void startDaemonWithWebService()
    {
        startDaemon({cupsd_->serverEnv()});
        // The web servers listen before the daemon's socket is made.
        ASSERT_TRUE(Accepts(kWebPort)) << daemon->log();
        ASSERT_TRUE(Accepts(kSecureWebPort)) << daemon->log();
    }

    // Shows the page from `address` and returns its report.
    json reportOfPageFrom(const std::string& address, BrowserKind kind = BrowserKind::Chromium,
                          const PageOptions& options = {})
    {
        PageServer pages(address, Page(options));
        Browser browser(kind, pages.url());
        // A browser's cold start under a loaded machine: generous, it only bounds a hang.
        const std::optional<json> report = pages.waitForReport(120s);
        EXPECT_TRUE(report) << "no report from the page at " << pages.url() << "\n" << browser.output();
        return report.value_or(json::object());
    }

    size_t installConversations() const
    {
        size_t count = 0;
        for (const tqpserver::Arrival& arrival : server->arrivals())
            count += arrival.command == static_cast<int>(tqpserver::kCmdPrinterInstall);
        return count;
    }

    std::unique_ptr<testsupport::PrivateCupsd> cupsd_;
    std::unique_ptr<UnrelatedServer> unrelated_;
};

TEST_F(BrowserPage, TheServersPageMayInstallAnotherOnlyReadsTheList)
{
    const json kList = json::array({{{"queueName", "Floor_2"}, {"queueUuid", kQueue}}});
    {
        // Both browsers run, each showing the server's page, before the daemon starts; its
        // first HTTPS request is then trusted at once.
        PageOptions waiting;
        waiting.install = false;
        waiting.waitForGo = true;
        PageServer chromiumPages(kServerAddress, Page(waiting));
        waiting.probeUnrelated = true;
        PageServer firefoxPages(kServerAddress, Page(waiting));
        Browser chromium(BrowserKind::Chromium, chromiumPages.url());
        Browser firefox(BrowserKind::Firefox, firefoxPages.url());
        ASSERT_TRUE(chromiumPages.waitForAsking(120s)) << chromium.output();
        ASSERT_TRUE(firefoxPages.waitForAsking(120s)) << firefox.output();
        startDaemonWithWebService();
        chromiumPages.go();
        firefoxPages.go();
        for (auto* pages : {&chromiumPages, &firefoxPages}) {
            const json report = pages->waitForReport(120s).value_or(json::object());
            EXPECT_EQ(report.value("listStatus", 0), 200) << report.dump();
            EXPECT_EQ(report.value("list", json()), kList) << report.dump();
            EXPECT_EQ(report.value("secureListStatus", 0), 200) << report.dump();
            EXPECT_EQ(report.value("secureList", json()), kList) << report.dump();
            if (pages == &firefoxPages) {
                // Firefox trusts our authority alone: the unrelated one of the store is not.
                EXPECT_NE(report.value("unrelated", "trusted"), "trusted") << report.dump();
                EXPECT_TRUE(report.contains("unrelated")) << report.dump();
            }
        }
        // The profile loaded no module that trusts the system's store.
        const std::string modules = testutil::ReadFile(firefox.profileFile("pkcs11.txt"));
        EXPECT_NE(modules.find("NSS Internal PKCS #11 Module"), std::string::npos) << modules;
        EXPECT_EQ(modules.find("p11-kit"), std::string::npos) << modules;
        EXPECT_EQ(modules.find("Pellora"), std::string::npos) << modules;
    }

    // Another site's page first: nothing may reach the server on its behalf, and it
    // reads no list. The refusals carry the cross-origin headers, so the page reads them.
    const json other = reportOfPageFrom("127.0.0.2");
    EXPECT_EQ(other.value("listStatus", 0), 403) << other.dump();
    EXPECT_EQ(other.value("list", json()), (json{{"statusCode", 403}, {"statusMessage", "Origin not allowed"}}))
        << other.dump();
    EXPECT_EQ(other.value("installStatus", 0), 403) << other.dump();
    EXPECT_EQ(installConversations(), 0u);

    const json report = reportOfPageFrom(kServerAddress);
    EXPECT_EQ(report.value("listStatus", 0), 200) << report.dump();
    EXPECT_EQ(report.value("list", json()), kList) << report.dump();
    // The same list over HTTPS: the browser trusts the daemon's authority.
    EXPECT_EQ(report.value("secureListStatus", 0), 200) << report.dump();
    EXPECT_EQ(report.value("secureList", json()), kList) << report.dump();
    // The preflight let the JSON POST through, the queue was installed and the page
    // could read the daemon's answer.
    ASSERT_EQ(report.value("installStatus", 0), 200) << report.dump();
    EXPECT_EQ(json::parse(report.value("install", ""), nullptr, false),
              (json{{"statusCode", 1}, {"statusMessage", "Success"}, {"queueName", "Floor_2_Colour"}}))
        << report.dump();
    const auto device = cupsd_->run({"lpstat", "-v", "Floor_2_Colour"});
    EXPECT_NE(device.output.find("pelloracbe://0.0.0.0/0/" + kNewQueue + "/" + kDriver), std::string::npos)
        << device.output;
    ASSERT_TRUE(server->waitForArrival(tqpserver::kCmdPrinterInstall, 0, 30s));
    EXPECT_EQ(installConversations(), 1u);

    // Firefox reads both lists too.
    PageOptions listOnly;
    listOnly.install = false;
    const json firefox = reportOfPageFrom(kServerAddress, BrowserKind::Firefox, listOnly);
    const json kBoth = json::array({{{"queueName", "Floor_2"}, {"queueUuid", kQueue}},
                                    {{"queueName", "Floor_2_Colour"}, {"queueUuid", kNewQueue}}});
    EXPECT_EQ(firefox.value("listStatus", 0), 200) << firefox.dump();
    EXPECT_EQ(firefox.value("list", json()), kBoth) << firefox.dump();
    EXPECT_EQ(firefox.value("secureListStatus", 0), 200) << firefox.dump();
    EXPECT_EQ(firefox.value("secureList", json()), kBoth) << firefox.dump();
}

} // namespace
} // namespace e2e
