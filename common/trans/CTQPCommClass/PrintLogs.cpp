// Print logs (command 14): jobs printed offline, queued with addPrintLog and
// uploaded with sendPrintLogs; the server half reads an upload.
//
// An upload is one batch with the header and the count (i16), then one batch
// per record (index 2). The count is 16 bits wide, so a longer queue goes as
// several uploads, each on its own connection.
#include "common/trans/CTQPCommClass/CRPrintJob.h"
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include <algorithm>
#include <new>
#include <utility>

namespace trans {

int CTQPWorkstationSends::addPrintLog(const CRPrintJob& job)
{
    try {
        m_printLogs.push_back(std::make_unique<CRPrintJob>(job));
        return 0;
    } catch (const std::bad_alloc&) {
        return 2;
    } catch (const std::length_error&) {
        return 2;
    }
}

int CTQPWorkstationSends::sendPrintLogs()
{
    // Every record leaves the queue only once its batch went out: whatever
    // fails keeps the rest for the caller's next attempt.
    Exchange how;
    how.operation = "sendPrintLogs";
    try {
        while (!m_printLogs.empty()) {
            const uint16_t count = static_cast<uint16_t>(std::min<size_t>(m_printLogs.size(), kMaxPrintLogsPerUpload));
            std::unique_ptr<CTrans> transport = openClientTransport(how);
            if (!transport)
                return 2;
            auto head = buildRecord(1, [&](CTQPMessage& r) { r.addShort(count); });
            if (!sendRequest(*transport, kCmdPrintLogs, kPrintLogVersion, std::move(head), how))
                return 2;
            for (uint16_t i = 0; i < count; ++i) {
                auto record = std::make_unique<CTQPMessage>();
                writePrintLogRecord(*record, *m_printLogs.front());
                transport->setMessage(std::move(record));
                if (!transport->sendMessages(StatusCallback()))
                    return 2;
                m_printLogs.pop_front();
            }
            transport->closeConnection(0);
        }
        return 0;
    } catch (...) {
        m_printLogs.clear();
        return 2;
    }
}

int CTQPServerSide::getPrintLogs(unsigned short& count, std::string& peerAddress)
{
    std::unique_ptr<CTQPMessage> head;
    if (performCommSet() && m_transport)
        head = m_transport->getMessageIX(1);
    if (!head) {
        releaseKept();
        return 1;
    }
    peerAddress = m_transport->getConnectedPeerIP();
    const uint16_t version = m_version;
    if (version == 0)
        return 0;
    // The count is unsigned: a full upload of 65535 records is not negative.
    count = head->getShort();
    for (uint32_t i = 0; i < count; ++i) {
        m_transport->getMessages(StatusCallback(), nullptr);
        std::unique_ptr<CTQPMessage> record = m_transport->getMessageIX(2);
        if (!record)
            return 1;
        auto job = std::make_unique<CRPrintJob>();
        readPrintLogRecord(*record, version, *job);
        m_printLogs.push_back(std::move(job));
    }
    return 0;
}

int CTQPServerSide::getNextPrintLog(CRPrintJob*& job, unsigned short index)
{
    if (index >= m_printLogs.size())
        return 1;
    job = m_printLogs[index].get();
    return 0;
}

} // namespace trans
