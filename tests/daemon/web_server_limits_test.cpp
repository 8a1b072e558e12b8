// The web server in this process, against local programs that misbehave: a failure in a
// connection's work, connections that hold slots without asking anything, installations
// that never end, and pages that name the server otherwise than its setting. The slots'
// sharing rules alone are a table of cases.
#include "pellorad/pellorad/HttpServer/ConnectionSlots.h"
#include "pellorad/pellorad/HttpServer/LocalWebService.h"
#include "pellorad/pellorad/HttpServer/LoopbackPeer.h"
#include "pellorad/pellorad/HttpServer/WebServer.h"
#include "tests/support/testutil/LoopbackConnect.h"
#include "tests/support/testutil/Polling.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 8089;
constexpr char kUuid[] = "7C1D5E2A-9B44-4F0E-A3D2-1E5F6A7B8C90";
constexpr char kGet[] = "GET /api/general/queues HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

int Connect()
{
    return testutil::ConnectLoopback(kPort);
}

void Send(int fd, const std::string& text)
{
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Everything until the server closes.
std::string ReadToEnd(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}

// One request on a connection of its own: the whole answer, "" when refused unheard.
std::string Ask(const std::string& request)
{
    const int fd = Connect();
    if (fd < 0)
        return "";
    Send(fd, request);
    std::string answer = ReadToEnd(fd);
    close(fd);
    return answer;
}

int StatusOf(const std::string& answer)
{
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

std::string BodyOf(const std::string& answer)
{
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

std::string Get(const std::string& path, const std::string& origin)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\nConnection: close\r\n\r\n";
}

std::string Post(const std::string& path, const std::string& body, const std::string& origin = "")
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A service with one managed queue, the server at 10.0.0.5, and installations that the
// test ends (or not).
struct ServiceFixture {
    std::function<void()> onList;
    std::atomic<int> installsStarted{0};
    ManagedQueueList list{
        [this] {
            if (onList)
                onList();
            return std::vector<std::pair<std::string, std::string>>{
                {"Floor_2", std::string("pelloracbe://0.0.0.0/0/") + kUuid + "/11111111-2222-3333-4444-555555555555"}};
        },
        nullptr,
    };
    PelloraLocalWebService service{PelloraLocalWebService::Hooks{
        [this](const std::string&) { ++installsStarted; },
        [](const std::string&) {},
        &list,
        [] { return std::optional<std::string>("10.0.0.5"); },
        [] { return std::vector<std::string>{"portal.corp"}; },
    }};
};

TEST(WebServerLimits, AFailureInAConnectionsWorkAnswers500AndTheServerGoesOn)
{
    struct Case {
        const char* name;
        std::function<void()> fault;
    } cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }},
        {"json type error", [] { (void)json(1).get<std::string>(); }},
        {"system error", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
        {"not an exception", [] { throw 42; }},
    };
    ServiceFixture f;
    HttpServiceHost server(f.service);
    ASSERT_TRUE(server.startService(kPort, false));
    for (const Case& c : cases) {
        f.list.changed(); // the next list is read, and fails
        f.onList = c.fault;
        // The failing request is the second of a keep-alive connection: the first is
        // answered, the second gets the 500 and the connection ends.
        const std::string options = "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const int fd = Connect();
        ASSERT_GE(fd, 0);
        Send(fd, options + "GET /api/general/queues HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string answers = ReadToEnd(fd);
        close(fd);
        EXPECT_EQ(StatusOf(answers), 200) << c.name << "\n" << answers;
        EXPECT_NE(answers.find("HTTP/1.1 500 Internal Server Error"), std::string::npos) << c.name << "\n" << answers;
        EXPECT_NE(answers.find(R"("statusCode": 500)"), std::string::npos) << c.name << "\n" << answers;

        f.onList = nullptr;
        const std::string next = Ask(kGet);
        EXPECT_EQ(StatusOf(next), 200) << c.name << "\n" << next;
        EXPECT_NE(BodyOf(next).find("Floor_2"), std::string::npos) << c.name;
    }
}

TEST(WebServerLimits, WhenEverySlotAnswersANewConnectionIsToldBusyAndClosed)
{
    ServiceFixture f;
    std::mutex mutex;
    std::condition_variable changed;
    bool listing = false, release = false;
    f.onList = [&] {
        std::unique_lock lock(mutex);
        listing = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    WebServerLimits limits;
    limits.slots = SlotLimits{1, 1, 1, 1, 0};
    HttpServiceHost server(f.service, limits);
    ASSERT_TRUE(server.startService(kPort, false));

    // A request reads the list in the only slot.
    std::string first;
    std::thread one([&] { first = Ask(kGet); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return listing; });
    }
    // Nothing to give way: the next is told at once, and closed without its request read.
    const std::string busy = Ask(kGet);
    EXPECT_EQ(StatusOf(busy), 503) << busy;
    EXPECT_NE(busy.find("\r\nConnection: close\r\n"), std::string::npos) << busy;
    EXPECT_NE(busy.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos) << busy;
    EXPECT_EQ(json::parse(BodyOf(busy), nullptr, false),
              (json{{"statusCode", 503}, {"statusMessage", "Service Unavailable"}}))
        << busy;
    {
        const std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    one.join();
    EXPECT_EQ(StatusOf(first), 200) << first;
}

// Connections that take slots and ask nothing, reopened as soon as they are closed, as a
// hostile local program would: heads sent in part, requests asked once and then idle
// (a browser's pool when not reopened), and bodies that never come (a
// head, then one byte of the body). Of another user when `uid` is given.
struct HolderKinds {
    int halfHeads = 0; // always reopened
    int idle = 0;
    int slowBodies = 0;
    std::optional<uid_t> uid;
    bool reopen = true; // the idle ones and the slow bodies too
};

class SlotHolders {
public:
    enum class Kind { HalfHead, Idle, SlowBody };

    explicit SlotHolders(const HolderKinds& kinds) : current_(static_cast<size_t>(Total(kinds)))
    {
        for (auto& fd : current_)
            fd = -1;
        std::vector<Kind> each;
        each.insert(each.end(), static_cast<size_t>(kinds.halfHeads), Kind::HalfHead);
        each.insert(each.end(), static_cast<size_t>(kinds.idle), Kind::Idle);
        each.insert(each.end(), static_cast<size_t>(kinds.slowBodies), Kind::SlowBody);
        for (size_t i = 0; i < each.size(); ++i) {
            threads_.emplace_back([this, i, kind = each[i], uid = kinds.uid,
                                   reopen = each[i] == Kind::HalfHead || kinds.reopen] {
                // This thread's credentials alone: its sockets are that user's.
                if (uid && syscall(SYS_setresuid, *uid, *uid, *uid) != 0)
                    return;
                hold(current_[i], kind, reopen);
            });
        }
        // Every one holds a connection before the test asks.
        testutil::WaitUntil([&] { return held_ >= Total(kinds); });
    }

    ~SlotHolders()
    {
        stopping_ = true;
        for (auto& fd : current_) {
            const int open = fd;
            if (open >= 0)
                ::shutdown(open, SHUT_RDWR);
        }
        for (std::thread& thread : threads_)
            thread.join();
    }

private:
    static int Total(const HolderKinds& kinds) { return kinds.halfHeads + kinds.idle + kinds.slowBodies; }

    void hold(std::atomic<int>& current, Kind kind, bool reopen)
    {
        bool counted = false;
        while (!stopping_) {
            const int fd = Connect();
            if (fd < 0)
                return;
            current = fd;
            if (!stopping_) {
                if (kind == Kind::Idle) {
                    Send(fd, "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                    std::string head;
                    char byte;
                    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &byte, 1, 0) == 1)
                        head += byte;
                } else if (kind == Kind::SlowBody) {
                    Send(fd, Post("/api/queue/remove", std::string(60000, ' ')).substr(0, 200));
                } else {
                    Send(fd, "G");
                }
                if (!counted) {
                    counted = true;
                    ++held_;
                }
                ReadToEnd(fd); // until the server closes it
            }
            current = -1;
            close(fd);
            if (!reopen)
                return;
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<int> held_{0};
    std::vector<std::atomic<int>> current_;
    std::vector<std::thread> threads_;
};

// How many of `tries` GETs, one after the other, are answered 200; asked as `uid` when given.
int AnsweredOf(int tries, std::optional<uid_t> uid = std::nullopt)
{
    int answered = 0;
    std::thread([&] {
        if (uid && syscall(SYS_setresuid, *uid, *uid, *uid) != 0)
            return;
        for (int i = 0; i < tries; ++i)
            answered += StatusOf(Ask(kGet)) == 200;
    }).join();
    return answered;
}

// The user's own connections that wait for nothing give way to the user's requests: the
// half-sent heads are reopened at once, the idle ones are a browser's pool.
TEST(WebServerLimits, ConnectionsThatAskNothingDoNotKeepRequestsOut)
{
    ServiceFixture f;
    HttpServiceHost server(f.service);
    ASSERT_TRUE(server.startService(kPort, false));
    SlotHolders holders({.halfHeads = 40, .idle = 40, .slowBodies = 0, .uid = std::nullopt, .reopen = false});
    EXPECT_EQ(AnsweredOf(40), 40);
}

// Another user's program that opens connections as fast as they are closed, each asking
// once or not at all, holds only its own share.
TEST(WebServerLimits, AnotherUsersFloodOfConnectionsKeepsNoRequestOut)
{
    ServiceFixture f;
    HttpServiceHost server(f.service);
    ASSERT_TRUE(server.startService(kPort, false));
    SlotHolders holders({.halfHeads = 40, .idle = 40, .slowBodies = 0, .uid = 65534, .reopen = true});
    EXPECT_EQ(AnsweredOf(40), 40);
}

// Bodies that never come hold their slots no more firmly than heads: a user's own request
// displaces one, and two users' worth of them leave root its kept slots.
TEST(WebServerLimits, SlowBodiesGiveWayToRequests)
{
    ServiceFixture f;
    HttpServiceHost server(f.service);
    ASSERT_TRUE(server.startService(kPort, false));
    {
        // All of that user's share held by its own slow bodies.
        SlotHolders holders({.halfHeads = 0, .idle = 0, .slowBodies = 16, .uid = 65534, .reopen = false});
        EXPECT_EQ(AnsweredOf(10, 65534), 10);
    }
    SlotHolders first({.halfHeads = 0, .idle = 0, .slowBodies = 16, .uid = 65534, .reopen = true});
    SlotHolders second({.halfHeads = 0, .idle = 0, .slowBodies = 16, .uid = 65533, .reopen = true});
    EXPECT_EQ(AnsweredOf(35), 35);
}

TEST(WebServerLimits, HangingInstallationsLeaveReadsServedAndEachAnswersNoReply)
{
    ServiceFixture f;
    // The server never ends these installations.
    f.service.setInstallWait(std::chrono::seconds(6));
    HttpServiceHost server(f.service);
    ASSERT_TRUE(server.startService(kPort, false));
    constexpr int kInstalls = 33;
    std::vector<std::string> answers(kInstalls);
    std::vector<std::thread> installs;
    // Every client is joined, also when an assertion ends the test early (each answers
    // within the install wait).
    const std::unique_ptr<std::vector<std::thread>, void (*)(std::vector<std::thread>*)> joinAll(
        &installs, [](std::vector<std::thread>* threads) {
            for (std::thread& thread : *threads)
                if (thread.joinable())
                    thread.join();
        });
    // One after the other, so that no client's connection meets the others' still sending
    // their heads (those may be refused by the per-user limit); then all 33 hang at once.
    for (int i = 0; i < kInstalls; ++i) {
        installs.emplace_back([&, i] {
            char uuid[37];
            std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
            answers[i] = Ask(Post("/api/queue/install", std::string(R"({"queueUuid":")") + uuid + "\"}"));
        });
        ASSERT_TRUE(testutil::WaitUntil([&] { return f.installsStarted == i + 1; })) << i;
    }
    for (int i = 0; i < 40; ++i) {
        const std::string answer = Ask(kGet);
        ASSERT_EQ(StatusOf(answer), 200) << answer;
    }
    for (std::thread& thread : installs)
        thread.join();
    for (const std::string& answer : answers) {
        ASSERT_EQ(StatusOf(answer), 200) << answer;
        EXPECT_EQ(json::parse(BodyOf(answer), nullptr, false),
                  (json{{"statusCode", 14}, {"statusMessage", "NoReply"}, {"queueName", ""}}))
            << answer;
    }
}

// The addresses of this machine's names, as its resolver gives them.
std::set<std::string> AddressesOf(const char* host)
{
    std::set<std::string> found;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0)
        return found;
    for (const addrinfo* at = list; at; at = at->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        if (at->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr, text, sizeof text);
        found.insert(text);
    }
    freeaddrinfo(list);
    return found;
}

TEST(WebServerLimits, APageIsTakenByItsOriginsNameNeverByItsAddresses)
{
    // The name server of this machine: its hosts file. evil.example has the server's
    // address and another, printserver.corp the server's.
    const std::string hosts = "/var/tmp/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n10.0.0.5 printserver.corp printserver evil.example\n"
                            "10.0.0.6 elsewhere.corp evil.example\n10.0.0.7 portal.corp\n";
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    ASSERT_TRUE(AddressesOf("evil.example").count("10.0.0.5")) << "the hosts file is not read";
    ServiceFixture f;
    HttpServiceHost server(f.service);
    ASSERT_TRUE(server.startService(kPort, false));
    const std::string body = std::string(R"({"queueUuid":")") + kUuid + "\"}";
    struct Case {
        const char* origin;
        int status;
    } cases[] = {
        {"http://10.0.0.5", 200},
        {"https://Portal.Corp:8443", 200},
        {"http://printserver.corp", 403},
        {"https://printserver:8443", 403},
        {"http://evil.example", 403},
        {"http://elsewhere.corp", 403},
    };
    for (const Case& c : cases) {
        const std::string list = Ask(Get("/api/general/queues", c.origin));
        EXPECT_EQ(StatusOf(list), c.status) << c.origin << "\n" << list;
        const std::string answer = Ask(Post("/api/queue/uninstall", body, c.origin));
        EXPECT_EQ(StatusOf(answer), c.status) << c.origin << "\n" << answer;
        if (c.status == 200) {
            EXPECT_NE(list.find(std::string("Access-Control-Allow-Origin: ") + c.origin + "\r\n"), std::string::npos)
                << list;
            EXPECT_EQ(json::parse(BodyOf(answer), nullptr, false)["statusMessage"], "success") << answer;
        }
    }
}

TEST(WebServerLimits, ThePeerIsTheUserOfTheConnectingSocket)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    // A thread of its own changes only its own credentials: its socket is nobody's.
    int client = -1;
    std::thread([&] {
        ASSERT_EQ(syscall(SYS_setresuid, 65534, 65534, 65534), 0);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }).join();
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(LoopbackPeerUid(accepted), 65534u);
    // A peer that has closed its end keeps only a kernel remnant of its socket, which
    // names no user (the kernel reports uid 0): it is nobody's, never root's.
    close(client);
    char byte = 0;
    ASSERT_EQ(read(accepted, &byte, 1), 0);
    EXPECT_EQ(LoopbackPeerUid(accepted), std::nullopt);
    close(accepted);
    close(listener);
}

TEST(ConnectionSlots, SharesTheSlotsAndDisplacesOnlyWhoWaitsForNothing)
{
    const auto t0 = Clock::time_point{};
    const auto at = [&](int second) { return t0 + std::chrono::seconds(second); };
    // Limits: 3 connections, 2 per peer, 2 installs, 1 install per peer, none kept.
    ConnectionSlots slots(SlotLimits{3, 2, 2, 1, 0});
    const auto a1 = slots.admit(1000, 11, at(0));
    const auto a2 = slots.admit(1000, 12, at(1));
    ASSERT_TRUE(a1.id && a2.id);
    // Peer 1000 holds its two: its third displaces its oldest in its head.
    const auto a3 = slots.admit(1000, 13, at(2));
    EXPECT_TRUE(a3.id);
    EXPECT_EQ(a3.displaced, 11);
    // Its answered connection goes idle: the next of that peer displaces that one first.
    ASSERT_TRUE(slots.setPhase(*a3.id, SlotPhase::Idle, at(3)));
    const auto a4 = slots.admit(1000, 14, at(4));
    EXPECT_EQ(a4.displaced, 13);
    // Another peer still finds a slot; then all three are taken.
    ASSERT_TRUE(slots.setPhase(*a2.id, SlotPhase::Busy, at(5)));
    ASSERT_TRUE(slots.setPhase(*a4.id, SlotPhase::Busy, at(5)));
    const auto b1 = slots.admit(2000, 21, at(6));
    ASSERT_TRUE(b1.id);
    EXPECT_FALSE(b1.displaced);
    EXPECT_EQ(slots.connections(), 3);
    // Full: a new peer displaces the one in its head, unless a whole request waits on it
    // for its thread; with all answering it is refused.
    const auto refused = slots.admit(3000, 30, at(7), [](int handle) { return handle == 21; });
    EXPECT_FALSE(refused.id);
    const auto c1 = slots.admit(3000, 31, at(7), [](int) { return false; });
    EXPECT_EQ(c1.displaced, 21);
    ASSERT_TRUE(slots.setPhase(*c1.id, SlotPhase::Busy, at(8)));
    const auto c2 = slots.admit(3000, 32, at(9));
    EXPECT_FALSE(c2.id);
    EXPECT_FALSE(c2.displaced);
    // An installation leaves its connection slot: room for another.
    ASSERT_TRUE(slots.setPhase(*c1.id, SlotPhase::Install, at(10)));
    EXPECT_EQ(slots.connections(), 2);
    EXPECT_EQ(slots.installs(), 1);
    const auto c3 = slots.admit(3000, 33, at(11));
    ASSERT_TRUE(c3.id);
    // One installation per peer here; two in all.
    EXPECT_FALSE(slots.setPhase(*c3.id, SlotPhase::Install, at(12)));
    ASSERT_TRUE(slots.setPhase(*a2.id, SlotPhase::Install, at(12)));
    EXPECT_FALSE(slots.setPhase(*a4.id, SlotPhase::Install, at(13)));
    EXPECT_EQ(slots.installs(), 2);
    // A connection displaced meanwhile waits for no installation.
    const auto d1 = slots.admit(4000, 41, at(14));
    const auto d2 = slots.admit(4000, 42, at(14));
    const auto d3 = slots.admit(4000, 43, at(15));
    ASSERT_TRUE(d1.id && d2.id && d3.id);
    ASSERT_EQ(d3.displaced, 41);
    EXPECT_FALSE(slots.setPhase(*d1.id, SlotPhase::Install, at(16)));
    EXPECT_EQ(slots.installs(), 2);
    slots.release(*d2.id);
    slots.release(*d3.id);
    slots.release(*c1.id);
    slots.release(*a2.id);
    slots.release(*a4.id);
    slots.release(*c3.id);
    EXPECT_EQ(slots.connections(), 0);
    EXPECT_EQ(slots.installs(), 0);
}

TEST(ConnectionSlots, OtherUsersNeverTakeTheSlotsKeptForRootAndTheSeat)
{
    const auto t0 = Clock::time_point{};
    const auto at = [&](int second) { return t0 + std::chrono::seconds(second); };
    // Limits: 4 connections, 4 per peer, 1 install, 1 per peer, 2 kept.
    ConnectionSlots slots(SlotLimits{4, 4, 1, 1, 2});
    const auto a1 = slots.admit(1000, 11, at(0));
    const auto a2 = slots.admit(1000, 12, at(1));
    ASSERT_TRUE(a1.id && a2.id);
    // Other users hold their two: a third of theirs takes the place of one of theirs.
    const auto a3 = slots.admit(2000, 21, at(2));
    ASSERT_TRUE(a3.id);
    EXPECT_EQ(a3.displaced, 11);
    // Root and the seat's user take the kept ones without displacing anyone.
    const auto root = slots.admit(0, 1, at(3), nullptr, true);
    const auto seat = slots.admit(1001, 2, at(4), nullptr, true);
    ASSERT_TRUE(root.id && seat.id);
    EXPECT_FALSE(root.displaced);
    EXPECT_FALSE(seat.displaced);
    EXPECT_EQ(slots.connections(), 4);
    // Root's connection idles longest, yet another user displaces only another user's.
    ASSERT_TRUE(slots.setPhase(*root.id, SlotPhase::Idle, at(5)));
    const auto a4 = slots.admit(3000, 31, at(6));
    ASSERT_TRUE(a4.id);
    EXPECT_EQ(a4.displaced, 12);
    // With the others all answering, another user is refused; root is not.
    ASSERT_TRUE(slots.setPhase(*a3.id, SlotPhase::Busy, at(7)));
    ASSERT_TRUE(slots.setPhase(*a4.id, SlotPhase::Busy, at(7)));
    EXPECT_FALSE(slots.admit(4000, 41, at(8)).id);
    const auto root2 = slots.admit(0, 3, at(9), nullptr, true);
    ASSERT_TRUE(root2.id);
    EXPECT_EQ(root2.displaced, 1);
}

} // namespace
