// One print-log record (command 14): a job the workstation printed on its own
// while the server was silent. Members are in wire order.
#pragma once

#include "common/trans/CTQPCommClass/CTQPMessage.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace trans {

// Kind of an offline-printed job; the values are the server's and the caller's.
enum EPrintJobType : int32_t {};

struct CRPrintJob {
    std::wstring userName;
    std::wstring domain;
    std::wstring documentName;
    std::string macAddress;
    std::string printerId;
    std::string driverId;
    std::string configId;
    int16_t platformCode = 0;
    uint32_t value9 = 0;
    uint32_t value10 = 0;
    uint16_t value11 = 0;
    uint16_t value12 = 0;
    uint16_t value13 = 0;
    std::wstring languageCode;
    std::string ticketId;
    uint16_t pages = 0;
    uint32_t jobSize = 0;
    uint16_t paper = 0;
    uint8_t duplex = 0;
    uint8_t colour = 0;
    uint32_t timeCreated = 0;
    uint32_t timeBegan = 0;
    uint32_t timeFinished = 0;
    uint8_t value24 = 0;             // since version 2
    EPrintJobType jobType{};         // since version 3, sent as its low byte
    std::string value26;             // since version 3

    bool operator==(const CRPrintJob&) const = default;
};

// Version the workstation uploads with.
inline constexpr uint16_t kPrintLogVersion = 3;
// The count of an upload is 16 bits wide: a longer queue goes as several uploads.
inline constexpr size_t kMaxPrintLogsPerUpload = 65535;

// A stored record with index 2 holding every field of `job` (version 3).
void writePrintLogRecord(CTQPMessage& record, const CRPrintJob& job);
// Reads a record of `version`: fields 1-23, then 24 from version 2 (else 0),
// 25 and 26 from version 3 (else 0 and empty).
void readPrintLogRecord(CTQPMessage& record, uint16_t version, CRPrintJob& job);

} // namespace trans
