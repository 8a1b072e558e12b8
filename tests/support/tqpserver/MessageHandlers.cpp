/*
 * Serves the client-message commands of the test server and sends the push that announces waiting
 * messages. Each request is parsed into its own arrival struct, and a failed parse ends the
 * handler without an answer or an arrival value. The waiting messages live inside the scripted
 * answer for command 30, so queueClientMessages and the handler both change a copy of that answer
 * and store it back.
 */
#include "tests/support/tqpserver/MessageHandlers.h"

#include "tests/support/tqpserver/Handlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include <sstream>

namespace tqpserver {

namespace {

// Takes the token's whole queue at once: with two messages queued, the first request is served 2
// and the next one 0, which still gets a reply with an empty list.
void clientMessages(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    ClientMessagesArrival received;
    arrival.parseResult = connection.getSendClientMessage(received.token);
    if (arrival.parseResult != 0)
        return;
    // Only the server thread takes from the queues.
    auto answer = server.answer<ClientMessagesAnswer>(kCmdClientMessages);
    std::vector<trans::ClientMessage> messages;
    auto queue = answer.queues.find(received.token);
    if (queue != answer.queues.end()) {
        messages = std::move(queue->second);
        answer.queues.erase(queue);
        // The erase above touched only a copy; without this step the same messages would be served
        // again.
        server.setAnswer(kCmdClientMessages, answer);
    }
    received.served = messages.size();
    arrival.value = received;
    // The queue is already emptied here, so a Drop answer uses up the messages as well.
    if (!dropped(answer.mode, connection))
        connection.sendClientMessages(&messages);
}

void clientMessageResult(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    ClientMessageResultArrival received;
    arrival.parseResult =
        connection.getSendClientMessageResult(&received.peer, &received.token, &received.messageId, &received.result);
    if (arrival.parseResult == 0)
        arrival.value = received;
}

void simpleClientAction(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    SimpleClientActionArrival received;
    arrival.parseResult = connection.getSendSimpleClientAction(received.first, received.second, received.peer);
    if (arrival.parseResult != 0)
        return;
    // Set ahead of the mode check, so that a dropped request is still recorded with its texts.
    arrival.value = received;
    const auto answer = server.answer<SimpleClientActionAnswer>(kCmdSimpleClientAction);
    if (!dropped(answer.mode, connection))
        connection.sendSimpleClientAction(answer.text1, answer.value1, answer.text2, answer.value2);
}

} // namespace

void queueClientMessages(TestServer& server, const std::string& token,
                         const std::vector<trans::ClientMessage>& messages)
{
    auto answer = server.answer<ClientMessagesAnswer>(kCmdClientMessages);
    // Creates the queue for a token not seen before; for a known one the new messages go behind
    // those still waiting.
    auto& queue = answer.queues[token];
    queue.insert(queue.end(), messages.begin(), messages.end());
    server.setAnswer(kCmdClientMessages, answer);
}

int pushMessageRequest(const TestServer& server, uint32_t terminalSessionId)
{
    trans::CTQPCommClass push;
    return push.sendMessageRequest(server.workstationHost(), server.workstationPort(), terminalSessionId);
}

std::string describeMessageArrival(const Arrival& arrival)
{
    std::ostringstream line;
    // The pointer form of any_cast gives null for another type, so an arrival without a value
    // falls through to the empty string.
    if (const auto* m = std::any_cast<ClientMessagesArrival>(&arrival.value)) {
        line << ": client messages, " << m->served << " served";
    } else if (const auto* r = std::any_cast<ClientMessageResultArrival>(&arrival.value)) {
        line << ": client message result \"" << printable(r->messageId) << "\" result " << r->result;
    } else if (const auto* a = std::any_cast<SimpleClientActionArrival>(&arrival.value)) {
        line << ": simple client action \"" << printable(a->first) << "\" \"" << printable(a->second) << "\"";
    }
    return line.str();
}

void registerMessageHandlers(TestServer& server)
{
    server.setAnswer(kCmdClientMessages, ClientMessagesAnswer());
    server.setAnswer(kCmdSimpleClientAction, SimpleClientActionAnswer());
    server.setHandler(kCmdClientMessages, clientMessages);
    server.setHandler(kCmdClientMessageResult, clientMessageResult);
    server.setHandler(kCmdSimpleClientAction, simpleClientAction);
}

} // namespace tqpserver
