// Values and state of the job hand-over (commands 23, 24, 25) and the peer
// heartbeat (43, 44).
#pragma once

#include <cstdint>
#include <string>

namespace trans {

// Outcome of a hand-over, reported by the holder with command 25.
enum handOverRequestResult : int16_t {
    HANDOVER_OK = 0,
    HANDOVER_NO_CONNECTION = 1,         // the hand-over point could not be reached
    HANDOVER_TRANSFER_DENIED = 2,       // the hand-over point refused the file
    HANDOVER_NO_TICKET_FILE = 3,        // no job path was given
    HANDOVER_TICKET_FILE_UNREADABLE = 4, // the job file cannot be opened (reported as HANDOVER_NO_TICKET_FILE)
    HANDOVER_FAIL = 5,                  // the hand-over point failed to store the file
    HANDOVER_HANDOVERPOINT_BROKEN = 6,  // no answer from the hand-over point
};

// Kind of a heartbeat answer (command 44), an i16; the values are the server's.
enum PelloraHeartbeatType : int32_t {};

// What commands 23 and 24 leave in the operation object for the exchanges that
// follow on it.
struct HandOverState {
    // Holder: the job and where it goes (command 23).
    std::string ticketId;
    std::string handOverPointHost;
    uint16_t handOverPointPort = 0;
    // Where command 25 goes.
    std::string resultAddress;
    uint16_t resultPort = 0;
    bool handOverFlag = false;
    std::wstring jobFilePath;
    uint32_t jobFileSize = 0;
    // Hand-over point: what came with command 24.
    std::string serverAddress;
    uint16_t serverPort = 0;
    std::wstring userName;
    std::wstring documentName;
};

} // namespace trans
