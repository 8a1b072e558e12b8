// Print request (1) and spool done (2) of the test server.
#pragma once

#include "tests/support/tqpserver/Commands.h"
#include "common/trans/CTQPCommClass/PrintRequest.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>

namespace tqpserver {

// Answer to command 1. Drop closes the connection without a reply, so that
// the workstation prints on its own.
struct PrintRequestAnswer {
    enum class Mode { Reply, Drop };
    Mode mode = Mode::Reply;
    short result = trans::PRINT_RES_OK;
    // Unset: a new ticket id "ticket-<n>" per request.
    std::optional<std::string> ticketId;
    // How long the server takes before it answers (a busy server).
    std::chrono::milliseconds delay{0};
};

// Arrival value of command 1.
struct PrintRequestArrival {
    trans::PrintRequest request;
    // The ticket id answered (empty when dropped).
    std::string ticketId;
};

// Answer to command 2: the six reply fields.
struct SpoolDoneAnswer {
    short result = 0;
    std::string reply2;
    int reply3 = 0;
    std::string reply4;
    std::wstring reply5;
    int reply6 = 0;
    // Called on the server thread before the answer goes out (a server busy with the
    // report while the test acts).
    std::function<void()> beforeAnswer;
};

// Arrival value of command 2.
struct SpoolDoneArrival {
    std::string ticketId;
    unsigned short pages = 0;
    unsigned int jobSize = 0;
    unsigned short paper = 0;
    unsigned char duplex = 0;
    unsigned char colour = 0;
    trans::EHandoverPreference handoverPreference = trans::HandoverPreferenceNone;
    short field8 = 0;
    char versionByte = 0;
    std::string field9;
};

} // namespace tqpserver
