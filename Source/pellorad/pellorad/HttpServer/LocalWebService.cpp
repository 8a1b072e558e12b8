/*
 * Answers the requests of the local web API. getResponseForPath checks the Host header, then the
 * Origin, and only then hands the request to GET, POST or OPTIONS by its method. The queue list
 * comes from the thread's kept answer, else from the answer shared by all threads, and is written
 * anew only for another list. An install request blocks its thread on a Waiter until installDone,
 * reached from outside through signalWebService, fills it in, or until the wait runs out. The
 * waiters' map, each Waiter and the shared answer have a mutex each, and no two of them are held
 * together.
 */
#include "pellorad/pellorad/HttpServer/LocalWebService.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "Common/Configuration.h"
#include "Common/Identifiers.h"
#include "pellorad/pellorad/Install/PrinterInstallation.h"
#include "pellorad/pellorad/Runtime/TestHookValues.h"

namespace {

using nlohmann::json;

constexpr const char* kQueuesPath = "/api/general/queues";
constexpr const char* kInstallPath = "/api/queue/install";
constexpr const char* kUninstallPath = "/api/queue/uninstall";
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr auto kInstallWait = std::chrono::seconds(180);
constexpr const char* kAllowOrigin = "Access-Control-Allow-Origin";
constexpr const char* kAllowedMethods = "GET, HEAD, POST, OPTIONS";
// Deeper JSON than any request of ours is refused before it is parsed.
constexpr int kMaxJsonDepth = 32;

std::atomic<bool> gStarted{false};
// Incremented before use, so the first service gets 1 and a KeptAnswer's 0 matches none.
std::atomic<std::uint64_t> gServices{0};

// The queue list's answer as a thread last gave it (each connection has a thread of its
// own): while its list is fresh, a request reads no shared state but the generation.
struct KeptAnswer {
    std::uint64_t service = 0; // none
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point until;
    std::shared_ptr<const WebResponse> answer;
};
thread_local KeptAnswer tKeptAnswer;

bool SameText(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

std::string Lower(std::string text)
{
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

WebResponse Answer(int status, std::optional<std::string> body = std::nullopt)
{
    WebResponse response;
    response.statusCode = status;
    response.body = std::move(body);
    return response;
}

WebResponse JsonAnswer(int status, std::string text)
{
    WebResponse response = Answer(status, std::move(text));
    response.headers.emplace_back("Content-Type", kJsonType);
    return response;
}

// Throws when a text in the value is not UTF-8; listAnswer turns that into a 500.
WebResponse JsonAnswer(const json& value)
{
    return JsonAnswer(200, value.dump(2));
}

// The route of a request target: its path without the query (a script's cache-buster)
// and without a trailing slash.
std::string RouteOf(const std::string& target)
{
    // With no query the search gives npos and the whole target is kept. "/api/general/queues/?t=5"
    // becomes "/api/general/queues/", then loses its one last slash; a bare "/" stays.
    std::string path = target.substr(0, target.find_first_of("?#"));
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port", lower-cased.
std::string HostOf(const std::string& authority)
{
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        // The brackets stay: "[::1]:8080" gives "[::1]". Without a closing bracket the host is
        // empty, which neither the Host nor the Origin check accepts.
        return close == std::string::npos ? std::string() : Lower(authority.substr(0, close + 1));
    }
    return Lower(authority.substr(0, authority.find(':')));
}

bool IsLoopbackHost(const std::string& host)
{
    // Expects what HostOf returns: lower-cased, without a port, an IPv6 address in its brackets.
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// A host name as the origin rule compares it: lower-cased, without an IPv6 address's brackets.
std::string ComparableHost(const std::string& name)
{
    const std::string host = Lower(name);
    // "[::1]" gives "::1", so a configured address matches an origin whether or not it was written
    // with brackets.
    return host.size() > 1 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
}

// The answer goes to a page of `origin`: it names that origin where it would allow any,
// so a page of another origin can never read it.
void NameOrigin(WebResponse& response, const std::string& origin)
{
    // Only a header already there is changed; an answer without cross-domain headers gets none
    // here.
    for (auto& [name, value] : response.headers)
        if (name == kAllowOrigin)
            value = origin;
}

int JsonDepth(const std::string& text)
{
    // Brackets inside strings do not count, and an escaped quote does not end a string:
    // {"a":"[[["} has depth 1, [[1],[2]] has depth 2. Whether brackets match is left to the
    // parser.
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// The queue id of a POST body: "queueUuid", else "QueueUuid", a text of the id's form.
std::optional<std::string> QueueIdOf(const std::string& body)
{
    // Depth 32 still passes, 33 does not.
    if (JsonDepth(body) > kMaxJsonDepth)
        return std::nullopt;
    // With false as third argument malformed text gives a discarded value instead of an exception;
    // that is no object, so it ends as nullopt too.
    const json value = json::parse(body, nullptr, false);
    if (!value.is_object())
        return std::nullopt;
    auto found = value.find("queueUuid");
    // The second spelling counts only when the first is absent: a "queueUuid" that is not a string
    // is refused even beside a good "QueueUuid".
    if (found == value.end())
        found = value.find("QueueUuid");
    if (found == value.end() || !found->is_string())
        return std::nullopt;
    std::string queueId = found->get<std::string>();
    if (!IsIdForm(queueId))
        return std::nullopt;
    return queueId;
}

} // namespace

std::optional<std::string> WebRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return std::nullopt;
}

PelloraLocalWebService& PelloraLocalWebService::sharedManager()
{
    // Built on the first call. The two lambdas are kept, not their results, so the hosts are asked
    // for again whenever originAllowed needs them.
    static PelloraLocalWebService service(Hooks{
        ServerPushInstall,
        ServerPushUninstall,
        &DaemonManagedQueues(),
        [] { return PelloraServerIp(); },
        [] { return WebServiceOrigins(); },
    });
    return service;
}

// queues_ reads hooks_, not the moved-from parameter, which works because hooks_ is declared first
// in the class. A list passed in the hooks is held by reference and must outlive the service.
PelloraLocalWebService::PelloraLocalWebService(Hooks hooks)
    : hooks_(std::move(hooks)), installWait_(kInstallWait),
      queues_(hooks_.queues ? *hooks_.queues : DaemonManagedQueues()), instance_(++gServices)
{
    // The variable replaces the default wait; 0.5 becomes 500 ms, cast from a floating duration to
    // the clock's own ticks.
    if (const auto seconds = ParseTestHoldSeconds(std::getenv(kTestWebInstallSecondsVariable)))
        installWait_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(*seconds));
}

bool PelloraLocalWebService::waitsForInstallation(const std::string& method, const std::string& path)
{
    // Uses the same route and comparison as POST, so the requests given an install slot are the
    // ones that can block there.
    const std::string route = RouteOf(path);
    return SameText(method, "POST") && (SameText(route, kInstallPath) || SameText(route, kUninstallPath));
}

WebResponse PelloraLocalWebService::errorAnswer(int status, const std::string& message)
{
    // A message that is not UTF-8 (an exception's text) is still written.
    const json error{{"statusCode", status}, {"statusMessage", message}};
    return JsonAnswer(status, error.dump(2, ' ', false, json::error_handler_t::replace));
}

void PelloraLocalWebService::setCrossDomainHeaders(WebResponse& response)
{
    // The wildcard is the starting value; getResponseForPath narrows it for an allowed page.
    // Headers are appended, so this is called once per response.
    response.headers.emplace_back(kAllowOrigin, "*");
    response.headers.emplace_back("Access-Control-Allow-Methods", "POST, GET, OPTIONS, HEAD");
    response.headers.emplace_back("Access-Control-Allow-Headers", "X-Requested-With, Content-Type");
    // A cache must not give one origin's answer to another.
    response.headers.emplace_back("Vary", "Origin");
}

bool PelloraLocalWebService::hostAllowed(const WebRequest& request) const
{
    // A page of another site reaching us through a name that resolves to 127.0.0.1
    // (DNS rebinding) still names its own host here.
    const std::optional<std::string> host = request.header("Host");
    // A request without a Host header passes, and the port plays no part: "localhost:9000" is
    // compared as "localhost".
    return !host || IsLoopbackHost(HostOf(*host));
}

bool PelloraLocalWebService::originAllowed(const std::string& origin) const
{
    std::string rest;
    if (origin.rfind("http://", 0) == 0)
        rest = origin.substr(7);
    else if (origin.rfind("https://", 0) == 0)
        rest = origin.substr(8);
    else
        return false;
    // Compared as text, never resolved: a name may have the server's address among others.
    const std::string host = ComparableHost(HostOf(rest.substr(0, rest.find('/'))));
    // Must come before the comparisons below: an empty configured name would otherwise equal an
    // empty host.
    if (host.empty())
        return false;
    if (host == "localhost" || host == "127.0.0.1" || host == "::1")
        return true;
    if (const std::optional<std::string> server = hooks_.serverHost ? hooks_.serverHost() : std::nullopt;
        server && ComparableHost(*server) == host)
        return true;
    if (!hooks_.pageHosts)
        return false;
    const std::vector<std::string> listed = hooks_.pageHosts();
    return std::any_of(listed.begin(), listed.end(),
                       [&](const std::string& name) { return ComparableHost(name) == host; });
}

WebResponse PelloraLocalWebService::getResponseForPath(const WebRequest& request)
{
    // Comes before all routing, OPTIONS included. This refusal has no cross-domain headers, so a
    // page of another origin cannot read it.
    if (!hostAllowed(request))
        return errorAnswer(403, "Host not allowed");
    const std::optional<std::string> origin = request.header("Origin"); // none from a local program
    // False also without an Origin header, but then the refusal below does not apply, since it
    // needs an origin that was not allowed.
    const bool pageAllowed = origin && originAllowed(*origin);
    WebResponse response;
    if (SameText(request.method, "OPTIONS")) {
        // Any page may ask: a refused one then reads its refusal.
        response = OPTIONS(request);
    } else if (origin && !pageAllowed) {
        // Pages of other origins get neither the list nor an installation; the refused
        // page may read that it was refused, not only see a failed request.
        response = errorAnswer(403, "Origin not allowed");
        setCrossDomainHeaders(response);
    } else if (SameText(request.method, "POST")) {
        response = POST(request);
    } else if (SameText(request.method, "GET") || SameText(request.method, "HEAD")) {
        // HEAD: the server sends the GET's answer without its body.
        response = GET(request);
    } else {
        response = errorAnswer(404, "Unknown method");
    }
    // A refused page's answer keeps "*", which is what lets that page read its refusal.
    if (pageAllowed)
        NameOrigin(response, *origin);
    return response;
}

WebResponse PelloraLocalWebService::GET(const WebRequest& request)
{
    if (!SameText(RouteOf(request.path), kQueuesPath)) {
        WebResponse response = errorAnswer(404, "Unknown method");
        setCrossDomainHeaders(response);
        return response;
    }
    KeptAnswer& kept = tKeptAnswer;
    // Service ids start at 1, so an empty slot never matches and kept.answer is set on a hit.
    if (kept.service == instance_ && kept.generation == queues_.generation() && queues_.now() < kept.until)
        return *kept.answer;
    const ManagedQueueList::Snapshot snapshot = queues_.snapshot();
    std::shared_ptr<const WebResponse> answer = listAnswer(snapshot);
    // The lifetime runs from the reading of the list, not from this request. The generation is the
    // snapshot's own: if it has moved on since, the next request misses.
    kept = KeptAnswer{instance_, snapshot.generation, snapshot.readAt + ManagedQueueList::kLifetime, answer};
    return *answer;
}

std::shared_ptr<const WebResponse> PelloraLocalWebService::listAnswer(const ManagedQueueList::Snapshot& snapshot)
{
    // The answer is written once per list, not once per request.
    {
        const std::lock_guard lock(answerMutex_);
        // Compared by address. answerFor_ keeps the old list alive, so a new list cannot turn up
        // at the same address and be taken for it.
        if (answerFor_ == snapshot.queues)
            return answer_;
    }
    // Written without the lock, so two threads may each write an answer for the same list; either
    // one is valid and the last is kept.
    WebResponse response;
    json list = json::array();
    for (const ManagedQueue& queue : *snapshot.queues)
        list.push_back({{"queueName", queue.queueName}, {"queueUuid", queue.queueId}});
    try {
        response = JsonAnswer(list);
    } catch (const json::exception& error) {
        response = errorAnswer(500, std::string("Got an error: ") + error.what());
    }
    // The shared answer keeps "*"; NameOrigin changes only the copy that a request gets.
    setCrossDomainHeaders(response);
    auto answer = std::make_shared<const WebResponse>(std::move(response));
    const std::lock_guard lock(answerMutex_);
    answerFor_ = snapshot.queues;
    answer_ = answer;
    return answer;
}

WebResponse PelloraLocalWebService::POST(const WebRequest& request)
{
    // Stays the answer when neither route matches.
    WebResponse response = errorAnswer(404, "Unknown method");
    const std::string route = RouteOf(request.path);
    const bool install = SameText(route, kInstallPath);
    if (install || SameText(route, kUninstallPath)) {
        const std::optional<std::string> queueId = QueueIdOf(request.body);
        if (!queueId)
            response = errorAnswer(400, "Missing QueueUuid");
        else
            response = install ? installQueue(*queueId) : uninstallQueue(*queueId);
    }
    setCrossDomainHeaders(response);
    return response;
}

WebResponse PelloraLocalWebService::OPTIONS(const WebRequest&)
{
    WebResponse response = Answer(200);
    setCrossDomainHeaders(response);
    response.headers.emplace_back("Content-Type", kJsonType);
    response.headers.emplace_back("Allow", kAllowedMethods);
    return response;
}

std::pair<int, std::string> PelloraLocalWebService::installStatusAnswer(InstallStatus status)
{
    // Several statuses may share one code, and a status not listed here is answered as a plain
    // failure.
    switch (status) {
    case kInstallStatusInstalled: return {1, "Success"};
    case kInstallStatusNoPPD:
    case kInstallStatusRefusedMethod5: return {11, "NoValidDriverForOs"};
    case kInstallStatusRefusedMethod10: return {16, "ObsoleteClientVersion"};
    case kInstallStatusServerAnswered0: return {13, "NoSuchQueueOnServer"};
    case kInstallStatusNoConversation: return {14, "NoReply"};
    default: return {2, "Failure"};
    }
}

std::shared_ptr<PelloraLocalWebService::Waiter> PelloraLocalWebService::registerWaiter(const std::string& queueId)
{
    auto waiter = std::make_shared<Waiter>();
    const std::lock_guard lock(waitersMutex_);
    // The key is lower-cased, as in installDone, so ids match in either case. The multimap lets
    // several requests wait for one queue.
    waiters_.emplace(Lower(queueId), waiter);
    return waiter;
}

std::pair<unsigned, std::string> PelloraLocalWebService::waitForInstall(const std::string& queueId)
{
    // Must precede the push: an installation that ends at once would otherwise find no waiter, and
    // this request would sit out the whole wait.
    const std::shared_ptr<Waiter> waiter = registerWaiter(queueId);
    if (hooks_.pushInstall)
        hooks_.pushInstall(queueId);
    else
        installDone(queueId, "", kInstallStatusFailed); // nothing installs here: the attempt fails at once
    std::unique_lock lock(waiter->mutex);
    // The predicate is tested before sleeping, so an end that came during the push returns at
    // once, and a spurious wake-up does not end the wait.
    if (!waiter->done.wait_for(lock, installWait_, [&] { return waiter->finished; })) {
        // Released before waitersMutex_ is taken, so the two are never nested here, as in
        // installDone.
        lock.unlock();
        // No end came in time: this request stops waiting; the installation goes on.
        {
            const std::lock_guard waiters(waitersMutex_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                // Found by pointer, since other requests may wait under the same id. It is already
                // gone if installDone has just collected it.
                if (it->second == waiter) {
                    waiters_.erase(it);
                    break;
                }
            }
        }
        lock.lock();
        // Checked again because the end may have arrived between the timeout and the relock; that
        // result then counts.
        if (!waiter->finished)
            return {kInstallStatusNoConversation, ""};
    }
    return {waiter->result, waiter->name};
}

WebResponse PelloraLocalWebService::installQueue(const std::string& queueId)
{
    // The HTTP status is 200 even for a failed installation; the outcome is in the body. A timeout
    // gives statusCode 14, "NoReply", with an empty name.
    const auto [result, name] = waitForInstall(queueId);
    const auto [code, message] = installStatusAnswer(static_cast<InstallStatus>(result));
    return JsonAnswer({{"statusCode", code}, {"statusMessage", message}, {"queueName", name}});
}

WebResponse PelloraLocalWebService::uninstallQueue(const std::string& queueId)
{
    // statusCode 1 says that the queue was found among the managed ones, 0 that it was not; the
    // hook itself reports no result.
    if (const std::optional<ManagedQueue> queue = queues_.find(queueId)) {
        if (hooks_.pushUninstall)
            hooks_.pushUninstall(queue->queueId);
        queues_.changed();
        return JsonAnswer({{"statusCode", 1}, {"statusMessage", "success"}, {"queueName", queue->queueName}});
    }
    return JsonAnswer({{"statusCode", 0}, {"statusMessage", "No such queue"}, {"queueName", ""}});
}

void PelloraLocalWebService::installDone(const std::string& queueId, const std::string& name, unsigned result)
{
    // Waiters are collected under the map's lock and woken after it is released. The shared
    // pointers keep each one alive even if its request has given up meanwhile.
    std::vector<std::shared_ptr<Waiter>> finished;
    {
        const std::lock_guard lock(waitersMutex_);
        const auto [first, last] = waiters_.equal_range(Lower(queueId));
        for (auto it = first; it != last; ++it)
            finished.push_back(it->second);
        waiters_.erase(first, last);
    }
    // Comes before the waking, so the list has been told before a waiting client can have its
    // answer.
    queues_.changed();
    for (const auto& waiter : finished) {
        // Result and name are set under the same lock as finished, so a woken request reads them
        // complete.
        const std::lock_guard lock(waiter->mutex);
        waiter->result = result;
        waiter->name = name;
        waiter->finished = true;
        waiter->done.notify_all();
    }
}

void PelloraLocalWebService::completedInstallation(const std::string& queueId, const std::string& name, unsigned status)
{
    installDone(queueId, name, status);
}

void SetWebServiceStarted(bool started)
{
    gStarted = started;
}

void signalWebService(const char* name, const char* queueId, unsigned status)
{
    // Returns before sharedManager(), so an early signal does not build the service either.
    if (!gStarted || !queueId)
        return;
    PelloraLocalWebService::sharedManager().completedInstallation(queueId, name ? name : "", status);
}
