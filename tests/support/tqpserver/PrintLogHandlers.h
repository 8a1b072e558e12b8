// Print-log uploads (command 14) at the test server.
#pragma once

#include "tests/support/tqpserver/Commands.h"
#include "common/trans/CTQPCommClass/CRPrintJob.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tqpserver {

// Arrival value of command 14: the announced count and the records read back
// through getNextPrintLog (shared: uploads can be large).
struct PrintLogsArrival {
    unsigned short count = 0;
    std::string peer;
    std::shared_ptr<const std::vector<trans::CRPrintJob>> jobs;
};

} // namespace tqpserver
