// Records and enumerations of the driver commands: package and configuration
// uploads (6, 7, 10), the printer installation conversation (8, 9), regions
// and printer search (16, 17, 62).
#pragma once

#include "common/trans/CTQPCommClass/PrintRequest.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Kind of an installed queue (u8), carried unchanged from the server.
enum InstallQueueType : int32_t {
    InstallQueueTypeDefault = 0,
};

namespace trans {

class CTQPMessage;

// The server's answer to an install request (u8): 0 refuses.
enum InstallRequestAnswer : int32_t {
    InstallRequestRefused = 0,
    InstallRequestAccepted = 1,
};

// Outcome reported with command 9 (u8).
enum InstallResult : int32_t {
    InstallResultStarted = 0,
    InstallResultFailed = 1,
};

// Search criteria and result bytes, carried unchanged (one byte each).
enum DuplexType : uint8_t {};
enum ColorType : uint8_t {};
enum Quota : uint8_t {};
enum PoolType : uint8_t {};
enum QueueSearchMethod : uint8_t {};

// The argument of uploadDriver.
struct DriverPackage {
    std::wstring path;
    std::wstring names[4];
    DriverOS driverOS = DriverOSWorkstation;
    short formatMajor = 1;
    short formatMinor = 0;
    std::vector<std::pair<std::wstring, std::wstring>> brandModels;
};

// One region.
struct CTQPRegionList {
    std::wstring name;
    int32_t regionId = 0;
    int32_t second = 0;
    int32_t third = 0;
};

// One queue found by a search, or (server half) the search criteria.
struct SearchPrinter {
    int32_t id = 0;
    std::string idText;
    std::wstring name;
    std::wstring location;
    std::wstring comment;
    std::wstring model;
    uint16_t paper = 0;
    DuplexType duplex{};
    ColorType colour{};
    Quota quota{};
    PoolType poolType{};
    bool flag = false;
    uint8_t status = 0;

    // Buffer space to reserve for the record.
    size_t size() const
    {
        return 2 * (name.size() + location.size() + comment.size() + model.size()) + idText.size() + 28;
    }
};

// What an operation object keeps for the driver commands between calls.
struct DriverExchangeState {
    // Package upload (command 7): filled by sendDriverPackageFileName and
    // sendDriverPackageAddBrandModel; the server half fills the lists too.
    std::wstring packagePath;
    std::wstring names[4];
    DriverOS driverOS = DriverOSWorkstation;
    short formatMajor = 1;
    short formatMinor = 0;
    std::deque<std::wstring> brands;
    std::deque<std::wstring> models;
    // Command 16's regions and command 17's results, handed out last first.
    std::vector<CTQPRegionList> regions;
    size_t regionsLeft = 0;
    std::vector<std::unique_ptr<SearchPrinter>> results;
    size_t resultsLeft = 0;
    // The install data record after the short reader, for the long one.
    std::unique_ptr<CTQPMessage> pendingInstallData;
    // Bytes the install files step may take: the package file and the data block together.
    uint64_t installFilesLimit = UINT32_MAX;
};

} // namespace trans
