// Peer heartbeat: the asker (command 43) names a port, and the workstation
// connects back to the asker's address there and answers (command 44).
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include <utility>

namespace trans {

// Works in two steps: it reads the asker's request from the accepted connection, then opens a
// connection of its own to deliver the answer. A failed first step ends the call before anything
// is sent.
int CTQPPushReader::sendPelloraHeartbeatAnswer(PelloraHeartbeatType type, const std::string& macAddress,
                                              const std::string& versionText, int value1, int value2, int value3,
                                              int value4)
{
    try {
        std::string peer;
        uint16_t answerPort = 0;
        std::string text;
        Accepted how;
        // A missing record and a version other than 1 both give 1, while an exception gives 2, so
        // the caller can tell an unusable request from a failure.
        how.missingRecord = 1;
        how.releaseOnMissing = true;
        how.minVersion = 1;
        how.maxVersion = 1;
        how.badVersion = 1;
        how.releaseAfterRead = true;
        how.catchExceptions = true;
        how.failure = 2;
        const int read = readAccepted(how, [&](CTQPMessage& record, uint16_t) {
            // The host is taken from the connection and the port from the record. A request naming
            // port 5000 is thus answered at port 5000 of the machine that sent it.
            peer = getClientIp();
            answerPort = record.getShort();
            text = record.getString();
            return 0;
        });
        // Without a readable request there is no port to answer to, so the reader's result is
        // passed on unchanged.
        if (read != 0)
            return read;
        // The answer goes back to the asker only.
        if (peer.empty() || peer == "error")
            return 2;
        Exchange answer;
        answer.operation = "sendPelloraHeartbeatAnswer";
        answer.host = peer;
        answer.port = answerPort;
        return sendOnly(kCmdHeartbeatAnswer, 1, answer, [&] {
            return buildRecord(1, [&](CTQPMessage& r) {
                // Narrowed to 16 bits; getPelloraHeartbeatAnswer reads it signed, so a negative
                // type would come back intact.
                r.addShort(static_cast<uint16_t>(static_cast<int16_t>(type)));
                r.addString(macAddress);
                r.addString(versionText);
                r.addInteger(static_cast<uint32_t>(value1));
                r.addInteger(static_cast<uint32_t>(value2));
                r.addInteger(static_cast<uint32_t>(value3));
                r.addInteger(static_cast<uint32_t>(value4));
                // The asker's own text goes back unchanged as the last field, which lets the asker
                // match the answer to its request.
                r.addString(text);
            });
        });
    } catch (...) {
        return 2;
    }
}

int CTQPServerSide::requestPelloraHeartbeat(const std::string& text, const std::string& host, unsigned short port,
                                           unsigned short answerPort)
{
    // Both kinds of failure are mapped to 1. Success says only that the request went out; the
    // answer arrives later on another connection and is read by getPelloraHeartbeatAnswer.
    Exchange how;
    how.operation = "requestPelloraHeartbeat";
    how.host = host;
    how.port = port;
    how.connectFailure = 1;
    how.failure = 1;
    return sendOnly(kCmdHeartbeatRequest, 1, how, [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            // The port comes first because the answering side reads it before the text. The record
            // holds no host, as that is taken from the connection.
            r.addShort(answerPort);
            r.addString(text);
        });
    });
}

int CTQPServerSide::getPelloraHeartbeatAnswer(std::string& text, std::string& peerAddress,
                                             PelloraHeartbeatType& type, std::string& macAddress,
                                             std::string& versionText, int& value1, int& value2, int& value3,
                                             int& value4)
{
    Accepted how;
    how.missingRecord = 1;
    how.releaseOnMissing = true;
    how.releaseAfterRead = true;
    how.minVersion = 1;
    how.maxVersion = 1;
    how.badVersion = 1;
    how.catchExceptions = true;
    how.failure = 2;
    return readAccepted(how, [&](CTQPMessage& record, uint16_t) {
        // Taken inside the reader, which runs before releaseAfterRead gives up the connection.
        peerAddress = getClientIp();
        type = static_cast<PelloraHeartbeatType>(record.getsShort());
        macAddress = record.getString();
        versionText = record.getString();
        // The four values are sent as unsigned 32-bit integers and read signed, so -1 travels as
        // 0xFFFFFFFF and returns as -1.
        value1 = record.getsInteger();
        value2 = record.getsInteger();
        value3 = record.getsInteger();
        value4 = record.getsInteger();
        text = record.getString();
        return 0;
    });
}

} // namespace trans
