// A start-client-session request (command 27) as the server half reads it.
#pragma once

#include "common/trans/CTQPCommClass/IPAddress.h"

#include <cstdint>
#include <optional>
#include <string>

// fieldN: the field's number in the request record, where its meaning belongs
// to the server.
struct ClientSessionInfo {
    // The peer of the connection; from version 3 on the address the client sent.
    common::IPAddress clientAddress;
    uint32_t sessionId = 0;
    uint32_t field6 = 0;
    uint32_t field7 = 0;
    std::wstring userName;
    std::wstring domain;
    std::string field8;
    bool field9 = false;
    uint32_t field10 = 0;
    uint32_t field11 = 0;
    std::string field12;
    std::string clientVersion;
    std::wstring field3;
    std::wstring field4;
    // Sent from version 2 on.
    std::optional<std::string> macAddress;
    // Cleared by the parser before it reads anything.
    bool flag = false;
};
