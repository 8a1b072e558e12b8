// Values carried by the print release and job-state commands (3, 4, 5, 11, 12,
// 45). Their numbers are chosen by the callers and the server; this layer
// carries them unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace trans {

// Outcome of sending a job: one byte in commands 4 and 5, an i16 in the
// answer to command 3.
enum SendJobResult : int32_t {};

// Kind of a ticket time estimate (command 45), an i16 on the wire.
enum PrintEstimateType : int32_t {};

// The server's order to print a held job (push 3), as the wire carries it.
struct PrintCommenceOrder {
    std::string printerAddress;
    std::string queueId;
    std::string lprQueueName;
    std::string ticketId;
    uint16_t printerPort = 0;
    std::wstring userName;
    // Carried by the wire; the workstation does not use it.
    int32_t field7 = 0;
    std::wstring documentName;
};

} // namespace trans
