/*
 * Trims a held job's texts in place to one of two limits; a second pass changes nothing.
 */
#include "pellorad/pellorad/HeldJobs/HeldJobRecord.h"

#include <initializer_list>

namespace {

template <typename Text>
void Cut(Text& text, std::size_t length)
{
    // Without this test, resize would pad shorter texts with null characters.
    if (text.size() > length)
        text.resize(length);
}

} // namespace

void ThirdRedundancyPrintContext::cutToPlace()
{
    for (std::string* text : {&spoolFileName, &printerAddress, &printerPort, &lprQueueName})
        Cut(*text, kTextLength);
    for (std::wstring* text : {&userName, &documentName})
        Cut(*text, kTextLength);
    // A domain of 300 wide characters keeps its first 254.
    Cut(domain, kShortLength);
    for (std::string* text : {&printerId, &driverId, &configId, &ticketId})
        Cut(*text, kShortLength);
}
