// Storing the content of a file transfer once its header and name are read;
// shared by CTrans::receiveFile and the job hand-over.
#pragma once

#include "common/trans/CTQPCommClass/ITransport.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace trans {

class CTrans;

struct ReceivedFile {
    bool ok = false;           // kept or stored
    bool existed = false;      // something was at the path before
    bool lastByteSent = false; // the answer that ends the exchange went out
};

// Answers the sender and stores its `size` bytes at exactly `path`, read in
// pieces of `chunkSize`. An existing file of that size that only we can have
// written is kept (answer 0); any other regular file there is replaced; a
// failure leaves no file and answers 2. A new file gets `mode`.
ReceivedFile storeReceivedFile(CTrans& transport, const std::string& path, uint32_t size, uint16_t chunkSize,
                               mode_t mode, const StatusCallback& callback);

} // namespace trans
