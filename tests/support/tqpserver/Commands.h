// The test server names commands as the protocol library's table does
// (tqpserver::kCmdPrintRequest is trans::kCmdPrintRequest).
#pragma once

#include "common/trans/CTQPCommClass/TqpCommands.h"

namespace tqpserver {

using enum trans::TqpCommand;

} // namespace tqpserver
