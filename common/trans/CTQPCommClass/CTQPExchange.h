// How the library runs an exchange: the settings of the shapes of exchange and
// their templates. Only the library's own sources (and tests that build
// records by hand) include this; users of the operations include
// CTQPCommClass.h.
#pragma once

#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPMessage.h"
#include "common/trans/CTQPCommClass/CTrans.h"
#include "common/trans/CTQPCommClass/TqpStatus.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace trans {

// How one client exchange (request and reply, or send only) runs and reports.
// Status texts read "CTQPCommClass::" + operation + " openConnection failed"
// (" sendMessages failed", " getMessages failed", " getMessageIX failed"),
// code 0, level 2; nothing is reported with an empty callback.
struct Exchange {
    const char* operation = "";
    StatusCallback callback;
    // The transport reports its own texts through the callback, its batch read
    // under the plain operation name.
    bool transportTexts = true;
    // Results: no connection; no reply record; a send, read or exception failure.
    int connectFailure = 2;
    int missingReply = 2;
    int failure = 2;
    // A failed send or batch read ends the exchange with `failure`; when false it
    // is only reported and the exchange goes on (the missing reply then decides).
    bool sendFailureEnds = true;
    bool receiveFailureEnds = true;
    // Bind the connection to the object's local address; after a failed connect
    // try once more 50 ms later.
    bool bindLocal = false;
    bool retryConnect = false;
    // Another target than the object's host and port (a push to a workstation).
    std::string host;
    uint16_t port = 0;
    // Runs once when no connection could be made, before the result is returned.
    std::function<void()> onConnectFailed;
    // Runs right after the request batch went out (raw-data blocks that follow
    // it); false ends the exchange with `failure`.
    std::function<bool(CTrans&)> afterSend;
    // Exceptions: a std::string is reported as exceptionPrefix + its text
    // (default "CTQPCommClass::" + operation + " exception: "), anything else as
    // "CTQPCommClass::" + operation + " - unknown exception", at exceptionLevel;
    // the result is `failure`. With catchExceptions false they reach the caller.
    int exceptionLevel = kStatusFailure;
    std::string exceptionPrefix;
    bool catchExceptions = true;
};

// How an operation on an accepted connection takes its record.
struct Accepted {
    // Result when record 1 is missing.
    int missingRecord = 1;
    // Versions the operation reads; any other is refused as `badVersion`.
    uint16_t minVersion = 1;
    uint16_t maxVersion = 0xFFFF;
    // kThrowNotSupported throws "Protocol not supported" (caught as any other
    // exception when catchExceptions is set); any other value is returned.
    int badVersion = kThrowNotSupported;
    // Close and release the connection after reading (also after a refused
    // version that is returned), and on a missing record.
    bool releaseAfterRead = false;
    bool releaseOnMissing = false;
    // Exceptions (reported as in Exchange when a callback is set) give `failure`;
    // with catchExceptions false they reach the caller.
    const char* operation = "";
    StatusCallback callback;
    int exceptionLevel = kStatusFailure;
    int failure = 2;
    bool catchExceptions = false;

    static constexpr int kThrowNotSupported = -1000;
};

// ---- templates of the shapes ----

template <typename Fill>
std::unique_ptr<CTQPMessage> CTQPCommCore::buildRecord(uint8_t index, Fill&& fill)
{
    auto record = std::make_unique<CTQPMessage>();
    record->createMessage(0);
    fill(*record);
    record->embedIndex(index);
    record->messageStore();
    return record;
}

template <typename Build, typename Read>
int CTQPCommCore::requestReply(TqpCommand command, uint16_t version, const Exchange& how, Build&& build,
                                Read&& read)
{
    try {
        std::unique_ptr<CTQPMessage> request = build();
        std::unique_ptr<CTrans> transport = openClientTransport(how);
        if (!transport)
            return how.connectFailure;
        if (!sendRequest(*transport, command, version, std::move(request), how))
            return how.failure;
        if (how.afterSend && !how.afterSend(*transport))
            return how.failure;
        if (!receiveReply(*transport, how))
            return how.failure;
        std::unique_ptr<CTQPMessage> reply = transport->getMessageIX(1);
        if (!reply) {
            report(how, " getMessageIX failed");
            return how.missingReply;
        }
        if constexpr (std::is_invocable_v<Read&, CTQPMessage&, CTrans&>)
            return read(*reply, *transport);
        else
            return read(*reply);
    } catch (...) {
        return exceptionResult(how, std::current_exception());
    }
}

template <typename Build>
int CTQPCommCore::sendOnly(TqpCommand command, uint16_t version, const Exchange& how, Build&& build)
{
    try {
        std::unique_ptr<CTQPMessage> request = build();
        std::unique_ptr<CTrans> transport = openClientTransport(how);
        if (!transport)
            return how.connectFailure;
        if (!sendRequest(*transport, command, version, std::move(request), how))
            return how.failure;
        if (how.afterSend && !how.afterSend(*transport))
            return how.failure;
        return 0;
    } catch (...) {
        return exceptionResult(how, std::current_exception());
    }
}

template <typename Read>
int CTQPCommCore::readAccepted(const Accepted& how, Read&& read)
{
    Exchange reporting;
    reporting.operation = how.operation;
    reporting.callback = how.callback;
    reporting.exceptionLevel = how.exceptionLevel;
    reporting.failure = how.failure;
    reporting.catchExceptions = how.catchExceptions;
    try {
        std::unique_ptr<CTQPMessage> record;
        if (performCommSet() && m_transport)
            record = m_transport->getMessageIX(1);
        if (!record) {
            if (how.releaseOnMissing)
                releaseKept();
            return how.missingRecord;
        }
        const bool supported = m_version >= how.minVersion && m_version <= how.maxVersion;
        if (!supported && how.badVersion == Accepted::kThrowNotSupported)
            requireProtocol(false);
        const int result = supported ? read(*record, m_version) : how.badVersion;
        if (how.releaseAfterRead)
            releaseKept();
        return result;
    } catch (...) {
        return exceptionResult(reporting, std::current_exception());
    }
}

// One search result (command 17) as its batch record carries it.
void writeSearchPrinter(CTQPMessage& record, const SearchPrinter& printer);

} // namespace trans
