// ReportLevels: supply levels (device ID over USB, SNMP otherwise) and the printer state
// (hrPrinterDetectedErrorState), reported to the scheduler as ATTR: and STATE: lines.
#pragma once

#include "driver-addons/Inkwatch/PrinterContext.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace inkwatch {

inline constexpr const char* kPrinterStateOid = ".1.3.6.1.2.1.25.3.5.1.2.1";
inline constexpr const char* kSupplyLevelOid = ".1.3.6.1.4.1.32473.3.2.1.2.24.1.1.5";

struct StateReason {
    std::uint16_t mask;
    const char* keyword;
};

// Printer-state bits (RFC 2790 and RFC 3805, first octet high) and their reasons, in
// the order they are reported.
inline constexpr StateReason kStateReasons[] = {
    {0x8000, "media-low-report"},
    {0x4004, "media-empty-warning"},
    {0x2000, "toner-low-report"},
    {0x1000, "toner-empty-warning"},
    {0x0800, "door-open-report"},
    {0x0400, "media-jam-warning"},
    {0x0080, "input-tray-missing-warning"},
    {0x0040, "output-tray-missing-warning"},
    {0x0020, "marker-supply-missing-warning"},
    {0x0010, "output-area-almost-full-report"},
    {0x0008, "output-area-full-warning"},
};

// Levels from an IEEE 1284 device ID: the first non-empty ";" field after "RTN:", its
// text after the first "/". False when the ID has no "RTN:"; levels not found stay.
bool ApplyDeviceIdLevels(std::string_view deviceId, PrinterContext& printer);

// The state word of hrPrinterDetectedErrorState's octets: one octet is the high byte,
// two are high and low, any other length is 0.
int StateWord(const char* octets, int length);

// The STATE: lines for a change from `previous` (negative: none yet, every row is
// reported) to `now`.
std::string StateLines(int previous, int now);

// Runs the command; false (the line already written) when it fails.
bool ReportLevels(PrinterContext& printer);

} // namespace inkwatch
