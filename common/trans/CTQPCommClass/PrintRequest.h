// Records of the print request (command 1) and spool done (command 2) as the
// server half reads them, and the enumerations they carry.
#pragma once

#include <cstdint>
#include <string>

namespace trans {

// Operating system a driver is for; i16 on the wire. This workstation sends 1.
enum DriverOS : int32_t {
    DriverOSWorkstation = 1,
};

// Where a job may be handed over; one byte on the wire. Only 0 is fixed here.
enum EHandoverPreference : int32_t {
    HandoverPreferenceNone = 0,
};

// Results of a print request (the reply's i16), passed on unchanged.
enum PrintResult : int16_t {
    PRINT_RES_OK = 0,
    PRINT_RES_WRONG_DRIVER_HARD = 1,
    PRINT_RES_WRONG_DRIVER_SOFT = 2,
    PRINT_RES_ACCESS_DENIED = 3,
    PRINT_RES_PRINTER_STOPPED = 4,
    PRINT_RES_PRINTER_FAILED = 5,
    PRINT_RES_NO_PRINTER_NO_ACTION = 6,
    PRINT_RES_NO_PRINTER_ERASE_QUEUE = 7,
    PRINT_RES_NO_CONTACT_WITH_CLIENT = 8,
};

// One member per request field (fieldN: the field's number in the request
// record, where its meaning belongs to the server), and the exchange's version.
struct PrintRequest {
    std::wstring userName;
    std::wstring domain;
    std::wstring documentName;
    std::string macAddress;
    std::string queueId;
    std::string driverId;
    std::string configurationId;
    std::string field8;
    std::string field9;
    int16_t platformCode = 0;
    uint32_t osMajorVersion = 0;
    uint32_t osMinorVersion = 0;
    uint16_t field13 = 0;
    uint16_t field14 = 0;
    uint16_t field15 = 0;
    std::wstring languageCode;
    std::wstring field22;
    uint32_t sessionId = 0;
    uint32_t field18 = 0;
    // Only the low 32 bits of the sender's 64-bit value travel.
    int32_t field19 = 0;
    std::string dateTime;
    int16_t version = 0;
    bool field21 = false;
    std::wstring field23;
    std::wstring field24;
    uint8_t field25 = 0;
    int32_t field26 = 0;
    std::string field27;
    bool field28 = false;
    int32_t field29 = 0;
    std::wstring field30;
    DriverOS driverOS = DriverOSWorkstation;
    int16_t field32 = 0;
    int16_t field33 = 0;
    bool field34 = false;
};

} // namespace trans
