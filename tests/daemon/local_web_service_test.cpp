// The web service's routing, without sockets: paths, methods, bodies, headers, the
// install waiters and the queue list, against queues and installations the test plays.
#include "pellorad/pellorad/HttpServer/LocalWebService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

// Both ids are in upper case and contain letters; the uninstall test needs that to send one in
// lower case and still expect this spelling in the hook.
constexpr char kUuidA[] = "7C1D5E2A-9B44-4F0E-A3D2-1E5F6A7B8C90";
constexpr char kUuidB[] = "0F3E2D1C-5B6A-4789-8C7D-6E5F4A3B2C1D";
// Has the same 36-character UUID form as a queue id, so code that took any UUID-shaped part of a
// device URI, rather than the one in the right place, would be caught.
constexpr char kDriver[] = "11111111-2222-3333-4444-555555555555";

// The hooks capture this and read the members when called, so a test may change queues, now or
// pageHosts after construction and the next call sees it. The list is declared before the service,
// which keeps a pointer to it, so it is built first and destroyed last.
struct Fixture {
    // Floor_2 and Lab have our scheme. Ipp carries a well-formed UUID under another scheme, so it
    // shows that a UUID alone does not make a queue ours.
    std::vector<std::pair<std::string, std::string>> queues{
        {"Floor_2", std::string("pelloracbe://0.0.0.0/0/") + kUuidA + "/" + kDriver},
        {"Plain", "socket://192.0.2.1:9100"},
        {"Ipp", std::string("ipp://printer.example/") + kUuidB},
        {"Lab", std::string("pelloracbe://server/5000/") + kUuidB + "/" + kDriver},
    };
    // Atomic because HeldListRead makes the list read on another thread while the test checks the
    // count.
    std::atomic<int> listReads{0};
    // Installs start on the requests' own threads.
    std::mutex mutex;
    // The lock covers the writes to installs. Tests read both vectors only after the requests that
    // fill them have answered.
    std::vector<std::string> installs, uninstalls;
    // The list's clock. It stands still until a test moves it, so ages are exact and no test has
    // to sleep.
    std::chrono::steady_clock::time_point now{};
    std::function<void(const std::string&)> onInstall;
    // Runs inside each read of the queues, on the reading thread; blocking in it keeps that read
    // under way.
    std::function<void()> onListRead;
    // The "webServiceOrigins" setting.
    std::vector<std::string> pageHosts;

    ManagedQueueList list{
        [this] {
            // Counted before the hook runs, so a read that is still held already shows in the
            // count.
            ++listReads;
            if (onListRead)
                onListRead();
            // Copied after the hook has returned, so a held read returns the queues as they stand
            // when it is let go.
            return queues;
        },
        [this] { return now; },
    };
    // The order of the hooks matters: install and uninstall have the same signature, so swapping
    // them would still compile.
    PelloraLocalWebService service{PelloraLocalWebService::Hooks{
        [this](const std::string& queueId) {
            {
                const std::lock_guard lock(mutex);
                installs.push_back(queueId);
            }
            // Called after the lock is dropped, so a hook that takes long does not hold up another
            // install's entry.
            if (onInstall)
                onInstall(queueId);
        },
        [this](const std::string& queueId) { uninstalls.push_back(queueId); },
        &list,
        [] { return std::optional<std::string>("print.example.com"); },
        [this] { return pageHosts; },
    }};
};

// Takes the method first while WebRequest starts with the path; both are strings, so a mix-up
// would compile. With no headers given there is neither a Host nor an Origin, and the request is
// served.
WebRequest Request(std::string method, std::string path, std::string body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {})
{
    return WebRequest{std::move(path), std::move(method), std::move(body), std::move(headers)};
}

// Finds the first header with exactly this spelling. An absent header gives nullopt, which equals
// no expected text, so a comparison fails rather than passing on an empty value.
std::optional<std::string> Header(const WebResponse& response, const std::string& name)
{
    for (const auto& [key, value] : response.headers)
        if (key == name)
            return value;
    return std::nullopt;
}

// A query (a script's cache-buster) and a trailing slash leave the route as it is; every
// answer says what it carries, and an error is a JSON object with its status and message.
TEST(LocalWebService, RoutesByMethodAndPath)
{
    // Well formed but not in the list: it passes the id check and reaches the search, so the
    // answer is 200 and not 400.
    const std::string unknownQueue = R"({"queueUuid": "00000000-0000-0000-0000-000000000000"})";
    // The query is cut at the first "?", so "/?/api/general/queues" is the path "/". After that
    // one trailing slash is dropped, which is why "queues/" is found and "queues//" is not. Letter
    // case matters in neither method nor path.
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        int status;
        const char* answer; // the error's message, "" for no body, "*" for the API's JSON
    } cases[] = {
        {"GET", "/api/general/queues", "", 200, "*"},
        {"GET", "/API/GENERAL/QUEUES", "", 200, "*"},
        {"get", "/api/general/queues", "", 200, "*"},
        {"GET", "/api/general/queues?x=1", "", 200, "*"},
        {"GET", "/api/general/queues?_=1734490000", "", 200, "*"},
        {"GET", "/api/general/queues/", "", 200, "*"},
        {"GET", "/api/general/queues/?_=1", "", 200, "*"},
        {"GET", "/api/general/queues//", "", 404, "Unknown method"},
        {"GET", "/api/general/queues/x", "", 404, "Unknown method"},
        {"GET", "/api/general/queuesx", "", 404, "Unknown method"},
        {"GET", "/?/api/general/queues", "", 404, "Unknown method"},
        {"GET", "/", "", 404, "Unknown method"},
        {"POST", "/api/general/queues", "", 404, "Unknown method"},
        {"POST", "/api/queue/install", "", 400, "Missing QueueUuid"},
        {"POST", "/api/queue/install/?_=1", "", 400, "Missing QueueUuid"},
        {"POST", "/api/queue/install", "[1]", 400, "Missing QueueUuid"},
        {"POST", "/api/queue/install", "{\"queueUuid\": 42}", 400, "Missing QueueUuid"},
        {"POST", "/api/queue/install", "{\"queueUuid\": \"../x\"}", 400, "Missing QueueUuid"},
        {"POST", "/api/queue/install", "{\"queueUuid\": ", 400, "Missing QueueUuid"},
        {"POST", "/api/queue/uninstall", "{\"other\": \"x\"}", 400, "Missing QueueUuid"},
        {"POST", "/api/queue/uninstall/?_=1", unknownQueue, 200, "*"},
        {"OPTIONS", "/anything", "", 200, ""},
        // HEAD: the GET's answer, whose body the server leaves out.
        {"HEAD", "/api/general/queues?_=1", "", 200, "*"},
        {"HEAD", "/nothing", "", 404, "Unknown method"},
        {"PUT", "/api/general/queues", "", 404, "Unknown method"},
    };
    for (const Case& c : cases) {
        // A new fixture for each case, so no remembered list or recorded install carries over.
        Fixture f;
        const WebResponse response = f.service.getResponseForPath(Request(c.method, c.path, c.body));
        EXPECT_EQ(response.statusCode, c.status) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(Header(response, "Content-Type"), "application/json; charset=utf-8") << c.method << " " << c.path;
        const std::string answer = c.answer;
        // An empty answer means the body is absent, not an empty string. For "*" a missing body
        // becomes "", which is not valid JSON, so it fails too. The parse of an error body does
        // not throw: bad JSON gives a discarded value that equals nothing.
        if (answer.empty())
            EXPECT_FALSE(response.body) << c.method << " " << c.path;
        else if (answer == "*")
            EXPECT_TRUE(json::accept(response.body.value_or(""))) << c.path;
        else
            EXPECT_EQ(json::parse(response.body.value_or(""), nullptr, false),
                      (json{{"statusCode", c.status}, {"statusMessage", answer}}))
                << c.method << " " << c.path << " " << c.body;
        // The install cases all lack a usable id, so none may get as far as the hook.
        EXPECT_TRUE(f.installs.empty());
    }
    // An install with a query or a trailing slash waits in an install's own slot.
    EXPECT_TRUE(PelloraLocalWebService::waitsForInstallation("POST", "/api/queue/install/?_=1"));
    // Uninstall counts as well, and the path is matched without regard to case, as in the routing.
    EXPECT_TRUE(PelloraLocalWebService::waitsForInstallation("POST", "/API/queue/uninstall?x"));
    // The method is part of the match, and so is the whole path: a longer name with the same
    // beginning does not count.
    EXPECT_FALSE(PelloraLocalWebService::waitsForInstallation("GET", "/api/queue/install"));
    EXPECT_FALSE(PelloraLocalWebService::waitsForInstallation("POST", "/api/queue/installx"));
}

TEST(LocalWebService, HeadersOfEachKindOfAnswer)
{
    Fixture f;
    // With no Origin in the request the answer allows "*"; the origin tests below cover requests
    // that name one.
    const WebResponse options = f.service.getResponseForPath(Request("OPTIONS", "/x"));
    EXPECT_EQ(Header(options, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(Header(options, "Access-Control-Allow-Methods"), "POST, GET, OPTIONS, HEAD");
    EXPECT_EQ(Header(options, "Access-Control-Allow-Headers"), "X-Requested-With, Content-Type");
    EXPECT_EQ(Header(options, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(Header(options, "Allow"), "GET, HEAD, POST, OPTIONS");

    const WebResponse notFound = f.service.getResponseForPath(Request("GET", "/nothing"));
    EXPECT_EQ(Header(notFound, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(Header(notFound, "Content-Type"), "application/json; charset=utf-8");

    const WebResponse list = f.service.getResponseForPath(Request("GET", "/api/general/queues"));
    // The fixture's clock stands still, so both answers come from the same list and can be
    // compared whole.
    const WebResponse head = f.service.getResponseForPath(Request("HEAD", "/api/general/queues"));
    EXPECT_EQ(head.statusCode, 200);
    EXPECT_EQ(head.headers, list.headers);
    EXPECT_EQ(head.body, list.body); // for its length; the server sends no body

    // A host of another site is refused before anything else, in JSON too.
    const WebResponse refused =
        f.service.getResponseForPath(Request("GET", "/api/general/queues", "", {{"Host", "evil.example"}}));
    EXPECT_EQ(refused.statusCode, 403);
    EXPECT_EQ(Header(refused, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(json::parse(refused.body.value_or(""), nullptr, false)["statusCode"], 403);
}

TEST(LocalWebService, ListsOnlyTheQueuesOfOurBackendWithTheirIds)
{
    Fixture f;
    const WebResponse response = f.service.getResponseForPath(Request("GET", "/api/general/queues"));
    ASSERT_EQ(response.statusCode, 200);
    // The comparison is of whole JSON values: the order of the queues is kept and an entry has no
    // further keys. Plain and Ipp are left out.
    EXPECT_EQ(json::parse(*response.body),
              json::parse(std::string(R"([{"queueName":"Floor_2","queueUuid":")") + kUuidA +
                          R"("},{"queueName":"Lab","queueUuid":")" + kUuidB + R"("}])"));
    EXPECT_EQ(Header(response, "Content-Type"), "application/json; charset=utf-8");
}

TEST(LocalWebService, TheListIsServedFromMemoryForASecondAndReadAgainAfterAChange)
{
    Fixture f;
    f.list.queues();
    f.list.queues();
    EXPECT_EQ(f.listReads, 1);
    // 999 ms is still young. The next millisecond makes the age exactly one second, which already
    // counts as old.
    f.now += std::chrono::milliseconds(999);
    f.list.queues();
    EXPECT_EQ(f.listReads, 1);
    f.now += std::chrono::milliseconds(1);
    f.list.queues();
    EXPECT_EQ(f.listReads, 2);
    // The clock has not moved since the last read, so only changed() can cause the third one.
    f.list.changed();
    f.list.queues();
    EXPECT_EQ(f.listReads, 3);
}

// The answer a thread keeps between requests is the list's as the service would read it:
// the same for a second, read again when old or changed, and of its own service.
TEST(LocalWebService, TheListsAnswerFollowsItsAgeAndItsChanges)
{
    // Calls GET directly, past the Host and Origin checks of getResponseForPath. A missing body is
    // parsed as "null", which has no elements and gives an empty list of names.
    const auto names = [](PelloraLocalWebService& service) {
        const WebResponse answer = service.GET(Request("GET", "/api/general/queues"));
        std::vector<std::string> found;
        for (const json& queue : json::parse(answer.body.value_or("null")))
            found.push_back(queue["queueName"]);
        return found;
    };
    using Names = std::vector<std::string>;
    Fixture f;
    EXPECT_EQ(names(f.service), (Names{"Floor_2", "Lab"}));
    // Removed without telling the list, so the old answer must stay until its second is over.
    f.queues.pop_back();
    f.now += std::chrono::milliseconds(999);
    EXPECT_EQ(names(f.service), (Names{"Floor_2", "Lab"}));
    f.now += std::chrono::milliseconds(1);
    EXPECT_EQ(names(f.service), (Names{"Floor_2"}));
    // Added at age zero; without the changed() that follows, the next answer would still lack
    // Lab_2.
    f.queues.push_back({"Lab_2", std::string("pelloracbe://server/5000/") + kUuidB + "/" + kDriver});
    f.list.changed();
    EXPECT_EQ(names(f.service), (Names{"Floor_2", "Lab_2"}));

    // Both services are asked on this one thread. An answer kept per thread without its service
    // would give the names of one to the other.
    Fixture other;
    other.queues.erase(other.queues.begin());
    EXPECT_EQ(names(other.service), (Names{"Lab"}));
    EXPECT_EQ(names(f.service), (Names{"Floor_2", "Lab_2"}));
    // One read at the start, one after a second and one after changed(). The last request for f is
    // answered without a read, although another service was asked in between.
    EXPECT_EQ(f.listReads, 3);
}

// A request that finds the list old, held inside its read of the queues until finish().
// A request that finds the list old, held inside its read of the queues until finish().
struct HeldListRead {
    // Returns once the other thread is inside its read. The list must be old by then, or no read
    // starts and the wait here never ends. The hook stays in the fixture and points to this
    // object, so no list read may follow this object's end.
    explicit HeldListRead(Fixture& f)
    {
        f.onListRead = [this] {
            // Holds only the first read. Later ones, made by the test's own thread, must pass, or
            // the test would wait for a release that only it can give.
            if (first.exchange(false)) {
                reading.set_value();
                finished.wait();
            }
        };
        rereader = std::async(std::launch::async, [&f] { return f.list.queues(); });
        reading.get_future().wait();
    }
    // Lets the read go before the members are destroyed. The future from std::async waits for its
    // thread in its destructor, so a test that ended early would otherwise hang.
    ~HeldListRead() { finish(); }
    void finish()
    {
        // The test and the destructor may both call finish(), and a second set_value on one
        // promise would throw.
        if (!released.exchange(true))
            release.set_value();
    }

    std::promise<void> reading;
    std::promise<void> release;
    // Made from release, which therefore has to be declared above it.
    std::shared_future<void> finished = release.get_future().share();
    std::atomic<bool> first{true};
    std::atomic<bool> released{false};
    // Declared last so that it is destroyed first: its destructor waits for the thread, which uses
    // the promises and flags above.
    std::future<std::vector<ManagedQueue>> rereader;
};

TEST(LocalWebService, WhileOneRequestReadsAnOldListAgainTheOthersAreNotHeld)
{
    Fixture f;
    f.list.queues();
    // Exactly the age at which the list counts as old, which HeldListRead needs.
    f.now += std::chrono::seconds(1);
    f.queues.pop_back();
    HeldListRead held(f);
    // The old list, at once, without a read of its own.
    EXPECT_EQ(f.list.queues().size(), 2u);
    // The first read and the held one. A third would mean that this request had read the queues
    // itself.
    EXPECT_EQ(f.listReads, 2);
    held.finish();
    // get() waits until the read has ended, so the next call finds the new list with one queue in
    // place of the old one with two.
    EXPECT_EQ(held.rereader.get().size(), 1u);
    EXPECT_EQ(f.list.queues().size(), 1u);
    EXPECT_EQ(f.listReads, 2);
}

TEST(LocalWebService, AChangeDuringAReadOfAnOldListIsNotUndoneByIt)
{
    Fixture f;
    f.list.queues();
    f.now += std::chrono::seconds(1);
    HeldListRead held(f);
    // A queue goes while the old read is under way: the next request reads again.
    f.queues.pop_back();
    // From here the old list may no longer be handed out, even though a read is under way; the
    // next request makes the third read instead of being given the two old queues.
    f.list.changed();
    EXPECT_EQ(f.list.queues().size(), 1u);
    EXPECT_EQ(f.listReads, 3);
    held.finish();
    // Waits for the held read to end; the check after it then runs when that read has had its
    // chance to store a result.
    held.rereader.get();
    // The slower read, made before the change, does not replace the list read after it.
    EXPECT_EQ(f.list.queues().size(), 1u);
    EXPECT_EQ(f.listReads, 3);
}

TEST(LocalWebService, AListThatCannotBeWrittenAsJsonAnswers500)
{
    Fixture f;
    // The byte 0xFF cannot occur in UTF-8, and nlohmann::json throws when it writes such a string.
    // The service has to turn that into an answer.
    f.queues = {{"Bad\xff", std::string("pelloracbe://0.0.0.0/0/") + kUuidA + "/" + kDriver}};
    const WebResponse response = f.service.getResponseForPath(Request("GET", "/api/general/queues"));
    EXPECT_EQ(response.statusCode, 500);
    const json error = json::parse(response.body.value_or(""), nullptr, false);
    EXPECT_EQ(error.value("statusCode", 0), 500) << response.body.value_or("");
    // rfind with position 0 tests the beginning only; what follows is the error's own text and is
    // not pinned down.
    EXPECT_EQ(error.value("statusMessage", "").rfind("Got an error: ", 0), 0u) << response.body.value_or("");
}

TEST(LocalWebService, InstallAnswersTheStatusOfTheInstallation)
{
    // The status given to installDone, then the code and message in the body. The HTTP status is
    // 200 even for a failed install: status 5 gives 200 with code 13. Statuses 1 and 4 share an
    // answer, as do 2 and 7.
    struct Case {
        unsigned status;
        int code;
        const char* message;
    } cases[] = {
        {0, 1, "Success"}, {1, 11, "NoValidDriverForOs"}, {2, 2, "Failure"}, {3, 16, "ObsoleteClientVersion"},
        {4, 11, "NoValidDriverForOs"}, {5, 13, "NoSuchQueueOnServer"}, {6, 14, "NoReply"}, {7, 2, "Failure"},
    };
    for (const Case& c : cases) {
        Fixture f;
        // The result arrives from inside the install hook, on the request's own thread and before
        // the request waits. The waiter must therefore be registered before the hook is called,
        // and no lock that installDone needs may be held during the call.
        f.onInstall = [&](const std::string& queueId) { f.service.installDone(queueId, "Floor_2", c.status); };
        // "QueueUuid" serves when "queueUuid" is absent.
        const WebResponse response = f.service.getResponseForPath(
            Request("POST", "/api/queue/install", std::string(R"({"QueueUuid": ")") + kUuidA + "\"}"));
        ASSERT_EQ(response.statusCode, 200) << c.status;
        EXPECT_EQ(json::parse(*response.body), (json{{"statusCode", c.code}, {"statusMessage", c.message},
                                                     {"queueName", "Floor_2"}}))
            << c.status;
        EXPECT_EQ(f.installs, std::vector<std::string>{kUuidA});
    }
}

TEST(LocalWebService, TwoInstallsOfOneQueueAreBothAnsweredAndNoWaiterStays)
{
    Fixture f;
    // Set when the second hook call begins. A waiter is registered before its hook, so both
    // requests can be answered from then on. If the service merged the two installs into one hook
    // call, the test would wait here for ever.
    std::promise<void> bothWaiting;
    std::atomic<int> started{0};
    f.onInstall = [&](const std::string&) {
        if (++started == 2)
            bothWaiting.set_value();
    };
    const std::string body = std::string(R"({"queueUuid": ")") + kUuidA + "\"}";
    auto first = std::async(std::launch::async,
                            [&] { return f.service.getResponseForPath(Request("POST", "/api/queue/install", body)); });
    auto second = std::async(std::launch::async,
                             [&] { return f.service.getResponseForPath(Request("POST", "/api/queue/install", body)); });
    bothWaiting.get_future().wait();
    // One result for the queue id has to wake both waiters.
    f.service.installDone(kUuidA, "Floor_2", 0);
    for (auto* answer : {&first, &second}) {
        const WebResponse response = answer->get();
        EXPECT_EQ(json::parse(*response.body)["statusMessage"], "Success");
    }
    // A late result for that queue id finds nobody waiting and is dropped.
    f.service.installDone(kUuidA, "Floor_2", 5);
}

TEST(LocalWebService, AnInstallWithoutAnEndAnswersNoReplyAfterItsWait)
{
    Fixture f;
    // No time to wait at all, and the hook reports nothing, so the request runs out of time at
    // once. The answer has the code and message of status 6, with no queue name because no result
    // brought one.
    f.service.setInstallWait(std::chrono::milliseconds(0));
    const WebResponse response = f.service.getResponseForPath(
        Request("POST", "/api/queue/install", std::string(R"({"queueUuid": ")") + kUuidA + "\"}"));
    ASSERT_EQ(response.statusCode, 200);
    EXPECT_EQ(json::parse(*response.body), (json{{"statusCode", 14}, {"statusMessage", "NoReply"}, {"queueName", ""}}));
    EXPECT_EQ(f.installs, std::vector<std::string>{kUuidA});
    // The late end finds nobody waiting.
    f.service.installDone(kUuidA, "Floor_2", 0);
}

TEST(LocalWebService, UninstallRemovesOnlyAQueueOfOurs)
{
    Fixture f;
    // Sent in lower case: the search ignores case, and the hook gets the id as the device URI
    // spells it.
    std::string lowered = kUuidB;
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const WebResponse removed =
        f.service.getResponseForPath(Request("POST", "/api/queue/uninstall", R"({"queueUuid": ")" + lowered + "\"}"));
    // Uninstall is answered without an installDone. Its text is "success" in lower case, while an
    // install says "Success".
    EXPECT_EQ(json::parse(*removed.body), (json{{"statusCode", 1}, {"statusMessage", "success"}, {"queueName", "Lab"}}));
    EXPECT_EQ(f.uninstalls, std::vector<std::string>{kUuidB});

    // An unknown id is no HTTP error: the answer is 200 with code 0, and the hook is not called
    // again.
    const WebResponse unknown = f.service.getResponseForPath(
        Request("POST", "/api/queue/uninstall", R"({"queueUuid": "00000000-0000-0000-0000-000000000000"})"));
    EXPECT_EQ(unknown.statusCode, 200);
    EXPECT_EQ(json::parse(*unknown.body),
              (json{{"statusCode", 0}, {"statusMessage", "No such queue"}, {"queueName", ""}}));
    EXPECT_EQ(f.uninstalls.size(), 1u);
}

TEST(LocalWebService, OnlyLoopbackHostsAreServed)
{
    struct Case {
        const char* host;
        int status;
    } cases[] = {
        {"localhost", 200}, {"LOCALHOST:8089", 200}, {"127.0.0.1:8089", 200}, {"[::1]:8090", 200}, {"[::1]", 200},
        {"evil.example", 403}, {"evil.example:8089", 403}, {"127.0.0.2", 403}, {"localhost.evil.example", 403},
    };
    for (const Case& c : cases) {
        Fixture f;
        const WebResponse response =
            f.service.getResponseForPath(Request("GET", "/api/general/queues", "", {{"Host", c.host}}));
        EXPECT_EQ(response.statusCode, c.status) << c.host;
    }
}

// Origins are compared with the server's name, the listed names and the loopback names
// as text: "printserver.corp" and 192.0.2.10, names and addresses of the server's host,
// are other origins (no name is resolved).
TEST(LocalWebService, APageIsServedOnlyFromTheServerAListedOrALoopbackOrigin)
{
    // Scheme and port do not count, and the host must match as a whole, not only at its beginning.
    struct Case {
        const char* origin;
        bool taken;
    } cases[] = {
        {"http://print.example.com", true},
        {"https://print.example.com:8443", true},
        {"http://PRINT.Example.COM", true},
        {"http://localhost:3000", true},
        {"http://127.0.0.1", true},
        {"http://[::1]:8080", true},
        {"https://[::1]", true},
        {"https://Portal.Example.org:8443", true},
        {"http://[2001:db8::20]", true},
        {"http://evil.example", false},
        {"http://print.example.com.evil.example", false},
        {"http://portal.example.org.evil.example", false},
        {"http://127.0.0.2", false},
        {"null", false},
        {"file://", false},
        {"http://", false},
        {"http://printserver.corp", false},
        {"https://PRINTSERVER:8443", false},
        {"http://192.0.2.10:8080", false},
        {"http://[2001:db8::10]", false},
    };
    for (const Case& c : cases) {
        for (const char* method : {"GET", "POST"}) {
            Fixture f;
            f.pageHosts = {"portal.example.org", "[2001:DB8::20]", ""};
            // Ends each install at once; a served POST would otherwise sit through its wait.
            f.onInstall = [&](const std::string& queueId) { f.service.installDone(queueId, "Floor_2", 0); };
            const bool post = std::string(method) == "POST";
            const WebResponse response = f.service.getResponseForPath(
                Request(method, post ? "/api/queue/install" : "/api/general/queues",
                        post ? std::string(R"({"queueUuid": ")") + kUuidA + "\"}" : "",
                        {{"Origin", c.origin}, {"Host", "localhost:8089"}}));
            // The Host is a loopback name in every case, so the Origin alone decides.
            EXPECT_EQ(response.statusCode, c.taken ? 200 : 403) << method << " " << c.origin;
            // A refused POST must not have started an install, so the check has to come before the
            // hook.
            EXPECT_EQ(f.installs.size(), c.taken && post ? 1u : 0u) << c.origin;
            if (!c.taken) {
                EXPECT_EQ(json::parse(response.body.value_or(""), nullptr, false),
                          (json{{"statusCode", 403}, {"statusMessage", "Origin not allowed"}}))
                    << method << " " << c.origin;
            }
            // A served page is named, so no other page may read its answer; a refused page
            // can read the refusal.
            EXPECT_EQ(Header(response, "Access-Control-Allow-Origin"), c.taken ? c.origin : "*")
                << method << " " << c.origin;
            // Needed on refusals as well: the answer depends on the Origin, and a cache must not
            // hand one page's answer to another.
            EXPECT_EQ(Header(response, "Vary"), "Origin") << method << " " << c.origin;
        }
    }
}

TEST(LocalWebService, AnyPageMayAskWhatItMaySend)
{
    // Browsers send OPTIONS ahead of some requests from another site. It starts nothing, so a
    // foreign page gets 200 here and is refused when it sends the request itself.
    for (const char* origin : {"http://evil.example", "http://print.example.com"}) {
        Fixture f;
        const WebResponse response =
            f.service.getResponseForPath(Request("OPTIONS", "/api/queue/install", "", {{"Origin", origin}}));
        EXPECT_EQ(response.statusCode, 200) << origin;
        EXPECT_EQ(Header(response, "Access-Control-Allow-Origin"),
                  std::string(origin) == "http://evil.example" ? "*" : origin);
    }
}

TEST(LocalWebService, DeepJsonIsRefusedBeforeItIsParsed)
{
    Fixture f;
    // The brackets balance, so this is valid JSON and only its depth can be the reason for the
    // refusal.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    // The valid id stands before the deep part: a reader that stopped once it had the id would
    // start an install, which the check at the end rules out.
    const std::string deepObject = R"({"queueUuid": ")" + std::string(kUuidA) + R"(", "x": )" + deep + "}";
    for (const std::string& body : {deep, deepObject}) {
        const WebResponse response = f.service.getResponseForPath(Request("POST", "/api/queue/install", body));
        EXPECT_EQ(response.statusCode, 400);
        EXPECT_EQ(json::parse(response.body.value_or(""), nullptr, false),
                  (json{{"statusCode", 400}, {"statusMessage", "Missing QueueUuid"}}));
    }
    EXPECT_TRUE(f.installs.empty());
}

TEST(LocalWebService, TheQueueIdIsTheUuidInTheQueueIdsPlaceOfOurDeviceURI)
{
    // The id is the second part of the path after the host, as in "host/0/<id>/<driver>"; the
    // driver may be empty. The right length is not enough: 36 percent signs are refused.
    struct Case {
        std::string deviceUri;
        std::optional<std::string> queueId;
    } cases[] = {
        {std::string("pelloracbe://0.0.0.0/0/") + kUuidA + "/" + kDriver, kUuidA},
        {std::string("pelloracbe://server/5000/") + kUuidB + "/", kUuidB},
        {std::string("ipp://host/") + kUuidA, std::nullopt},
        {"pelloracbe://0.0.0.0/0/short/x", std::nullopt},
        {"pelloracbe://0.0.0.0/0/" + std::string(36, '%') + "/x", std::nullopt},
        // Only the queue id's place counts, not another part of the UUID's length.
        {std::string("pelloracbe://0.0.0.0/0/short/") + kDriver, std::nullopt},
        {std::string("pelloracbe://") + kUuidA + "/0/short/x", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ManagedQueueIdOf(c.deviceUri), c.queueId) << c.deviceUri;
}

} // namespace
