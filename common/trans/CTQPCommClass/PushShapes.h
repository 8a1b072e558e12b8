// Pieces of exchange shared by several command families: how a parser takes
// its record, the connections of an exchange, and single batches on a
// connection that stays open between steps.
#pragma once

#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include <chrono>
#include <memory>
#include <string>

namespace trans::shapes {

// A workstation parser of a push it accepted: 2 for a missing record, another
// version than 1 or a record that ends early; exceptions are caught.
inline Accepted workstationPush()
{
    Accepted how;
    how.missingRecord = 2;
    how.minVersion = 1;
    how.maxVersion = 1;
    how.badVersion = 2;
    how.catchExceptions = true;
    how.failure = 2;
    return how;
}

// A server-half parser: 1 for a missing record, "Protocol not supported"
// outside [minVersion, maxVersion]; exceptions reach the caller.
inline Accepted serverParser(uint16_t minVersion, uint16_t maxVersion, bool release)
{
    Accepted how;
    how.missingRecord = 1;
    how.minVersion = minVersion;
    how.maxVersion = maxVersion;
    how.releaseOnMissing = release;
    how.releaseAfterRead = release;
    return how;
}

// A connection to the object's host and port: one attempt, no texts.
inline Exchange named(const char* operation)
{
    Exchange how;
    how.operation = operation;
    return how;
}

// A connection to another target than the object's host and port.
inline Exchange aimedAt(const std::string& host, uint16_t port, const char* operation)
{
    Exchange how = named(operation);
    how.host = host;
    how.port = port;
    return how;
}

// A push of the server that is answered by no record: it ends when the workstation has
// closed the connection, so a server on the workstation's own machine is still there
// to be traced to its user (root) while the workstation reads the push.
inline Exchange pushedTo(const std::string& host, uint16_t port, const char* operation)
{
    Exchange how = aimedAt(host, port, operation);
    how.afterSend = [](CTrans& transport) {
        transport.awaitPeerClose(std::chrono::seconds(CTQPCommCore::kDefaultTimeoutSeconds));
        return true;
    };
    return how;
}

// One batch holding only `record` (no header record); false when the send failed.
inline bool sendAlone(CTrans& transport, std::unique_ptr<CTQPMessage> record)
{
    transport.setMessage(std::move(record));
    return transport.sendMessages(StatusCallback());
}

// Receives the next batch and takes its record 1; null when none came.
inline std::unique_ptr<CTQPMessage> receiveRecord(CTrans& transport)
{
    if (!transport.getMessages(StatusCallback(), nullptr))
        return nullptr;
    return transport.getMessageIX(1);
}

// The last component of a path: the name a file travels under.
inline std::wstring lastComponent(const std::wstring& path)
{
    const size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A count announced as i16: a negative one carries no items.
inline int announcedCount(int16_t count)
{
    return count < 0 ? 0 : count;
}

} // namespace trans::shapes
