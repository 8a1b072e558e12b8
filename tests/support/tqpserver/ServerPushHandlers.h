// Server pushes at the test server: queue installation and removal (18), the
// direct message (19) and the printer-counter exchange (39), aimed at the
// server's workstation; the deferred counter reports (40, 41) come back to the
// server's own port.
#pragma once

#include "tests/support/tqpserver/Commands.h"
#include "common/trans/CTQPCommClass/ServerPushTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tqpserver {

class TestServer;

// Arrival value of command 40.
struct CounterStartArrival {
    std::string text;
    char status = 0;
    std::vector<trans::CounterObject> counters;
};

// Arrival value of command 41.
struct CounterResultArrival {
    std::string text;
    std::vector<trans::CounterObject> first;
    std::vector<trans::CounterObject> second;
    char status = 0;
    char version = 0;
};

void pushQueueInstall(const TestServer& server, const std::string& queueId);
void pushQueueRemove(const TestServer& server, const std::string& queueId);
void pushDirectMessage(const TestServer& server, const std::wstring& text1, const std::wstring& text2,
                       unsigned int number);

// Push 39 and its data record; the answer address is this server's.
struct CounterRequest {
    std::string text1;
    std::string text2;
    std::string text3;
    short number3 = 0;
    int number1 = 0;
    int number2 = 0;
    std::vector<trans::CounterObject> counters;
    // Above 1 the immediate flag is written.
    char version = 2;
    bool immediate = false;
};

struct CounterOutcome {
    // sendSnmpCounterRequest and the workstation's two numbers.
    int requestResult = -1;
    int number1 = 0;
    int number2 = 0;
    int dataResult = -1;
    // The immediate answer (when asked for).
    int readResult = -1;
    std::string text;
    char status = 0;
    std::vector<trans::CounterObject> counters;
};

CounterOutcome pushCounterRequest(const TestServer& server, const CounterRequest& request);

} // namespace tqpserver
