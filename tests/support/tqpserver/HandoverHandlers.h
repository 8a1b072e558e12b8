// Job hand-over and peer heartbeat at the test server: it orders a hand-over
// (command 23) and takes its outcome (25); it asks for a heartbeat (43) and
// takes the answer (44). Both answers come to the server's own port.
#pragma once

#include "tests/support/tqpserver/Commands.h"
#include "common/trans/CTQPCommClass/HandOverTypes.h"

#include <cstdint>
#include <string>

namespace tqpserver {

class TestServer;

// Arrival value of command 25.
struct HandOverResultArrival {
    std::string ticketId;
    trans::handOverRequestResult result = trans::HANDOVER_OK;
    std::string peer;
    std::string handOverPointHost;
};

// Arrival value of command 44.
struct HeartbeatAnswerArrival {
    std::string text;
    std::string peer;
    trans::PelloraHeartbeatType type{};
    std::string macAddress;
    std::string versionText;
    int values[4] = {0, 0, 0, 0};
};

// Command 23 to the holder at host:port; command 25 is to come back to this
// server's port. The result of sendHandOverRequest (0 sent).
int pushHandOverRequest(const TestServer& server, const std::string& holderHost, uint16_t holderPort,
                        const std::string& ticketId, const std::string& handOverPointHost,
                        uint16_t handOverPointPort, bool flag);
// Command 43 to the server's workstation, answered at this server's port. The
// result of requestPelloraHeartbeat (0 sent).
int pushHeartbeatRequest(const TestServer& server, const std::string& text);

} // namespace tqpserver
