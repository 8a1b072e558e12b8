/*
 * Answers the start and the refresh of client sessions as scripted. Both handlers store the
 * arrival value before they look at the script, so a request that gets no reply is still recorded
 * with its data. The server keeps no list of the tokens it gave out: whether a refresh succeeds
 * depends on the RefreshAnswer mode alone.
 */
#include "tests/support/tqpserver/SessionHandlers.h"

#include "tests/support/tqpserver/Handlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/ClientToken.h"

namespace tqpserver {

namespace {

void startClientSession(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    ClientSessionInfo info;
    arrival.parseResult = connection.getStartClientSession(info);
    if (arrival.parseResult != 0)
        return;
    arrival.value = info;
    const auto answer = server.answer<StartSessionAnswer>(kCmdStartClientSession);
    if (answer.mode == StartSessionAnswer::Mode::Drop) {
        connection.disconnectAbruptlyToTriggerRedundancyPrintOnClient();
        return;
    }
    common::ClientToken token;
    // A scripted token is repeated for every session. Otherwise the next serial number is used, so
    // 3 gives "token-3"; print tickets share that counter.
    token = answer.token ? *answer.token : L"token-" + std::to_wstring(server.nextSerial());
    connection.getStartClientSessionSendResult(token);
}

void refreshClientSession(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    RefreshArrival received;
    common::ClientToken token;
    arrival.parseResult = connection.getRefreshClientSessionParameters(received.address, token);
    if (arrival.parseResult != 0)
        return;
    received.token = token;
    arrival.value = received;
    // The received token plays no part in the choice, so a test for an expired session sets
    // Invalid rather than sending a wrong token.
    switch (server.answer<RefreshAnswer>(kCmdRefreshClientSession).mode) {
    case RefreshAnswer::Mode::Valid:
        connection.sendRefreshClientSessionResult(true);
        break;
    case RefreshAnswer::Mode::Invalid:
        connection.sendRefreshClientSessionResult(false);
        break;
    case RefreshAnswer::Mode::NoRecord:
        // Closes without a result, which the workstation can tell from an explicit refusal.
        connection.disconnectAbruptlyToTriggerRedundancyPrintOnClient();
        break;
    }
}

} // namespace

void registerSessionHandlers(TestServer& server)
{
    server.setAnswer(kCmdStartClientSession, StartSessionAnswer());
    server.setAnswer(kCmdRefreshClientSession, RefreshAnswer());
    server.setHandler(kCmdStartClientSession, startClientSession);
    server.setHandler(kCmdRefreshClientSession, refreshClientSession);
}

} // namespace tqpserver
