// Client session commands of the test server: start (27) and refresh (64).
#pragma once

#include "tests/support/tqpserver/Commands.h"
#include "common/trans/CTQPCommClass/ClientSessionInfo.h"
#include "common/trans/CTQPCommClass/IPAddress.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tqpserver {

// Answer to command 27. Arrival value: ClientSessionInfo.
struct StartSessionAnswer {
    enum class Mode { Reply, Drop };
    Mode mode = Mode::Reply;
    // Unset: a new token "token-<n>" per session.
    std::optional<std::wstring> token;
};

// Answer to command 64. Arrival value: RefreshArrival.
struct RefreshAnswer {
    enum class Mode { Valid, Invalid, NoRecord };
    Mode mode = Mode::Valid;
};

struct RefreshArrival {
    common::IPAddress address;
    std::wstring token;
};

} // namespace tqpserver
