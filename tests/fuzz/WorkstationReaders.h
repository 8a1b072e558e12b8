// The readers the workstation_readers target runs: the first input byte picks one
// (inputs whose byte names none are skipped), the rest is what the server sends
// the workstation on one connection.
#pragma once

#include <cstdint>

namespace fuzz {

enum WorkstationReader : uint8_t {
    kReaderMessageRequest = 0,      // push 26 on a connection the listener accepted
    kReaderPublicKey = 1,           // reply to 58, then the key block
    kReaderPasswordLogIn = 2,       // answer and final bytes of three blocks, then the reply to 56
    kReaderUnauthentication = 3,    // reply to 57
    kReaderKerberosDataRequest = 4, // reply to 42
    kReaderPinReply = 5,            // answer and final bytes of three blocks, then the reply to 61
    kReaderBillingCaption = 6,      // reply to 46
    kReaderSetBillingCode = 7,      // reply to 47
    kReaderSearchBillingCode = 8,   // count batch and one batch per code, reply to 49
    kReaderBillingActive = 9,       // reply to 50
    kReaderClientMessages = 10,     // count batch and one batch per message, reply to 30
    kReaderSimpleClientAction = 11, // reply to 33
    kReaderPushInstall = 12,        // push 18
    kReaderDirectMessage = 13,      // push 19
    kReaderParseTicket = 14,        // push 34
    kReaderTokenForTicket = 15,     // push 37
    kReaderCounters = 16,           // push 39
    kReaderPrintOrder = 17,         // push 54 with its data block
    kReaderPrintOrderNoData = 18,   // push 54 read without its data block
    kReaderInstallData = 19,        // answer to 8, then the install data (long reader)
    kReaderInstallFiles = 20,       // answer to 8, install data, install files, the package and the block
    kReaderPrinterSearch = 21,      // count batch and one batch per result, reply to 17
    kReaderRegionSearch = 22,       // counts, one batch per region and per id, reply to 62
    kWorkstationReaderCount = 23,
};

} // namespace fuzz
