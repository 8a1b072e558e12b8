// Requests whose handling talks to the server (connect, print request, spool done)
// make that call on a worker thread, so a slow or silent server never holds up the
// main run loop and with it every other client. The reply follows on the main loop,
// and the client's later requests wait until then, so each client gets its replies in
// the order of its requests while other clients are served at once.
#pragma once

#include <functional>

struct ClientState;

// Finishes a request on the main run loop once its server call is done: sets the
// client's fields and sends its reply. False ends the connection. Not called when the
// client went away meanwhile.
using RequestFinish = std::function<bool(ClientState* client)>;
// The part of a request that runs on a worker: works only on its own copies (never on
// the client record) and returns what finishes the request.
using RequestWork = std::function<RequestFinish()>;

// Runs `work` on a worker thread and then its finish on the main run loop, pausing
// the client's other requests in between. Without a main run loop both run at once.
// Main run loop thread (a request's handler).
void RunRequestOffMainLoop(ClientState* client, RequestWork work);
