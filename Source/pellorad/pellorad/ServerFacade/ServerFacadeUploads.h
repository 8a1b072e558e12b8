// The configuration upload as one plain server request, and the two search helpers
// that nothing in the daemon calls (the search itself lives in ServerFacadeDrivers.h).
#pragma once

#include "common/trans/CTQPCommClass/DriverTypes.h"

#include <cstdint>
#include <string>

// A queue's configuration record (command 10) and its `length` data bytes (none for
// 0): 0 sent, 2 no connection.
int sendConfigData(const std::string& server, uint16_t port, const uint8_t* data, int field1, int field2,
                   int length, const std::wstring& comment, const std::wstring& model, const std::wstring& user,
                   const std::wstring& domain, const std::string& configName, const std::wstring& printerName,
                   unsigned long osMajor, unsigned long osMinor, unsigned short field11,
                   const std::wstring& language, trans::DriverOS driverOS);

// Kept as the daemon's interface names them; they do nothing.
void SearchRegion();
void getSearchResult();
