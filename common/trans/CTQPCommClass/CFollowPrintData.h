// Follow-print data: where a released job went, carried by commands 12 and 60
// after a presence flag. The members travel in an order of their own (see
// writeFollowPrintData); those without a name carry the server's values.
#pragma once

#include "common/trans/CTQPCommClass/CTQPMessage.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct CFollowPrintData {
    std::wstring printerName;
    std::wstring text2;
    std::wstring text3;
    std::string printerId;
    std::string queueId;
    std::wstring printerIp;
    std::wstring text7;
    int16_t value8 = 0;
    std::wstring text9;
    std::wstring text10;
    int32_t value11 = 0;
    std::string text12;
    std::wstring text13;

    // Space to reserve for the fields (the record grows if it is short).
    size_t getSize() const;

    bool operator==(const CFollowPrintData&) const = default;
};

namespace trans {

// The fields in wire order: printerId, printerIp, text2, text7, text3,
// printerName, value8 (i16), queueId, text10, text9, value11 (i32), text12,
// text13. The presence flag is written and read by the commands.
void writeFollowPrintData(CTQPMessage& record, const CFollowPrintData& data);
void readFollowPrintData(CTQPMessage& record, CFollowPrintData& data);

} // namespace trans
