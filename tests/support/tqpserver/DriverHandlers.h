// Driver packages, queue installation and search at the test server: uploads
// (7, 10) and install results (9) are recorded; the installation conversation
// (8), the region search (62) and the printer search (17) answer from the script.
#pragma once

#include "tests/support/tqpserver/Commands.h"
#include "common/trans/CTQPCommClass/DriverTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tqpserver {

// Arrival value of command 7: the record, the pairs and the received file.
struct DriverPackageArrival {
    std::wstring names[4];
    trans::DriverOS driverOS{};
    short formatMajor = 0;
    short formatMinor = 0;
    std::vector<std::pair<std::wstring, std::wstring>> brandModels;
    std::wstring fileName;
    std::vector<uint8_t> fileBytes;
    int result = -1;
};

// Arrival value of command 10.
struct ConfigDataArrival {
    int field1 = 0;
    int field2 = 0;
    int length = 0;
    std::wstring field3, field4, field5, field6;
    std::string field7;
    std::wstring field8;
    unsigned int field9 = 0;
    unsigned int field10 = 0;
    unsigned short field11 = 0;
    std::wstring field12;
    trans::DriverOS driverOS{};
    std::vector<uint8_t> data;
};

// The script of one installation conversation (command 8).
struct InstallScript {
    // Step 1's answer; 0 ends the conversation there.
    char answer = 1;
    // Install data (13 fields).
    std::string field1;
    std::wstring printerName = L"Floor 2 Colour";
    std::wstring field3, field4;
    std::string field5;
    std::wstring model;
    std::string reference = "install-ref-1";
    std::string address = "127.0.0.1";
    std::string field9;
    int port = 9100;
    InstallQueueType queueType = InstallQueueTypeDefault;
    std::wstring field12;
    int field13 = 0;
    // Install files.
    std::string configText;
    std::string driverId = "driver-1";
    // Empty: no package file follows.
    std::wstring packagePath;
    short field3Files = 0;
    short installMethod = 0;
    short configMajor = 1, configMinor = 0;
    short packageMajor = 1, packageMinor = 0;
    // The configuration data (the printer description), none when empty.
    std::vector<uint8_t> configData;
};

// Arrival value of command 8: the request and the workstation's data result.
struct InstallArrival {
    std::wstring printerName;
    std::string queueId;
    short field3 = 0;
    unsigned int osMajor = 0, osMinor = 0;
    unsigned short field6 = 0, field7 = 0, field8 = 0;
    std::wstring language;
    unsigned char field10 = 0;
    trans::DriverOS driverOS{};
    short formatMajor = 0, formatMinor = 0;
    std::string clientVersion;
    // Step 3 (when the conversation got there).
    int dataResult = -1;
    bool flag = false;
    char status = 0;
    std::string driverId;
};

// Arrival value of command 9.
struct InstallResultArrival {
    std::string reference;
    char result = 0;
};

// Command 62: the scripted regions and ids; the arrival is the search path.
struct RegionAnswer {
    std::vector<trans::CTQPRegionList> regions;
    std::vector<int> ids;
};
struct RegionArrival {
    unsigned int field1 = 0;
    unsigned short field2 = 0;
    std::wstring path;
};

// Command 17: the scripted results (sent in order); the arrival the criteria.
struct SearchAnswer {
    std::vector<std::shared_ptr<trans::SearchPrinter>> results;
};
// One search result as a queue the panels show: model "Pellora Test Printer", a
// comment, A4 (9), duplex (2) and status 0.
std::shared_ptr<trans::SearchPrinter> QueueResult(const std::string& id, const std::wstring& name,
                                                  const std::wstring& location,
                                                  const std::wstring& comment = L"By the lifts");

struct SearchArrival {
    trans::SearchPrinter criteria;
    std::wstring user;
    std::wstring domain;
    unsigned int maximum = 0;
    trans::QueueSearchMethod method{};
};

} // namespace tqpserver
