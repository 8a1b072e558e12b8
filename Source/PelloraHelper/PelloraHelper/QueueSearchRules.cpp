/*
 * Turns a parsed search reply into plain queue records, and these into the texts and heights that
 * the panel shows. Missing or wrongly typed fields become an empty text or 0 instead of an error,
 * so an incomplete queue still gets its row. The number tables turn codes into fixed texts, and
 * DetailsOf combines them for one record. Nothing here keeps state between calls.
 */
#include "PelloraHelper/PelloraHelper/QueueSearchRules.h"

#include "PelloraHelper/PelloraHelper/PanelText.h"

#include <algorithm>
#include <array>

namespace queuesearch {
namespace {

std::string TextOf(const ValueDictionary& queue, const char* key)
{
    return DictionaryText(queue, key).value_or(std::string());
}

// A number as the server sends it (an integer; a boolean counts 0 or 1); anything else 0.
std::int64_t NumberOf(const ValueDictionary& queue, const char* key)
{
    const auto found = queue.find(key);
    if (found == queue.end())
        return 0;
    if (const std::int64_t* number = found->second.integer())
        return *number;
    if (const bool* flag = found->second.boolean())
        return *flag ? 1 : 0;
    return 0;
}

} // namespace

std::vector<QueueEntry> QueueEntriesFromSearchResult(const PlistValue& result)
{
    std::vector<QueueEntry> entries;
    const ValueArray* array = result.array();
    if (array == nullptr)
        return entries;
    entries.reserve(array->size());
    for (const PlistValue& element : *array) {
        const ValueDictionary* queue = element.dictionary();
        if (queue == nullptr)
            continue;
        // The values are matched to the fields of QueueEntry by position. Two neighbours of the
        // same type could be swapped and still compile, so a change in the field order must be
        // made here too.
        entries.push_back({TextOf(*queue, "id"), TextOf(*queue, "name"), TextOf(*queue, "location"),
                           TextOf(*queue, "model"), TextOf(*queue, "comment"), NumberOf(*queue, "paper"),
                           NumberOf(*queue, "duplex"), NumberOf(*queue, "quota"), NumberOf(*queue, "color"),
                           NumberOf(*queue, "status")});
    }
    return entries;
}

const char* PaperSizeToString(std::int64_t paper)
{
    switch (paper) {
    case 1:
        return "Letter";
    case 5:
        return "Legal";
    case 8:
        return "A3";
    case 9:
        return "A4";
    case 11:
        return "A5";
    default:
        return "Unknown";
    }
}

const char* DuplexNumberToString(std::int64_t value)
{
    switch (value) {
    case 0:
        return "ANY";
    case 1:
        return "NO";
    case 2:
        return "YES";
    default:
        return "Unknown";
    }
}

const char* QuotaNumberToString(std::int64_t value)
{
    // Shares the duplex table, as the color does, so a new text there shows up in all three.
    return DuplexNumberToString(value);
}

const char* ColorNumberToString(std::int64_t value)
{
    return DuplexNumberToString(value);
}

const char* PoolNumberToString(std::int64_t value)
{
    switch (value) {
    case 0:
        return "Normal Printer Queue";
    case 1:
        return "Follow Print";
    case 2:
        return "Printer Pool";
    default:
        return "Unknown";
    }
}

const char* StatusNumberToString(bool value)
{
    return value ? "YES" : "NO";
}

QueueDetails DetailsOf(const QueueEntry& queue)
{
    // Also filled by position, in the field order of QueueDetails.
    return {queue.model,
            PaperSizeToString(queue.paper),
            DuplexNumberToString(queue.duplex),
            DuplexNumberToString(queue.quota),
            queue.comment,
            WithArgument(LocalizedText("Status %@"), queue.status == 0 ? "OK" : "Non-Zero")};
}

PanelHeights PanelHeightFor(std::size_t rows, double usableHeight)
{
    // Four rows need 128.5 and are raised to 142, while five take 160.5. With a usable height of
    // 800, thirty rows would need 960.5, so the table becomes 700 and the window 769.
    double table = std::max(kEmptyTableHeight, (kRowHeight + 2) * static_cast<double>(rows) + 0.5);
    // Without a screen (no usable height) nothing limits the table; a tiny screen gives
    // no negative height.
    if (usableHeight > 0 && table >= usableHeight)
        table = std::max(0.0, usableHeight - 100);
    return {table, table + kFrameHeight};
}

std::string SampleBillingValue(const std::string& column, int row)
{
    static constexpr std::array<const char*, kSampleBillingRows> kCodes {"095-29-00", "095-29-01", "097-25-77"};
    static constexpr std::array<const char*, kSampleBillingRows> kNames {
        "Harbour Street Clinic", "Northgate Studio", "Riverside Library"};
    // The range is checked before the cast, since a negative row would turn into a huge index.
    if (row < 0 || row >= kSampleBillingRows)
        return "Unknown";
    if (column == "code")
        return kCodes[static_cast<std::size_t>(row)];
    if (column == "name")
        return kNames[static_cast<std::size_t>(row)];
    if (column == "status")
        return "Valid";
    return "Unknown";
}

} // namespace queuesearch
