// One installation of a managed queue as asked for, carried from whoever asks (a client,
// a server push, the web service, the daemon itself) to the server conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

struct InstallRequest {
    std::string printerName;
    std::string queueId;
    std::string model;
    std::string driverId;           // the value of Driver_q
    uint32_t session = 0;           // the requesting client's terminal session, 0 for none
    std::optional<uid_t> uid;       // the requesting client's user, none for the daemon's own
};
