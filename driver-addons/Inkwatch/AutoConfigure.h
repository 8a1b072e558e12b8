// AutoConfigure: asks a PostScript printer, over the back channel, for the current
// value of every option the PPD has a query for, and reports the answers as PPD
// defaults.
#pragma once

#include "driver-addons/Inkwatch/PrinterContext.h"

#include <optional>
#include <string>
#include <string_view>

namespace inkwatch {

// The default an answer of the printer gives `option`: when the answer's first line is
// one of the option's choices in any letter case (no blank, no control byte), that
// choice's keyword as the PPD spells it; else nothing.
// `answer` has its surrounding white space removed.
std::optional<std::string> AnsweredChoice(ppd_option_t* option, std::string_view answer);

// Runs the command; false when the backend has no bidirectional connection.
bool AutoConfigure(PrinterContext& printer);

} // namespace inkwatch
