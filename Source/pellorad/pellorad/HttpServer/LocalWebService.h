// The local web service's API: list the managed queues, install or remove one. Routing
// is a pure function of path, method, body and headers; the HTTP and HTTPS servers
// (WebServer.h) only carry requests to it and its answers back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellorad/pellorad/Runtime/HostAddresses.h"
#include "pellorad/pellorad/Install/InstallStatus.h"
#include "pellorad/pellorad/Install/InstallationHooks.h"

// Test hook: how long an install request waits for its installation's end before it
// answers "NoReply" (seconds, fractions allowed; default 180).
inline constexpr const char* kTestWebInstallSecondsVariable = "PELLORAD_TEST_WEB_INSTALL_SECONDS";

struct WebRequest {
    std::string path; // the request target as sent, query included
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (names compared without case).
    std::optional<std::string> header(const std::string& name) const;
};

struct WebResponse {
    int statusCode = 404;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class PelloraLocalWebService {
public:
    // What the service asks of the rest of the daemon; tests give their own.
    struct Hooks {
        // Starts the installation of a queue; its end comes through installDone.
        std::function<void(const std::string& uuid)> pushInstall;
        // Removes the local queue of that uuid.
        std::function<void(const std::string& uuid)> pushUninstall;
        // Every queue name with its device URI, in the printing system's order.
        std::function<std::vector<std::pair<std::string, std::string>>()> queuesWithDeviceURIs;
        // The configured print-management server's host: pages from it may install.
        std::function<std::optional<std::string>()> serverHost;
        std::function<std::chrono::steady_clock::time_point()> now;
    };

    static PelloraLocalWebService& sharedManager();

    explicit PelloraLocalWebService(Hooks hooks);

    // Requests that wait for an installation or removal (the server gives them slots of
    // their own).
    static bool waitsForInstallation(const std::string& method, const std::string& path);

    WebResponse getResponseForPath(const WebRequest& request);
    WebResponse GET(const WebRequest& request);
    WebResponse POST(const WebRequest& request);
    WebResponse OPTIONS(const WebRequest& request);

    // The managed queues: those whose device URI is ours, with their queue id. Served from
    // a copy at most 1 s old, re-read after every installation or removal.
    std::vector<ManagedQueue> getPrinterList();
    // The queue id in a device URI of ours; none for any other.
    static std::optional<std::string> getPrinterDeviceURI(const std::string& deviceURI);

    WebResponse installQueue(const std::string& uuid);
    WebResponse uninstallQueue(const std::string& uuid);
    // Waits for the end of an installation of `uuid` registered before it started, at
    // most the install wait; then it ends as "NoReply" (kInstallStatusNoConversation).
    std::pair<unsigned, std::string> waitForInstall(const std::string& uuid);
    void setInstallWait(std::chrono::steady_clock::duration wait) { installWait_ = wait; }
    // How host names of origins and of the server are resolved (the system's resolver
    // unless a test gives its own).
    void setResolver(HostAddresses::Resolve resolve);
    // An installation ended: every request waiting for that uuid gets the result.
    void installDone(const std::string& uuid, const std::string& name, unsigned result);
    void completedInstallation(const std::string& uuid, const std::string& name, unsigned status);
    // The local queues changed: the next list is read anew.
    void queuesChanged();

    static void setCrossDomainHeaders(WebResponse& response);

    // The install status of queue installation as the API answers it.
    static std::pair<int, std::string> installStatusAnswer(InstallStatus status);
    // Points installation and removal at the daemon's own (before the servers start).
    void setQueueHooks(std::function<void(const std::string& uuid)> pushInstall,
                       std::function<void(const std::string& uuid)> pushUninstall);

private:
    struct Waiter {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        unsigned result = 0;
        std::string name;
    };

    // A list as read, with when and in which generation of the queues.
    struct ListSnapshot {
        std::shared_ptr<const std::vector<ManagedQueue>> queues;
        std::chrono::steady_clock::time_point readAt;
        std::uint64_t generation = 0;
    };

    bool hostAllowed(const WebRequest& request) const;
    bool originAllowed(const WebRequest& request);
    ListSnapshot listSnapshot();
    std::shared_ptr<const WebResponse> listAnswer(const ListSnapshot& snapshot);
    std::shared_ptr<Waiter> registerWaiter(const std::string& uuid);

    Hooks hooks_;
    std::chrono::steady_clock::duration installWait_;
    std::unique_ptr<HostAddresses> addresses_;
    std::mutex waitersMutex_;
    std::multimap<std::string, std::shared_ptr<Waiter>> waiters_;
    std::mutex listMutex_;
    std::shared_ptr<const std::vector<ManagedQueue>> list_;
    std::chrono::steady_clock::time_point listRead_{};
    bool refreshing_ = false;          // a request is re-reading an old list
    std::atomic<std::uint64_t> listGeneration_{0}; // counts the changes of the queues
    const std::uint64_t instance_;                 // tells services apart in a thread's kept answer
    std::mutex answerMutex_;
    std::shared_ptr<const std::vector<ManagedQueue>> answerFor_; // the list answer_ was written from
    std::shared_ptr<const WebResponse> answer_;
};

// An installation ended (queue installation's hook, set at start-up); nothing before the
// servers run.
void signalWebService(const char* name, const char* queueUuid, unsigned status);

// Set by the servers' start: until then signalWebService has nobody to tell.
void SetWebServiceStarted(bool started);
