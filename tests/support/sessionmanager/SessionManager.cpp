// A minimal X session manager for the desktop tests. It listens for XSMP clients,
// registers each and gives it the first save XSMP asks for, and on SIGUSR1 ends the
// session as a desktop's manager does at log-out: a shutdown save for every client,
// then "Die" once each has saved. It prints "SESSION_MANAGER=<address>" once it listens,
// then "registered", "saved", "logout", "die" and "closed" as they happen. SIGTERM ends it.
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>
#include <poll.h>
#include <unistd.h>

namespace {

// The handler writes to the second end and the main loop polls the first, so a signal that arrives
// just before poll() still wakes it.
int wakeUp[2] = {-1, -1};
volatile sig_atomic_t logoutRequested = 0;
volatile sig_atomic_t ending = 0;

std::vector<SmsConn> clients;
// Clients whose shutdown save is outstanding: filled by Logout(), and reduced as each reports done
// or closes.
std::set<SmsConn> stillSaving;
bool shuttingDown = false;
int clientNumber = 0;

void Say(const char* text)
{
    // Output to a pipe is held back in a buffer, so without the flush a waiting test would not see
    // the line in time.
    std::printf("%s\n", text);
    std::fflush(stdout);
}

void OnSignal(int signalNumber)
{
    // Only sets a flag and writes a byte, both allowed in a signal handler; the session work is
    // left to the main loop, because the X libraries must not be entered from here.
    if (signalNumber == SIGUSR1) {
        logoutRequested = 1;
    } else {
        ending = 1;
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wakeUp[1], &byte, 1);
}

Status RegisterClient(SmsConn connection, SmPointer, char* previousId)
{
    char* id = SmsGenerateClientID(connection);
    // Used when the library cannot generate an id, for example "1pellora-test-1" for the first
    // client. The counter goes up on every registration, so fallback ids do not repeat within a
    // run.
    std::string fallback = "1pellora-test-" + std::to_string(++clientNumber);
    SmsRegisterClientReply(connection, id != nullptr ? id : fallback.data());
    std::free(id);
    // Must be worked out before previousId is freed. A client that brings an id is resuming an
    // earlier session and gets no first save.
    const bool isNew = previousId == nullptr;
    std::free(previousId);
    Say("registered");
    if (isNew) {
        SmsSaveYourself(connection, SmSaveLocal, False, SmInteractStyleNone, False);
    }
    return 1;
}

// Permission is given at once and without a queue, so two clients that ask together may both
// interact.
void InteractRequest(SmsConn connection, SmPointer, int)
{
    SmsInteract(connection);
}

void InteractDone(SmsConn, SmPointer, Bool) {}

// Whatever kind of save the client asks for, it alone gets a local one without shutdown; the
// arguments are ignored.
void SaveYourselfRequest(SmsConn connection, SmPointer, int, Bool, int, Bool, Bool)
{
    SmsSaveYourself(connection, SmSaveLocal, False, SmInteractStyleNone, False);
}

void SaveYourselfPhase2Request(SmsConn connection, SmPointer)
{
    SmsSaveYourselfPhase2(connection);
}

void SaveYourselfDone(SmsConn connection, SmPointer, Bool)
{
    // Outside a shutdown the first test succeeds and the set is left alone. During one, a client
    // that is not in the set, such as one answering twice, also counts as an ordinary save.
    if (!shuttingDown || stillSaving.erase(connection) == 0) {
        Say("saved");
        return;
    }
    // With clients A and B, A's answer leaves B in the set and nothing is sent; B's answer empties
    // it, and both are told to die.
    if (stillSaving.empty()) {
        for (SmsConn client : clients) {
            SmsDie(client);
        }
        Say("die");
    }
}

void CloseConnection(SmsConn connection, SmPointer, int count, char** reasons)
{
    SmFreeReasons(count, reasons);
    // The ICE connection ends when the client closes it (the main loop's read fails).
    SmsCleanUp(connection);
    // SmsCleanUp has freed the connection, so the pointer serves only as a value to look up here.
    // Left in the list, it would be used again by the next Logout() or SmsDie round.
    clients.erase(std::remove(clients.begin(), clients.end(), connection), clients.end());
    stillSaving.erase(connection);
    Say("closed");
}

// The callback owns the array and each property in it. Nothing is stored, which is why
// GetProperties answers with an empty list.
void SetProperties(SmsConn, SmPointer, int count, SmProp** properties)
{
    for (int i = 0; i < count; ++i) {
        SmFreeProperty(properties[i]);
    }
    std::free(properties);
}

// The names and their array belong to the callback as well, and are freed without further effect.
void DeleteProperties(SmsConn, SmPointer, int count, char** names)
{
    for (int i = 0; i < count; ++i) {
        std::free(names[i]);
    }
    std::free(names);
}

void GetProperties(SmsConn connection, SmPointer)
{
    SmsReturnProperties(connection, 0, nullptr);
}

// Runs for each new XSMP connection. The mask has to name every callback filled in below, so a new
// callback needs its bit there too. The connection is listed from here on, before it registers.
Status NewClient(SmsConn connection, SmPointer, unsigned long* mask, SmsCallbacks* callbacks, char**)
{
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
            SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
            SmsGetPropertiesProcMask;
    callbacks->register_client.callback = RegisterClient;
    callbacks->interact_request.callback = InteractRequest;
    callbacks->interact_done.callback = InteractDone;
    callbacks->save_yourself_request.callback = SaveYourselfRequest;
    callbacks->save_yourself_phase2_request.callback = SaveYourselfPhase2Request;
    callbacks->save_yourself_done.callback = SaveYourselfDone;
    callbacks->close_connection.callback = CloseConnection;
    callbacks->set_properties.callback = SetProperties;
    callbacks->delete_properties.callback = DeleteProperties;
    callbacks->get_properties.callback = GetProperties;
    clients.push_back(connection);
    return 1;
}

// The test's desktop is private to it: any local client may join.
Bool AnyHost(char*)
{
    return True;
}

void Logout()
{
    shuttingDown = true;
    // A snapshot of the present clients: one that joins later is not waited for, though it is in
    // clients and so is told to die with the rest.
    stillSaving = std::set<SmsConn>(clients.begin(), clients.end());
    Say("logout");
    for (SmsConn client : clients) {
        SmsSaveYourself(client, SmSaveGlobal, True, SmInteractStyleNone, False);
    }
}

} // namespace

int main()
{
    char error[256] = {};
    // The pipe must exist before the handlers are installed, since they write to it.
    if (::pipe(wakeUp) != 0) {
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    for (const int signalNumber : {SIGUSR1, SIGTERM, SIGINT}) {
        ::sigaction(signalNumber, &action, nullptr);
    }
    // Sets up XSMP on top of ICE and names NewClient as the entry point, so it comes before any
    // listening socket is opened.
    if (!SmsInitialize("pellora-test", "1.0", NewClient, nullptr, AnyHost, sizeof error, error)) {
        std::fprintf(stderr, "SmsInitialize: %s\n", error);
        return 1;
    }
    int listenerCount = 0;
    IceListenObj* listeners = nullptr;
    if (!IceListenForConnections(&listenerCount, &listeners, sizeof error, error)) {
        std::fprintf(stderr, "IceListenForConnections: %s\n", error);
        return 1;
    }
    for (int i = 0; i < listenerCount; ++i) {
        IceSetHostBasedAuthProc(listeners[i], AnyHost);
    }
    char* address = IceComposeNetworkIdList(listenerCount, listeners);
    std::printf("SESSION_MANAGER=%s\n", address);
    std::fflush(stdout);
    std::free(address);

    std::vector<IceConn> connections;
    while (!ending) {
        // Rebuilt each round in a fixed order that the index sums below rely on: the wake-up pipe
        // at 0, the listeners from 1, then the connections. With two listeners the first
        // connection is entry 3.
        std::vector<pollfd> watched {{wakeUp[0], POLLIN, 0}};
        for (int i = 0; i < listenerCount; ++i) {
            watched.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
        }
        for (IceConn connection : connections) {
            watched.push_back({IceConnectionNumber(connection), POLLIN, 0});
        }
        // An interrupted poll() is no failure; the flags set by the handler are looked at further
        // down and in the loop condition.
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) {
            return 1;
        }
        if (watched[0].revents != 0) {
            // The bytes carry no meaning, so several signals may be drained together; any left
            // over just wake the loop once more.
            char drained[16];
            [[maybe_unused]] const ssize_t got = ::read(wakeUp[0], drained, sizeof drained);
        }
        if (logoutRequested) {
            // Cleared before the work starts, so a SIGUSR1 that arrives during Logout() causes
            // another round instead of being lost.
            logoutRequested = 0;
            Logout();
        }
        for (int i = 0; i < listenerCount; ++i) {
            if (watched[1 + i].revents != 0) {
                IceAcceptStatus status;
                // An accepted connection has not finished its handshake; the later
                // IceProcessMessages calls carry that on.
                if (IceConn connection = IceAcceptConnection(listeners[i], &status)) {
                    connections.push_back(connection);
                }
            }
        }
        std::vector<IceConn> closed;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (watched[1 + listenerCount + i].revents == 0) {
                continue;
            }
            // The XSMP callbacks above run from inside this call, on the main thread, so the
            // shared lists need no lock.
            const IceProcessMessagesStatus status = IceProcessMessages(connections[i], nullptr, nullptr);
            if (status == IceProcessMessagesIOError || status == IceProcessMessagesConnectionClosed ||
                IceConnectionStatus(connections[i]) == IceConnectRejected) {
                // Only noted here: erasing at once would shift the later connections against their
                // entries in watched.
                closed.push_back(connections[i]);
            }
        }
        for (IceConn connection : closed) {
            connections.erase(std::remove(connections.begin(), connections.end(), connection), connections.end());
            if (IceConnectionStatus(connection) != IceConnectIOError) {
                IceSetShutdownNegotiation(connection, False);
            }
            IceCloseConnection(connection);
        }
    }
    // Reached once SIGTERM or SIGINT has set ending; closes the listening sockets and frees their
    // array.
    IceFreeListenObjs(listenerCount, listeners);
    return 0;
}
