// The tray application's one model object: it owns the daemon proxy and with it the
// connection pair to pellorad, connects (user and domain, then daemon and server),
// retries a failed connection every 5 s, reacts to network, session and queue-
// installation notifications, and forwards the panels' actions to the daemon. Data
// replies become property-list values for the panels.
//
// Everything runs on the run loop's thread, except search and the billing requests,
// which may run on a panel's own queue. No exception leaves it: a request without a
// proxy, or on a broken connection, sends nothing and returns none, false or -1.
#pragma once

#include "Common/Client/NotificationCenter.h"
#include "PelloraHelper/PelloraHelper/KVQTrie.h"
#include "PelloraHelper/PelloraHelper/QueueSearchRules.h"
#include "Common/PlistValue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Clock;
class OneShotTimer;
class RunLoop;
}

class LoginMonitor;
class OpenDirectoryBrowser;
class PelloraDaemonProxy;
class SystemConfigurationMonitor;

inline constexpr const char* PelloraNotificationDidDiconnectFromNetwork = "PelloraNotificationDidDiconnectFromNetwork";
inline constexpr const char* PelloraNotificationDidFinishInstallPrinterQueueAttempt =
    "PelloraNotificationDidFinishInstallPrinterQueueAttempt";

class PelloraManager {
public:
    static constexpr std::chrono::seconds kRetryDelay {5};
    static constexpr std::chrono::seconds kNetworkSettleDelay {15};
    static constexpr int kClientType = 1;
    // The status while an attempt to connect is under way.
    static constexpr const char* kConnectingMessage = "Connecting to the Pellora Server";

    // The process's manager on `loop` (made on first use, never destroyed); later calls
    // return it whatever loop they name.
    static PelloraManager& sharedPelloraManager(platform::RunLoop& loop);

    // Observes the notifications and starts the system configuration monitor. Call on
    // the loop's thread (or before the loop runs); the loop, the center and the clock
    // must outlive the manager, which is destroyed on the loop's thread too.
    explicit PelloraManager(platform::RunLoop& loop, NotificationCenter& center = NotificationCenter::defaultCenter(),
                            platform::Clock& clock = defaultClock());
    ~PelloraManager();
    PelloraManager(const PelloraManager&) = delete;
    PelloraManager& operator=(const PelloraManager&) = delete;

    // --- Connection ----------------------------------------------------------------
    void start();
    void startPhase2(const std::string& userName, const std::string& domain);
    void stop();
    // stop, then start; from any thread (it runs on the loop's).
    void startReconnect();
    bool isConnectedToServer() const;
    std::string statusMessage() const;
    bool isClientBillingEnabled() const;
    // Called on the loop after the status text or the connection changed, so that the
    // panel and the icon say it at once. Set before `start`.
    void setStatusObserver(std::function<void()> observer) { statusObserver_ = std::move(observer); }
    // A daemon's restart notice came: true when it is that of a daemon which was gone and
    // has been reached again since (a retry can come before the notice), so restarting
    // would only send another connect. Each absence answers true once.
    bool restartNoticeAlreadyMet();

    // --- Requests ------------------------------------------------------------------
    // The queues found (an array), or none; no reply restarts the connection.
    std::optional<PlistValue> search(const std::string& query);
    // The same search read straight into the panel's rows.
    std::optional<std::vector<queuesearch::QueueEntry>> searchQueues(const std::string& query);
    // Request 15 (the location is not sent). When it fails, the attempt ends at once
    // with the "unsuccessful" text; otherwise the daemon's push 16 ends it.
    void installPrinter(const std::string& queueId, const std::string& name, const std::string& location,
                        const std::string& model);
    void selfService();
    std::optional<PlistValue> getActiveClientBilling();
    std::optional<PlistValue> attemptToSetBillingCode(const std::string& code, const std::string& ticketId,
                                                      const std::string& validTime, bool okOrCancel);
    std::optional<PlistValue> searchBillingCode(const std::string& text);
    // No domain: the hardware-address text is sent instead.
    void attemptToAuthenticate(const std::string& userName, const std::optional<std::string>& domain,
                               const std::string& password);
    // `data`: the push's dictionary ("realm", "service"). False when the user has to be
    // asked for the password (nothing was sent). `failed` (when given) tells whether the
    // answer sent was the failure status 4 (no service request could be made).
    bool attemptToAuthenticateKerberos(const std::string& userName, const std::optional<ValueDictionary>& data,
                                       const std::string& password, bool* failed = nullptr);
    bool sendMessageResponse(const std::string& messageId, int32_t response, bool answerRequired);
    void logout();
    // Writes each line of the file to the console.
    void printerIconPath(const std::string& path);

    // --- Fields ------------------------------------------------------------------------
    std::optional<std::string> localIP() const;
    void setLocalIP(std::optional<std::string> text);
    std::string userName() const;
    void setUserName(std::string name);
    std::string userDomain() const;
    void setUserDomain(std::string domain);
    const char* currentLanguage() const { return currentLanguage_; }
    // The search cache (replaced by an empty one at each stop).
    const KVQMutableTrie& searchCache() const { return searchCache_; }
    // A network check is waiting for the addresses to settle.
    bool networkCheckPending() const;

    // The user's preferred languages as tags, from LANGUAGE (a list), then the first of
    // LC_ALL, LC_MESSAGES and LANG; "C" and "POSIX" name none.
    static std::vector<std::string> PreferredLanguages();
    // "de_DE.UTF-8" -> "de-DE"; "" for "C", "POSIX" or nothing.
    static std::string LanguageTag(const std::string& locale);

private:
    static platform::Clock& defaultClock();
    class ListenerLoop;

    // The proxy of this moment (none after stop).
    std::shared_ptr<PelloraDaemonProxy> proxy() const;
    void setStatus(std::string text);
    void statusChanged();
    void scheduleRetry(const std::string& userName, const std::string& domain);
    void retryFired();
    void systemConfigurationDidChange();
    void networkSettled();
    void sessionChanged();
    void didInstallPrinterDriver(const Notification& notification);
    // Runs fn on the loop's thread: at once there, else waiting for it.
    void onLoop(const std::function<void()>& fn);
    void daemonClosedListener();
    // The reply's value, or none with the failure's console and log lines.
    std::optional<PlistValue> parseReply(const std::optional<std::string>& data, bool detailed);
    // Request 13's reply text; none (and a restart of the connection) without one.
    std::optional<std::string> searchReply(const std::string& query);

    platform::RunLoop& loop_;
    NotificationCenter& center_;
    platform::Clock& clock_;
    std::unique_ptr<ListenerLoop> listenerLoop_;

    mutable std::mutex mutex_;  // the fields below
    KVQMutableTrie searchCache_;
    std::string statusMessage_;
    bool serverHasCBEnabled_ = false;
    std::shared_ptr<PelloraDaemonProxy> daemonProxy_;
    std::unique_ptr<SystemConfigurationMonitor> systemConfigurationMonitor_;
    std::unique_ptr<OpenDirectoryBrowser> openDirectoryBrowser_;
    char currentLanguage_[80] = {};
    std::optional<std::string> localIP_;
    std::string userName_;
    std::string userDomain_;
    std::string retryUser_;
    std::string retryDomain_;
    std::atomic<bool> outageLogged_ {false};   // a failed attempt was logged; no success since
    std::atomic<bool> daemonWasGone_ {false};  // its restart notice not yet seen

    std::optional<std::string> ownSession_;
    std::optional<bool> sessionActive_;
    std::unique_ptr<LoginMonitor> sessionMonitor_;
    std::vector<std::uint64_t> observers_;
    std::function<void()> statusObserver_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);  // work posted to the loop checks it

    // Last, so they are invalidated before anything their fires use goes away.
    std::unique_ptr<platform::OneShotTimer> retryTimer_;
    std::unique_ptr<platform::OneShotTimer> networkTimer_;
};
