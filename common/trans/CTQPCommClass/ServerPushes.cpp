// Server pushes of a queue installation or removal (18) and of a direct
// message (19), both halves.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/PushShapes.h"

#include <cctype>
#include <utility>

namespace trans {

// Both fields are read into locals before either output is written, so a read that throws leaves
// the caller's queueId and action as they were.
int CTQPPushReader::getPushInstall(std::string& queueId, PushInstallAction& action)
{
    return readAccepted(shapes::workstationPush(), [&](CTQPMessage& record, uint16_t) {
        // The id is handed on as it came: the daemon judges it.
        std::string queue = record.getString();
        const int16_t value = record.getsShort();
        queueId = std::move(queue);
        // The cast keeps whatever came: a 7 on the wire stays 7 and matches neither enumerator, so
        // test for PushInstallRemove and treat the rest as install.
        action = static_cast<PushInstallAction>(value);
        return 0;
    });
}

int CTQPPushReader::getDirectMessage(std::wstring& text1, std::wstring& text2, unsigned int& number)
{
    return readAccepted(shapes::workstationPush(), [&](CTQPMessage& record, uint16_t) {
        std::wstring first = record.getWString();
        std::wstring second = record.getWString();
        const uint32_t value = record.getInteger();
        text1 = std::move(first);
        text2 = std::move(second);
        number = value;
        return 0;
    });
}

void CTQPServerSide::sendPushInstall(const std::string& host, unsigned short port, const std::string& queueId,
                                    PushInstallAction action)
{
    // Only a removal sends the name in upper case: "Office-1" leaves as "OFFICE-1" for a removal
    // and unchanged for an installation. The work is done on a copy because queueId is const.
    std::string queue = queueId;
    if (action == PushInstallRemove) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (char& c : queue)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    sendOnly(kCmdPushInstall, 1, shapes::pushedTo(host, port, "sendPushInstall"), [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            r.addString(queue);
            r.addShort(static_cast<uint16_t>(action));
        });
    });
}

void CTQPServerSide::sendDirectMessage(const std::string& host, unsigned short port, const std::wstring& text1,
                                      const std::wstring& text2, unsigned int number)
{
    // Text, text, number is the order in which getDirectMessage reads them, so both must change
    // together.
    sendOnly(kCmdDirectMessage, 1, shapes::aimedAt(host, port, "sendDirectMessage"), [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            r.addWString(text1);
            r.addWString(text2);
            r.addInteger(number);
        });
    });
}

} // namespace trans
