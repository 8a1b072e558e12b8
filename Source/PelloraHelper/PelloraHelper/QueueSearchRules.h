// What the queue search panel decides without Qt: the queue records of a search reply,
// the texts of the hover details (value tables as the server's numbers come) and the
// height of the panel for a number of result rows.
#pragma once

#include "Common/PlistValue.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace queuesearch {

// One queue of a search reply. A missing or non-text string is empty; a missing number
// counts as 0 (the daemon's reply has no "quota", so the quota reads "ANY").
struct QueueEntry {
    std::string id;
    std::string name;
    std::string location;
    std::string model;
    std::string comment;
    std::int64_t paper = 0;
    std::int64_t duplex = 0;
    std::int64_t quota = 0;
    std::int64_t color = 0;
    std::int64_t status = 0;
    bool operator==(const QueueEntry&) const = default;
};

// The queues of a search reply (an array of dictionaries); elements that are not
// dictionaries are skipped, anything but an array gives no rows.
std::vector<QueueEntry> QueueEntriesFromSearchResult(const PlistValue& result);

// Value tables; the texts are shown as they are, not localised.
// Paper codes as the server stores them (the DEVMODE codes of the other platform).
const char* PaperSizeToString(std::int64_t paper);
// 0 "ANY", 1 "NO", 2 "YES", other "Unknown": duplex and quota.
const char* DuplexNumberToString(std::int64_t value);
const char* QuotaNumberToString(std::int64_t value);
const char* ColorNumberToString(std::int64_t value);
const char* PoolNumberToString(std::int64_t value);
const char* StatusNumberToString(bool value);

// The lines of the hover details of one queue. `status` is already "Status OK" or
// "Status Non-Zero"; the queue's texts are carried as data, never as formats.
struct QueueDetails {
    std::string model;
    std::string paperSize;
    std::string duplex;
    std::string quota;
    std::string comment;
    std::string status;
    bool operator==(const QueueDetails&) const = default;
};
QueueDetails DetailsOf(const QueueEntry& queue);

// The panel's height rule: the table is max(142, (row height + 2) x rows + 0.5); once
// that is not below the usable height (the primary screen's available height) it is
// usable - 100 (never below 0; no limit without a screen, usable 0); the window is 69
// taller than the table.
inline constexpr double kRowHeight = 30;
inline constexpr double kEmptyTableHeight = 142;
inline constexpr double kFrameHeight = 69;
struct PanelHeights {
    double table = 0;
    double window = 0;
    bool operator==(const PanelHeights&) const = default;
};
PanelHeights PanelHeightFor(std::size_t rows, double usableHeight);

// The sample billing table's cell: columns "code", "name" and "status" of rows 0 to 2;
// anything else "Unknown".
inline constexpr int kSampleBillingRows = 3;
std::string SampleBillingValue(const std::string& column, int row);

} // namespace queuesearch
