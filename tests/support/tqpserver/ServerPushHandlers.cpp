/*
 * Sends the server's pushes to the workstation and records the counter reports that come back
 * later. The counter exchange has two ways to end: an immediate answer is read on the pushing
 * connection object and returned in the CounterOutcome, while deferred reports reach the server's
 * own port and pass through counterStart and counterResult. Those two send no answer.
 */
#include "tests/support/tqpserver/ServerPushHandlers.h"

#include "tests/support/tqpserver/Handlers.h"
#include "tests/support/tqpserver/TestServer.h"

namespace tqpserver {

namespace {

void counterStart(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    CounterStartArrival received;
    arrival.parseResult = connection.getSnmpCounterStart(received.text, received.status, &received.counters);
    if (arrival.parseResult == 0)
        arrival.value = received;
}

void counterResult(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    CounterResultArrival r;
    arrival.parseResult = connection.getSnmpCounterResult(nullptr, r.text, &r.first, &r.second, r.status, r.version);
    if (arrival.parseResult == 0)
        arrival.value = r;
}

} // namespace

void pushQueueInstall(const TestServer& server, const std::string& queueId)
{
    // The outcome is not handed to the caller, so a test has to look for the effect at the
    // workstation.
    trans::CTQPCommClass push;
    push.sendPushInstall(server.workstationHost(), server.workstationPort(), queueId, trans::PushInstallInstall);
}

void pushQueueRemove(const TestServer& server, const std::string& queueId)
{
    trans::CTQPCommClass push;
    push.sendPushInstall(server.workstationHost(), server.workstationPort(), queueId, trans::PushInstallRemove);
}

void pushDirectMessage(const TestServer& server, const std::wstring& text1, const std::wstring& text2,
                       unsigned int number)
{
    trans::CTQPCommClass push;
    push.sendDirectMessage(server.workstationHost(), server.workstationPort(), text1, text2, number);
}

// Runs up to three steps on one connection object, each only if the one before returned 0. The
// result fields start at -1, so they show how far the exchange came.
CounterOutcome pushCounterRequest(const TestServer& server, const CounterRequest& request)
{
    trans::CTQPCommClass push;
    CounterOutcome outcome;
    outcome.requestResult = push.sendSnmpCounterRequest(server.workstationHost(), server.workstationPort(),
                                                        outcome.number1, outcome.number2);
    if (outcome.requestResult != 0)
        return outcome;
    // The address and port passed here are where deferred reports go, so start the server first:
    // port() is 0 while there is no listener.
    outcome.dataResult = push.sendSnmpCounterData(server.address(), server.port(), request.text1, request.text2,
                                                  request.text3, request.number3, request.number2, request.number1,
                                                  request.counters, request.version, request.immediate);
    if (outcome.dataResult == 0 && request.immediate) {
        try {
            outcome.readResult = push.getSnmpCounterImmediateReadResult(outcome.text, outcome.status,
                                                                        &outcome.counters);
        } catch (...) {
            // An exception ends up as the same -1 that stands for an answer not asked for;
            // request.immediate tells the two apart.
            outcome.readResult = -1;
        }
    }
    return outcome;
}

void registerServerPushHandlers(TestServer& server)
{
    server.setHandler(kCmdSnmpCounterStart, counterStart);
    server.setHandler(kCmdSnmpCounterResult, counterResult);
}

} // namespace tqpserver
