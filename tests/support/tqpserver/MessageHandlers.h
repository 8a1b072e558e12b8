// Client messages at the test server: the messages waiting per session token
// (served once by command 30), answers to them (31), the simple client action
// (33), and the push telling a workstation that messages wait (26).
#pragma once

#include "tests/support/tqpserver/Commands.h"
#include "tests/support/tqpserver/ScriptSupport.h"
#include "common/trans/CTQPCommClass/ClientMessage.h"
#include "common/trans/CTQPCommClass/IPAddress.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tqpserver {

struct Arrival;
class TestServer;

// Answer to command 30: the messages waiting per session token; each queue is
// served once, then it is empty. Arrival value: ClientMessagesArrival.
struct ClientMessagesAnswer {
    AnswerMode mode = AnswerMode::Reply;
    std::map<std::string, std::vector<trans::ClientMessage>> queues;
};
struct ClientMessagesArrival {
    std::string token;
    size_t served = 0;
};

// Adds messages to the queue of `token`.
void queueClientMessages(TestServer& server, const std::string& token,
                         const std::vector<trans::ClientMessage>& messages);

// Arrival value of command 31.
struct ClientMessageResultArrival {
    common::IPAddress peer;
    std::string token;
    std::string messageId;
    int result = 0;
};

// Answer to command 33. Arrival value: SimpleClientActionArrival.
struct SimpleClientActionAnswer {
    AnswerMode mode = AnswerMode::Reply;
    std::string text1;
    uint16_t value1 = 0;
    std::string text2;
    uint16_t value2 = 0;
};
struct SimpleClientActionArrival {
    std::string first;
    std::string second;
    std::string peer;
};

// Push 26 with `terminalSessionId` to the server's workstation; the result of
// sendMessageRequest (0 sent, 1 no connection).
int pushMessageRequest(const TestServer& server, uint32_t terminalSessionId);

// Text of pellora-test-server's line for an arrival of this family; empty for others.
std::string describeMessageArrival(const Arrival& arrival);

} // namespace tqpserver
