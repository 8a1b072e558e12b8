// Abstract transport of one TQP connection.
#pragma once

#include "common/trans/CTQPCommClass/CTQPMessage.h"
#include "common/trans/CTQPCommClass/TqpStatus.h"

#include <cstdint>
#include <memory>
#include <string>

namespace trans {

class ITransport {
public:
    virtual ~ITransport() = default;
    virtual void setClientAddress(const std::string& host) = 0;
    virtual void setClientPort(uint16_t port) = 0;
    // A time-out of 0 seconds means 8.
    virtual bool openConnection(int timeoutSeconds, const StatusCallback& callback) = 0;
    virtual bool closeConnection(uint8_t how) = 0;
    // Queues a stored record for the next batch.
    virtual void setMessage(std::unique_ptr<CTQPMessage> message) = 0;
    virtual bool sendMessages(const StatusCallback& callback) = 0;
    // Removes and returns the first received record with that index, or null.
    virtual std::unique_ptr<CTQPMessage> getMessageIX(uint8_t index) = 0;
    // Receives one batch; texts are reported only when both the callback and
    // the operation name are given.
    virtual bool getMessages(const StatusCallback& callback, const char* operationName) = 0;
    virtual uint16_t getProtocolVersion() = 0;
};

} // namespace trans
