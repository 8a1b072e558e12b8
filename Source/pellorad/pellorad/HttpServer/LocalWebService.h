// The local web service's API: list the managed queues, install or remove one. Routing
// is a pure function of path (its query aside), method, body and headers; the HTTP and
// HTTPS servers (WebServer.h) only carry requests to it and its answers back.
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

#include "pellorad/pellorad/Install/InstallStatus.h"
#include "pellorad/pellorad/Install/ManagedQueues.h"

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
    // What the service asks of the rest of the daemon: installation's own (the shared
    // service's) or what a test plays.
    struct Hooks {
        // Starts the installation of a queue; its end comes through installDone.
        std::function<void(const std::string& queueId)> pushInstall;
        // Removes the local queue of that id.
        std::function<void(const std::string& queueId)> pushUninstall;
        // The managed queues (the daemon's when none).
        ManagedQueueList* queues = nullptr;
        // The configured print-management server's host: pages from it may install.
        std::function<std::optional<std::string>()> serverHost;
        // Further hosts whose pages may (the "webServiceOrigins" setting).
        std::function<std::vector<std::string>()> pageHosts;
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

    WebResponse installQueue(const std::string& queueId);
    WebResponse uninstallQueue(const std::string& queueId);
    // Waits for the end of an installation of `queueId` registered before it started, at
    // most the install wait; then it ends as "NoReply" (kInstallStatusNoConversation).
    std::pair<unsigned, std::string> waitForInstall(const std::string& queueId);
    void setInstallWait(std::chrono::steady_clock::duration wait) { installWait_ = wait; }
    // An installation ended: every request waiting for that queue id gets the result.
    void installDone(const std::string& queueId, const std::string& name, unsigned result);
    void completedInstallation(const std::string& queueId, const std::string& name, unsigned status);

    static void setCrossDomainHeaders(WebResponse& response);
    // An error as a page reads it: JSON with "statusCode" (the status) and "statusMessage".
    static WebResponse errorAnswer(int status, const std::string& message);

    // The install status of queue installation as the API answers it.
    static std::pair<int, std::string> installStatusAnswer(InstallStatus status);

private:
    struct Waiter {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        unsigned result = 0;
        std::string name;
    };

    bool hostAllowed(const WebRequest& request) const;
    bool originAllowed(const std::string& origin) const;
    std::shared_ptr<const WebResponse> listAnswer(const ManagedQueueList::Snapshot& snapshot);
    std::shared_ptr<Waiter> registerWaiter(const std::string& queueId);

    Hooks hooks_;
    std::chrono::steady_clock::duration installWait_;
    std::mutex waitersMutex_;
    std::multimap<std::string, std::shared_ptr<Waiter>> waiters_;
    ManagedQueueList& queues_;
    const std::uint64_t instance_; // tells services apart in a thread's kept answer
    std::mutex answerMutex_;
    std::shared_ptr<const std::vector<ManagedQueue>> answerFor_; // the list answer_ was written from
    std::shared_ptr<const WebResponse> answer_;
};

// An installation ended (queue installation's hook, set at start-up); nothing before the
// servers run.
void signalWebService(const char* name, const char* queueId, unsigned status);

// Set by the servers' start: until then signalWebService has nobody to tell.
void SetWebServiceStarted(bool started);
