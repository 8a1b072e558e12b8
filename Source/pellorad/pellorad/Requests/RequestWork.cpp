#include "pellorad/pellorad/Requests/RequestWork.h"

#include "Common/Log.h"
#include "Platform/GlobalQueue.h"
#include "Platform/RunLoop.h"
#include "pellorad/pellorad/Clients/ClientConnection.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Runtime/MainRunLoop.h"

#include <exception>
#include <memory>
#include <utility>

namespace {

// The work, with any exception it throws turned into the end of the connection (as
// a handler's exception on the main loop is).
RequestFinish RunWork(const RequestWork& work)
{
    try {
        return work();
    } catch (const std::exception& error) {
        Log(kLogError, "A request's server call failed (%s).", error.what());
    } catch (...) {
        Log(kLogError, "A request's server call failed.");
    }
    return [](ClientState*) { return false; };
}

// Main loop: the reply, then the client's requests that waited.
void FinishRequest(ClientState* client, const RequestFinish& finish)
{
    client->fRequestInFlight = false;
    if (!client->fDestroyed) {
        bool ok = false;
        try {
            ok = finish(client);
        } catch (const std::exception& error) {
            Log(kLogError, "Client %p: finishing a request failed (%s).", static_cast<void*>(client), error.what());
        }
        if (!ok)
            ClientDestroy(client);
    }
    const bool live = !client->fDestroyed;
    ClientEndHandling(client);  // frees a client destroyed meanwhile
    if (!live)
        return;
    ClientResumeReading(client);
    HandleBufferedPackets(client);
}

} // namespace

void RunRequestOffMainLoop(ClientState* client, RequestWork work)
{
    platform::RunLoop* loop = MainRunLoop();
    if (loop == nullptr) {
        const RequestFinish finish = RunWork(work);
        if (!finish(client))
            ClientDestroy(client);
        return;
    }
    client->fRequestInFlight = true;
    ClientBeginHandling(client);
    ClientPauseReading(client);
    auto shared = std::make_shared<RequestWork>(std::move(work));
    const bool started = platform::GlobalQueue::shared().async([loop, client, shared] {
        RequestFinish finish = RunWork(*shared);
        // A loop that has stopped drops it: the daemon is going down.
        loop->post([client, finish = std::move(finish)] { FinishRequest(client, finish); });
    });
    if (!started) {
        // No thread to be had: the request is still answered, from the main loop once
        // this handling has returned.
        Log(kLogWarning, "No worker for a request of client %p; handling it on the main loop.",
            static_cast<void*>(client));
        loop->post([client, shared] { FinishRequest(client, RunWork(*shared)); });
    }
}
