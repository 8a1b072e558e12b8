// The held-job record: everything needed to print one held job without the server.
// The bottom of the held-job room: it includes nothing of the room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Texts longer than their place are cut to fit (cutToPlace) before the job is held.
struct ThirdRedundancyPrintContext {
    static constexpr std::size_t kTextLength = 1023;  // bytes, or wide characters
    static constexpr std::size_t kShortLength = 254;  // bytes, or wide characters

    std::string spoolFileName;
    std::string printerAddress;
    std::string printerPort;  // decimal text
    std::wstring userName;
    std::string lprQueueName;
    std::wstring documentName;
    // The user's domain or, when no client of that user is known, the MAC address.
    std::wstring domain;
    std::string printerId;  // the queue id
    std::string driverId;
    std::string configId;
    std::string ticketId;  // empty when the server gave none
    std::int32_t pages = 0;
    std::int32_t size = 0;
    std::int32_t paper = 0;
    std::int32_t duplex = 0;
    std::int32_t colour = 0;
    std::int64_t timeCreated = 0;  // seconds since 1970: the spool-done time

    // Cuts every text that is longer than its place.
    void cutToPlace();
};
