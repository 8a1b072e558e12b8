// The connection manager's life cycle: construction, the two start phases, the retry,
// stop, and the network, session and installation notifications. Requests to the
// daemon: PelloraManagerRequests.cpp.
#include "PelloraHelper/PelloraHelper/PelloraManager.h"

#include "Common/Client/LocalizedStrings.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/Log.h"
#include "Common/PlistValue.h"
#include "Common/PreferenceDomain.h"
#include "Common/SystemInfo.h"
#include "PelloraHelper/PelloraHelper/LoginSessions.h"
#include "PelloraHelper/PelloraHelper/OpenDirectoryBrowser.h"
#include "PelloraHelper/PelloraHelper/SystemConfigurationMonitor.h"
#include "Platform/Clock.h"
#include "Platform/OneShotTimer.h"
#include "Platform/RunLoop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr const char* kNotConnected = "Not Connected to a Pellora Server";
constexpr const char* kConnecting = PelloraManager::kConnectingMessage;
constexpr const char* kNoDaemon = "Could not Connect to the Pellora Daemon";
constexpr const char* kNoServer = "Unable to contact server";

std::string LoginName()
{
    passwd entry {};
    passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r returns 0 with a null result when the uid has no entry, so both are checked. The
    // name points into buffer and is copied into the returned string before buffer goes.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return {};
    return found->pw_name;
}

} // namespace

// The loop the proxy's listener lives on: the application's own loop, except that the
// daemon closing the listener does not end the application's loop (the shell and the
// backend stop theirs then); the proxy is marked disconnected instead, so the next
// attempt opens a new connection pair.
class PelloraManager::ListenerLoop final : public platform::RunLoop {
public:
    ListenerLoop(platform::RunLoop& loop, PelloraManager& manager) : loop_(loop), manager_(manager) {}

    void addReader(int fd, Callback onReadable) override { loop_.addReader(fd, std::move(onReadable)); }
    void removeReader(int fd) override { loop_.removeReader(fd); }
    void addWriter(int fd, Callback onWritable, WriteWatch watch) override
    {
        loop_.addWriter(fd, std::move(onWritable), watch);
    }
    void removeWriter(int fd) override { loop_.removeWriter(fd); }
    void post(Callback fn) override { loop_.post(std::move(fn)); }
    bool invokeAndWait(const Callback& fn) override { return loop_.invokeAndWait(fn); }
    TimerId addTimer(std::chrono::milliseconds delay, std::chrono::milliseconds interval, Callback onFire) override
    {
        return loop_.addTimer(delay, interval, std::move(onFire));
    }
    void cancelTimer(TimerId id) override { loop_.cancelTimer(id); }
    void run() override { loop_.run(); }
    std::size_t runReady() override { return loop_.runReady(); }
    bool runOneFor(std::chrono::milliseconds limit) override { return loop_.runOneFor(limit); }
    void stop() override { manager_.daemonClosedListener(); }
    bool stopped() const override { return loop_.stopped(); }
    bool isLoopThread() const override { return loop_.isLoopThread(); }

private:
    platform::RunLoop& loop_;
    PelloraManager& manager_;
};

platform::Clock& PelloraManager::defaultClock()
{
    return platform::Clock::steady();
}

PelloraManager& PelloraManager::sharedPelloraManager(platform::RunLoop& loop)
{
    static PelloraManager* shared = nullptr;
    // Concurrent first callers wait for one construction and then share its result.
    static std::once_flag once;
    std::call_once(once, [&loop] { shared = new PelloraManager(loop); });  // never destroyed
    return *shared;
}

PelloraManager::PelloraManager(platform::RunLoop& loop, NotificationCenter& center, platform::Clock& clock)
    : loop_(loop), center_(center), clock_(clock), listenerLoop_(std::make_unique<ListenerLoop>(loop, *this))
{
    // Both timers hand their fires to this executor, which posts them to the loop. The weak token
    // is checked there, so a fire still queued when the manager is destroyed does nothing instead
    // of using a dead object.
    const auto onLoopExecutor = [this, weak = std::weak_ptr<int>(lifetime_)](std::function<void()> fire) {
        loop_.post([weak, fire = std::move(fire)] {
            if (weak.lock())
                fire();
        });
    };
    retryTimer_ = std::make_unique<platform::OneShotTimer>([this] { retryFired(); }, clock_, onLoopExecutor);
    networkTimer_ = std::make_unique<platform::OneShotTimer>([this] { networkSettled(); }, clock_, onLoopExecutor);

    // 1. Observers and the monitor, which watches from now on.
    observers_.push_back(center_.addObserver(SystemConfigurationDidChangeNotification, [this](const Notification&) {
        // The handler has finished when the observer returns, whichever thread posted the
        // notification.
        onLoop([this] { systemConfigurationDidChange(); });
    }));
    observers_.push_back(center_.addObserver(PelloraNotificationDidInstallPrinterDriver,
                                             [this](const Notification& notification) {
                                                 onLoop([this, notification] { didInstallPrinterDriver(notification); });
                                             }));
    // Made after the observers, so a change it posts from its first moment on finds them
    // registered.
    systemConfigurationMonitor_ = std::make_unique<SystemConfigurationMonitor>(loop_, center_);
    // A session switch is the own login session becoming active or not.
    ownSession_ = OwnLoginSession();
    // Without an own session there is no monitor. sessionChanged therefore runs only when
    // ownSession_ is set and can dereference it unchecked.
    if (ownSession_) {
        // The starting state, against which the first session change is compared; none when it is
        // unknown.
        sessionActive_ = LoginSessionActive(*ownSession_);
        sessionMonitor_ = std::make_unique<LoginMonitor>(loop_, "session", [this] { sessionChanged(); });
    }

    // 2. Status.
    statusMessage_ = kNotConnected;
    serverHasCBEnabled_ = false;

    // 3. Language.
    const std::vector<std::string> languages = PreferredLanguages();
    Log(kLogInfo, "Checking preferredLanguages : %d in list", static_cast<int>(languages.size()));
    if (!languages.empty())
        Log(kLogInfo, "Checking preferredLanguages : 1st %s", languages[0].c_str());
    if (languages.size() >= 2)
        Log(kLogInfo, "Checking preferredLanguages : 2nd %s", languages[1].c_str());
    // A longer tag is cut to 79 characters and still terminated. With no language the buffer keeps
    // its initial zeros and is sent to the server as an empty string.
    if (!languages.empty())
        std::snprintf(currentLanguage_, sizeof currentLanguage_, "%s", languages[0].c_str());
}

PelloraManager::~PelloraManager()
{
    // Sources of new work go first: no notification or timer may start a handler while the members
    // it uses are being torn down.
    for (const auto id : observers_)
        center_.removeObserver(id);
    retryTimer_.reset();
    networkTimer_.reset();
    // Fires, status calls and restarts already posted to the loop now find their token expired.
    // This relies on the destructor running on the loop's thread, where no such call can be
    // halfway through.
    lifetime_.reset();
    sessionMonitor_.reset();
    systemConfigurationMonitor_.reset();
    std::shared_ptr<PelloraDaemonProxy> proxy;
    {
        // Only the move happens under the lock. The proxy is destroyed after it, because a stop of
        // the listener loop during its teardown would lock the same non-recursive mutex in
        // daemonClosedListener.
        std::lock_guard lock(mutex_);
        proxy = std::move(daemonProxy_);
    }
    proxy.reset();
}

// Most preferred first. LANGUAGE "de_DE:en" with LANG "en_US.UTF-8" and the other two unset gives
// de-DE, en, en-US.
std::vector<std::string> PelloraManager::PreferredLanguages()
{
    std::vector<std::string> languages;
    const auto add = [&languages](const std::string& locale) {
        const std::string tag = LanguageTag(locale);
        // Empty list items and "C" yield an empty tag and are skipped; a repeated tag keeps its
        // first, more preferred place.
        if (!tag.empty() && std::find(languages.begin(), languages.end(), tag) == languages.end())
            languages.push_back(tag);
    };
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string text = list;
        std::size_t start = 0;
        // Each turn takes the item before a colon; the last item has none behind it and is added
        // after the loop.
        for (std::size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1)
            add(text.substr(start, colon - start));
        add(text.substr(start));
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // A variable that names no language does not end the search: with LC_ALL set to "C", LANG
        // can still supply one.
        if (value != nullptr && !LanguageTag(value).empty()) {
            add(value);
            break;
        }
    }
    return languages;
}

std::string PelloraManager::LanguageTag(const std::string& locale)
{
    // Without "." or "@" the position is npos and the whole text is kept. "C.UTF-8" is cut to "C"
    // and so names no language either, and "sr_RS@latin" ends as "sr-RS".
    std::string tag = locale.substr(0, locale.find_first_of(".@"));
    if (tag == "C" || tag == "POSIX")
        return {};
    for (char& c : tag) {
        if (c == '_')
            c = '-';
    }
    return tag;
}

void PelloraManager::onLoop(const std::function<void()>& fn)
{
    // On the loop's own thread fn is called directly, since waiting there for the loop would never
    // end. When the loop has stopped or invokeAndWait returns false, fn runs on the calling thread
    // rather than being lost.
    if (loop_.isLoopThread() || loop_.stopped() || !loop_.invokeAndWait(fn))
        fn();
}

std::shared_ptr<PelloraDaemonProxy> PelloraManager::proxy() const
{
    // The returned pointer keeps the proxy alive for the caller even when stop or start drops the
    // member meanwhile.
    std::lock_guard lock(mutex_);
    return daemonProxy_;
}

void PelloraManager::setStatus(std::string text)
{
    {
        std::lock_guard lock(mutex_);
        statusMessage_ = std::move(text);
    }
    // Called after the lock is released.
    statusChanged();
}

void PelloraManager::statusChanged()
{
    if (!statusObserver_)
        return;
    // Posted, so the observer runs on the loop with no lock held and can call statusMessage.
    // Several quick changes each post a call, and each call reads the text current by then.
    loop_.post([this, alive = std::weak_ptr<int>(lifetime_)] {
        if (alive.lock() && statusObserver_)
            statusObserver_();
    });
}

std::string PelloraManager::statusMessage() const
{
    std::lock_guard lock(mutex_);
    return statusMessage_;
}

bool PelloraManager::isClientBillingEnabled() const
{
    std::lock_guard lock(mutex_);
    return serverHasCBEnabled_;
}

bool PelloraManager::isConnectedToServer() const
{
    const std::shared_ptr<PelloraDaemonProxy> current = proxy();
    if (!current)
        return false;
    const int state = current->state();
    return state == 2 || state == 3;
}

bool PelloraManager::networkCheckPending() const
{
    return networkTimer_->armed();
}

// The first phase settles who connects and through which proxy, then runs the second. Retries and
// network changes enter at startPhase2 and reuse the stored names, so the login name and domain
// are looked up only here.
void PelloraManager::start()
{
    setUserName(LoginName());
    InitializeLog("Pellora", 5);
    Log(kLogNotice, "Pellora Manager Restart");

    auto browser = std::make_unique<OpenDirectoryBrowser>();
    std::shared_ptr<PelloraDaemonProxy> old;
    {
        std::lock_guard lock(mutex_);
        openDirectoryBrowser_ = std::move(browser);
        old = std::move(daemonProxy_);
    }
    // Done before the new proxy is made, so the two never hold connections side by side. The
    // member is already null, so a listener stop during the close is ignored.
    old.reset();  // closes its connections
    // It gets the listener loop, not loop_, so its stop reaches daemonClosedListener and leaves
    // the application running.
    auto fresh = std::make_shared<PelloraDaemonProxy>(*listenerLoop_, center_);
    {
        std::lock_guard lock(mutex_);
        daemonProxy_ = std::move(fresh);
    }

    const std::string user = userName();
    // A directory domain is preferred; otherwise the hardware address takes its place, so
    // userDomain_ is set on both paths before the second phase.
    if (const std::optional<std::string> domain = openDirectoryBrowser_->findDomainForUser(user)) {
        setUserDomain(*domain);
        Log(kLogNotice, "Domain found, using: %s", domain->c_str());
    } else {
        const std::string mac = MacAddress();
        setUserDomain(mac);
        Log(kLogNotice, "No domain found, using MAC (%s) as domain", mac.c_str());
    }
    startPhase2(user, userDomain());
}

// One attempt: daemon first, then server. Exceptions are turned into the result -1, so either
// failure ends in a status text and a new retry, and success ends the outage. The calls block the
// calling thread.
void PelloraManager::startPhase2(const std::string& userName, const std::string& domain)
{
    // The outage's first failure has been logged; its repeats go at the debug level.
    std::optional<LogAtDebugLevel> quiet;
    if (outageLogged_.load())
        quiet.emplace();
    setStatus(kConnecting);
    Log(kLogNotice, "Connecting to pellora as %s@%s", userName.c_str(), domain.c_str());
    // Recorded before connecting, as the address that networkSettled later compares with.
    setLocalIP(systemConfigurationMonitor_->localIPs());

    const std::shared_ptr<PelloraDaemonProxy> current = proxy();
    // Stays -1 without a proxy, as after stop, which is then handled like an unreachable daemon.
    int result = -1;
    try {
        result = current ? current->connectToDaemon() : -1;
    } catch (const std::exception& e) {
        Log(kLogError, "Connecting to the daemon failed: %s", e.what());
        result = -1;
    }
    if (result != 0) {
        // Set only when the daemon itself failed, not for a server failure below, because
        // restartNoticeAlreadyMet asks about the daemon's absence.
        daemonWasGone_ = true;
        setStatus(Localized(kNoDaemon));
        scheduleRetry(userName, domain);
        return;
    }

    try {
        // A result of 0 above implies that current is not null.
        result = current->connectToPellora(userName, domain, currentLanguage_, kClientType);
    } catch (const std::exception& e) {
        Log(kLogError, "Connecting to the server failed: %s", e.what());
        result = -1;
    }
    if (result == 0) {
        // A failed billing query does not undo the connection; billing then counts as disabled.
        bool billing = false;
        try {
            billing = current->isClientBillingEnabled();
        } catch (const std::exception& e) {
            Log(kLogError, "Asking for client billing failed: %s", e.what());
        }
        {
            // Flag and text change under one lock, so setStatus, which takes it itself, is not
            // used. An empty text is the status of an established connection.
            std::lock_guard lock(mutex_);
            serverHasCBEnabled_ = billing;
            statusMessage_ = "";
        }
        statusChanged();
        // A retry left from an earlier failure would only connect once more.
        retryTimer_->invalidate();
        outageLogged_ = false;
        if (quiet) {
            // Ended before the next line, so the recovery notice is logged at its own level rather
            // than at debug level.
            quiet.reset();
            Log(kLogNotice, "Connected to pellora again as %s@%s", userName.c_str(), domain.c_str());
        }
        return;
    }
    setStatus(Localized(kNoServer));
    Log(kLogWarning, "Connecting to server failed.");
    scheduleRetry(userName, domain);
}

void PelloraManager::scheduleRetry(const std::string& userName, const std::string& domain)
{
    {
        // Saved as a pair under one lock, so retryFired cannot combine the user of one attempt
        // with the domain of another.
        std::lock_guard lock(mutex_);
        retryUser_ = userName;
        retryDomain_ = domain;
    }
    // One retry at a time: a new attempt's retry replaces a pending one.
    retryTimer_->arm(kRetryDelay);
    // Set after the attempt has written its messages: the first failure is logged in full, and
    // later ones at debug level until a success or stop clears the flag.
    outageLogged_ = true;
}

void PelloraManager::retryFired()
{
    {
        // Only this line: the attempt keeps its own rule, and its success must be said.
        std::optional<LogAtDebugLevel> quiet;
        if (outageLogged_.load())
            quiet.emplace();
        Log(kLogNotice, "Attempting to reconnect at %d s", static_cast<int>(kRetryDelay.count()));
    }
    std::string user;
    std::string domain;
    {
        std::lock_guard lock(mutex_);
        user = retryUser_;
        domain = retryDomain_;
    }
    // The attempt holds this thread until the daemon answers: whoever shows the status
    // hears that it is under way before it starts.
    setStatus(kConnecting);
    // setStatus has only posted the observer's call, and that call would wait behind the blocking
    // attempt below. Calling it directly shows the text first; the posted call still follows
    // later.
    if (statusObserver_ && loop_.isLoopThread())
        statusObserver_();
    startPhase2(user, domain);
}

void PelloraManager::stop()
{
    PreferenceDomain& defaults = UserPreferenceDomain();
    defaults.SetValue("loginAtStartup", PlistPtr(plist_new_bool(0)));
    // A failed store is only logged; the disconnect goes on.
    if (!defaults.Synchronize())
        Log(kLogWarning, "Cannot store loginAtStartup in %s", defaults.File().c_str());

    // A retry left armed would fire after the stop, find no proxy, replace the status with the
    // daemon failure and arm itself again every 5 s.
    retryTimer_->invalidate();
    outageLogged_ = false;
    std::shared_ptr<PelloraDaemonProxy> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(daemonProxy_);
        searchCache_ = KVQMutableTrie();
        statusMessage_ = kNotConnected;
    }
    statusChanged();
    // proxy() already returns none here, so a listener stop caused by this close makes
    // daemonClosedListener return early instead of scheduling a retry.
    old.reset();  // closes the listener, then the command connection
}

bool PelloraManager::restartNoticeAlreadyMet()
{
    // exchange comes first and clears the flag even when the server is not connected. The answer
    // is then false, and a later call also gives false until the daemon is lost again.
    return daemonWasGone_.exchange(false) && isConnectedToServer();
}

void PelloraManager::startReconnect()
{
    // A restart posted from another thread may run after the manager is gone, so it carries the
    // token and checks it before touching any member.
    const std::weak_ptr<int> alive = lifetime_;
    const auto restart = [this, alive] {
        if (!alive.lock())
            return;
        stop();
        start();
    };
    if (loop_.isLoopThread())
        restart();
    else
        loop_.post(restart);
}

void PelloraManager::daemonClosedListener()
{
    const std::shared_ptr<PelloraDaemonProxy> current = proxy();
    // With the proxy dropped or in state 0 there is no connection to report as lost, so no notice
    // or retry follows.
    if (!current || current->state() == 0)
        return;
    Log(kLogWarning, "The Pellora Daemon closed the connection.");
    current->setDisconnected();
    // Lets a later restart notice be recognised as already met if a retry reconnects first.
    daemonWasGone_ = true;
    // As a failed connection: said in the status line and once as a notice, then
    // retried until the daemon is back.
    setStatus(Localized(kNoDaemon));
    center_.post(DisplayPelloraNotification, PlistValue(Localized(kNoDaemon)));
    scheduleRetry(userName(), userDomain());
}

std::optional<std::string> PelloraManager::localIP() const
{
    std::lock_guard lock(mutex_);
    return localIP_;
}

void PelloraManager::setLocalIP(std::optional<std::string> text)
{
    std::lock_guard lock(mutex_);
    localIP_ = std::move(text);
}

std::string PelloraManager::userName() const
{
    std::lock_guard lock(mutex_);
    return userName_;
}

void PelloraManager::setUserName(std::string name)
{
    std::lock_guard lock(mutex_);
    userName_ = std::move(name);
}

std::string PelloraManager::userDomain() const
{
    std::lock_guard lock(mutex_);
    return userDomain_;
}

void PelloraManager::setUserDomain(std::string domain)
{
    std::lock_guard lock(mutex_);
    userDomain_ = std::move(domain);
}

void PelloraManager::systemConfigurationDidChange()
{
    Log(kLogNotice, "Network Configuration Change Detected (will update in 15s)");
    // The addresses settle first; a burst of changes is checked once, 15 s after its
    // first event: later events never put the check off (a steady trickle of them would
    // postpone it for ever).
    if (!networkTimer_->armed())
        networkTimer_->arm(kNetworkSettleDelay);
}

void PelloraManager::networkSettled()
{
    // Runs 15 s after the first change of a burst and compares the addresses of now with those
    // recorded at the last attempt.
    const std::optional<std::string> current = systemConfigurationMonitor_->localIPs();
    std::string user;
    std::string domain;
    {
        std::lock_guard lock(mutex_);
        // An unknown address on either side, or an unchanged one, ends the check without a
        // reconnect. Before the first attempt localIP_ may still be none.
        if (!localIP_ || !current || *current == *localIP_)
            return;
        Log(kLogNotice, "IP Change detected from (%s) -> (%s), will try to update", localIP_->c_str(),
            current->c_str());
        // An empty text is stored too, so the network's return is later seen as a change from ""
        // to an address.
        localIP_ = *current;
        user = userName_;
        domain = userDomain_;
    }
    // The names were copied because startPhase2 locks mutex_ itself and must run without it held.
    // An empty text means there is no address, so the loss is announced and no attempt is made.
    if (!current->empty())
        startPhase2(user, domain);
    else
        center_.post(PelloraNotificationDidDiconnectFromNetwork);
}

void PelloraManager::sessionChanged()
{
    const std::optional<bool> active = LoginSessionActive(*ownSession_);
    // An unknown answer keeps the last known state. Active, then unknown, then inactive is
    // therefore still announced as one switch to inactive.
    if (!active || active == sessionActive_) {
        if (active)
            sessionActive_ = active;
        return;
    }
    const bool wasKnown = sessionActive_.has_value();
    sessionActive_ = active;
    // The first known state after an unknown start is only recorded, since there is no earlier one
    // to have switched from.
    if (!wasKnown)
        return;
    // Only a notice is posted; this handler leaves the proxy and the timers as they are.
    center_.post(DisplayPelloraNotification, PlistValue(*active ? "Connecting to Local Pellora Service"
                                                                : "Closing Connection to Local Pellora Service"));
}
