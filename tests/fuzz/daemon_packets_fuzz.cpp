// The daemon's side of the local socket: the input is what one client sends on its
// connection. It arrives in pieces of varying sizes through ClientGotData, which
// reassembles packets, checks magic, size and the peer's rights, and hands each
// request to its handler; the handlers run up to the server request facade, which
// finds no server (the sandbox has no network but loopback, and no server runs
// there). Replies are read and dropped. Inputs of odd length come from an
// unprivileged peer, the others from root. As in the daemon, all of it runs on the
// main run loop's thread.
//
// Runs only inside tests/support/sandbox (the handlers write the daemon's files) and
// can start no program (ConfineToSandbox).
#include "tests/fuzz/FuzzHarness.h"

#include "Common/pqcl.h"
#include "Platform/Clock.h"
#include "Platform/GlobalQueue.h"
#include "Platform/RunLoop.h"
#include "pellorad/pellorad/Clients/ClientConnection.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/HeldJobs/HeldJobs.h"
#include "pellorad/pellorad/Runtime/MainRunLoop.h"
#include "pellorad/pellorad/Requests/PacketServer.h"
#include "tests/support/testutil/SocketPair.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <thread>

namespace {

// Piece sizes in turn: inside a header, across packets, and whole buffers.
constexpr std::size_t kPieces[] = {16, 1, 4095, 65536, 3, 20, 12312, 7};

struct Daemon {
    std::unique_ptr<platform::RunLoop> loop = platform::CreateAsioRunLoop();
    std::thread loopThread;
    platform::VirtualClock clock;  // hold timers wait for ever
    HeldJobSettings held;
};

// Lives as long as the process: its loop thread runs to the end.
Daemon* gDaemon;

PeerCredentials Unprivileged()
{
    PeerCredentials peer;
    peer.pid = 1;
    peer.uid = 65534;
    peer.gid = 65534;
    peer.sessionID = 7;
    return peer;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLogging();
    fuzz::ConfineToSandbox();
    gDaemon = new Daemon;
    gDaemon->held.clock = &gDaemon->clock;
    // Offline prints lie beyond the facade: a due one is dropped.
    gDaemon->held.runOfflinePrint = [](std::function<void()>) {};
    SetMainRunLoop(gDaemon->loop.get());
    StartPacketDispatch();
    gDaemon->loopThread = std::thread([] { gDaemon->loop->run(); });
    bool made = false;
    gDaemon->loop->invokeAndWait([&made] {
        made = ClientManagementInitialise(*gDaemon->loop) == 0 && PendingPrintoutsInitialise(gDaemon->held) == 0;
    });
    if (!made) {
        std::fprintf(stderr, "daemon_packets: client registry or held jobs cannot be made\n");
        std::abort();
    }
    return 0;
}

namespace {

void OneClient(const uint8_t* data, size_t size)
{
    testutil::SocketPair pair;
    platform::UniqueFd peer = std::move(pair.peer);
    ClientState* client = nullptr;
    if (ClientCreate(pair.ours.release(), &client) != 0 || client == nullptr) {
        std::fprintf(stderr, "daemon_packets: client cannot be made\n");
        std::abort();
    }
    if (size % 2 == 1)
        client->fPeer = Unprivileged();

    std::size_t at = 0;
    for (std::size_t turn = 0; at < size && ClientIsLive(client); ++turn) {
        const std::size_t piece = std::min(kPieces[turn % std::size(kPieces)], size - at);
        ClientGotData(client, data + at, piece);
        at += piece;
        fuzz::Drain(peer.get());
    }
    // The client closes its end.
    if (ClientIsLive(client))
        ClientGotData(client, nullptr, 0);
    fuzz::Drain(peer.get());
    for (ClientState* left : ClientSnapshot())
        ClientDestroy(left);
}

// Nothing of an input is left for the next: no held job, no file.
void ClearUp()
{
    if (PendingPrintoutCount() > 0) {
        PendingPrintoutTerminate();
        if (PendingPrintoutsInitialise(gDaemon->held) != 0) {
            std::fprintf(stderr, "daemon_packets: held jobs cannot be made\n");
            std::abort();
        }
    }
    fuzz::ClearFolder("/var/pellora");
    fuzz::ClearFolder("/var/spool/pellora");
    fuzz::ClearFolder("/run/pellora");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!gDaemon->loop->invokeAndWait([data, size] { OneClient(data, size); })) {
        std::fprintf(stderr, "daemon_packets: the main run loop stopped\n");
        std::abort();
    }
    // A request still with the server facade holds its client's record until its end
    // has run on the loop. Waited for here, its end runs before the clear-up (the loop
    // runs in order): no request of this input writes into the next, and none ends
    // after exit() has freed the client registry.
    platform::GlobalQueue::shared().waitIdle();
    if (!gDaemon->loop->invokeAndWait(ClearUp)) {
        std::fprintf(stderr, "daemon_packets: the main run loop stopped\n");
        std::abort();
    }
    return 0;
}
