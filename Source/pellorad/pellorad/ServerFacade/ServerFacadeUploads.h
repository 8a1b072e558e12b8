// The configuration upload as one plain server request, and the two search helpers
// that nothing in the daemon calls (the search itself lives in ServerFacadeDrivers.h).
#pragma once

#include "common/trans/CTQPCommClass/DriverTypes.h"

#include <cstdint>
#include <string>

// A queue's configuration record (command 10) and its data bytes.
struct ConfigDataUpload {
    const uint8_t* data = nullptr; // `length` bytes, none for 0
    int length = 0;
    int field1 = 0;
    int field2 = 0;
    std::wstring comment;
    std::wstring model;
    std::wstring user;
    std::wstring domain;
    std::string configName;
    std::wstring printerName;
    unsigned long osMajor = 0;
    unsigned long osMinor = 0;
    unsigned short field11 = 0;
    std::wstring language;
    trans::DriverOS driverOS = trans::DriverOSWorkstation;
};

// Sends the record and its bytes: 0 sent, 2 no connection.
int sendConfigData(const std::string& server, uint16_t port, const ConfigDataUpload& upload);
// The same with the fields one by one.
int sendConfigData(const std::string& server, uint16_t port, const uint8_t* data, int field1, int field2,
                   int length, const std::wstring& comment, const std::wstring& model, const std::wstring& user,
                   const std::wstring& domain, const std::string& configName, const std::wstring& printerName,
                   unsigned long osMajor, unsigned long osMinor, unsigned short field11,
                   const std::wstring& language, trans::DriverOS driverOS);

// Kept as the daemon's interface names them; they do nothing.
void SearchRegion();
void getSearchResult();
