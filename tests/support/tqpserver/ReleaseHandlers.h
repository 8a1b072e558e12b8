// Print release and job-state commands of the test server: what the
// workstation reports (4, 5, 11) and the pushes the server sends to it (3, 12,
// 45, 60, at the server's workstation).
#pragma once

#include "tests/support/tqpserver/Commands.h"
#include "common/trans/CTQPCommClass/CFollowPrintData.h"
#include "common/trans/CTQPCommClass/PrintReleaseTypes.h"

#include <cstdint>
#include <string>

namespace tqpserver {

class TestServer;

// Arrival value of command 4.
struct PrintingCommencedArrival {
    std::string ticketId;
    char result = 0;
};

// Arrival value of command 5.
struct PrintingFinishedArrival {
    std::string ticketId;
    std::string peer;
    unsigned short value = 0;
    char result = 0;
};

// Arrival value of command 11.
struct HeartBeatArrival {
    std::string ticketId;
    unsigned int value = 0;
    short value2 = 0;
};

// Command 3 to the workstation.
struct PrintCommenceOrder {
    std::string queueId;
    std::string printerAddress;
    std::string lprQueueName;
    unsigned short printerPort = 9100;
    std::string ticketId;
    std::wstring userName;
    int field7 = 0;
    std::wstring documentName;
};

// Outcome of a push: the operation's result, and the workstation's answer
// where the command has one.
struct PushOutcome {
    int result = -1;
    int answer = 0;
    int error = 0;
};

PushOutcome pushPrintCommence(const TestServer& server, const PrintCommenceOrder& order);
PushOutcome pushDeleteJob(const TestServer& server, const std::string& ticketId,
                          const CFollowPrintData& followPrintData);
PushOutcome pushTicketTimeEstimate(const TestServer& server, const std::string& ticketId,
                                   trans::PrintEstimateType estimateType, unsigned int seconds);
PushOutcome pushFollowPrintData(const TestServer& server, const CFollowPrintData& followPrintData);

} // namespace tqpserver
