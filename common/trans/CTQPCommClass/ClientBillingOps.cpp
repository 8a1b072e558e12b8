// Client billing: whether it is active (command 50), the dialog's texts (46),
// the chosen code (47), confirmed or cancelled (48) and the code search (49),
// both halves.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/BatchList.h"
#include "common/trans/CTQPCommClass/ClientBilling.h"
#include "common/trans/CTQPCommClass/MessageSerialisation.h"

#include <utility>

namespace trans {

namespace {

// Server-half parsers: no record 1 gives 1, a version outside min..max gives 2.
Accepted billingRead(uint16_t minVersion, uint16_t maxVersion)
{
    // Only the version limits and the code for a bad version are set; the result for a missing
    // record is left at the default in Accepted.
    Accepted how;
    how.minVersion = minVersion;
    how.maxVersion = maxVersion;
    how.badVersion = 2;
    return how;
}

// One code of a search result, in wire order; allowed travels as its low 16 bits.
void writeBillingCode(CTQPMessage& record, const CTQPBillingCodeBillingCode& code)
{
    // The order differs from the struct's, and readBillingCode must repeat it exactly. Because
    // allowed is cut to 16 bits, 65537 (0x10001) would arrive as 1.
    record.addWString(code.code);
    record.addWString(code.furtherText);
    record.addInteger(static_cast<uint32_t>(code.furtherValue));
    record.addWString(code.name);
    record.addWString(code.furtherText2);
    record.addShort(static_cast<uint16_t>(code.allowed));
}

// Each field is read in a statement of its own, which fixes the order; as arguments of a single
// call the reads could be evaluated in any order.
CTQPBillingCodeBillingCode readBillingCode(CTQPMessage& record)
{
    CTQPBillingCodeBillingCode code;
    code.code = record.getWString();
    code.furtherText = record.getWString();
    code.furtherValue = record.getsInteger();
    code.name = record.getWString();
    code.furtherText2 = record.getWString();
    code.allowed = record.getsShort();
    return code;
}

} // namespace

// ---- workstation half ----

int CTQPWorkstationSends::cbGetCaption(const std::string& token, ClientBillingCaption& caption)
{
    Exchange how;
    how.operation = "cbGetCaption";
    // The 2 passed with the command goes with getFromMessage, which reads the untranslated layout;
    // the version 1 layout carries plain English strings instead.
    return requestReply(
        kCmdBillingCaption, 2, how, [&] { return message::createMessage(token); },
        [&](CTQPMessage& reply) {
            // Read into a local first, so the caller's caption is replaced only once all four
            // texts are in.
            ClientBillingCaption received;
            message::getFromMessage(reply, received);
            caption = std::move(received);
            return 0;
        });
}

int CTQPWorkstationSends::cbSetBillingCode(const SetClientBillingCode& request, SetClientBillingCodeReply& reply)
{
    Exchange how;
    how.operation = "cbSetBillingCode";
    // As with the caption, the reply's messages are read in the untranslated layout, which is why
    // this exchange also uses version 2.
    return requestReply(
        kCmdSetBillingCode, 2, how, [&] { return message::createMessage(request, 2); },
        [&](CTQPMessage& record) {
            SetClientBillingCodeReply received;
            message::getFromMessage(record, received);
            reply = std::move(received);
            return 0;
        });
}

int CTQPWorkstationSends::cbSendCancelOrOk(const std::string& token, const std::string& ticketId, bool confirmed)
{
    Exchange how;
    how.operation = "cbSendCancelOrOk";
    how.sendFailureEnds = false;
    // Only a record builder is passed and no reply handler, so the result says nothing about what
    // the server made of the answer.
    return sendOnly(kCmdBillingCancelOrOk, 1, how, [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            r.addString(token);
            r.addString(ticketId);
            r.addChar(confirmed ? 1 : 0);
        });
    });
}

// Returns 1 without contacting the server when there is no list to fill. Codes are appended, so
// entries already in the list stay, and those read before a failure remain there too.
int CTQPWorkstationSends::cbSearchBillingCode(const std::string& token, bool flag, const std::wstring& searchText,
                                       unsigned int maximum, std::vector<CTQPBillingCodeBillingCode>* codes)
{
    if (codes == nullptr)
        return 1;
    Exchange how;
    how.operation = "cbSearchBillingCode";
    return requestReply(
        kCmdSearchBillingCode, 1, how,
        [&] {
            return buildRecord(1, [&](CTQPMessage& r) {
                r.addString(token);
                r.addChar(flag ? 1 : 0);
                r.addWString(searchText);
                // The wanted maximum is only passed on to the server; the number of codes accepted
                // back is limited by kMaxBillingCodes instead.
                r.addInteger(maximum);
            });
        },
        [&](CTQPMessage& reply, CTrans& transport) {
            // The first reply record holds just the number of codes; the codes follow in batches
            // read straight from the transport.
            const uint32_t announced = reply.getInteger();
            // The count is the peer's: it bounds the reading, never an allocation.
            const uint32_t count = announced > kMaxBillingCodes ? kMaxBillingCodes : announced;
            const bool whole = readListBatches(transport, count, [&](CTQPMessage& record) {
                codes->push_back(readBillingCode(record));
            });
            // A list cut at the limit counts as a failure although its codes were delivered. If
            // the limit were 1000 and the peer announced 1200, 1000 codes would be read and the
            // result would be 2.
            return whole && count == announced ? 0 : 2;
        });
}

int CTQPWorkstationSends::cbActive(const std::string& token, char* active, std::wstring* text, bool* flag)
{
    Exchange how;
    how.operation = "cbActive";
    return requestReply(
        kCmdBillingActive, 1, how, [&] { return message::createMessage(token); },
        [&](CTQPMessage& reply) {
            // All three fields are read before any is handed out, whichever the caller wants:
            // skipping a read for a null pointer would shift the fields after it.
            const auto activeByte = static_cast<char>(reply.getChar());
            std::wstring received = reply.getWString();
            const bool last = reply.getChar() != 0;
            // Each output is optional; a null pointer just drops that value.
            if (active != nullptr)
                *active = activeByte;
            if (text != nullptr)
                *text = std::move(received);
            if (flag != nullptr)
                *flag = last;
            return 0;
        });
}

// ---- server half ----

int CTQPServerSide::cbGetGetCaption(std::string& token)
{
    // Versions 1 and 2 are both accepted because the answer, cbSendGetCaption, can be written in
    // either layout.
    return readAccepted(billingRead(1, 2), [&](CTQPMessage& record, uint16_t) {
        token = record.getString();
        return 0;
    });
}

int CTQPServerSide::cbSendGetCaption(const ClientBillingCaption& caption)
{
    // Checked before anything is built, since addToMessage would write the untranslated layout for
    // every version but 1, including ones this exchange does not know.
    requireProtocol(m_version == 1 || m_version == 2);
    return answerAccepted(message::createMessage(caption, m_version));
}

int CTQPServerSide::cbGetSetBillingCode(SetClientBillingCode& request)
{
    return readAccepted(billingRead(1, 2), [&](CTQPMessage& record, uint16_t) {
        SetClientBillingCode received;
        message::getFromMessage(record, received);
        request = std::move(received);
        return 0;
    });
}

int CTQPServerSide::cbSendGetSetBillingCode(const SetClientBillingCodeReply& reply)
{
    // m_version decides the form of the two messages: English strings for version 1, untranslated
    // values otherwise.
    return answerAccepted(message::createMessage(reply, m_version));
}

int CTQPServerSide::cbGetSendCancelOrOk(std::string& token, std::string& ticketId, bool& confirmed)
{
    // The upper limit is the largest 16-bit number, so every version from 1 up is accepted and
    // read with this one layout.
    return readAccepted(billingRead(1, 0xFFFF), [&](CTQPMessage& record, uint16_t) {
        // Taken into locals in wire order, so the caller's three values change together, after the
        // last field has been read.
        std::string receivedToken = record.getString();
        std::string receivedTicket = record.getString();
        // Any value other than 0 counts as confirmed, though cbSendCancelOrOk sends only 0 or 1.
        const bool receivedConfirmed = record.getChar() != 0;
        token = std::move(receivedToken);
        confirmed = receivedConfirmed;
        ticketId = std::move(receivedTicket);
        return 0;
    });
}

int CTQPServerSide::cbGetActive(std::string& token)
{
    return readAccepted(billingRead(1, 1), [&](CTQPMessage& record, uint16_t) {
        token = record.getString();
        return 0;
    });
}

// Writes the three fields in the order in which cbActive reads them.
int CTQPServerSide::cbGetActiveSendResult(char active, const std::wstring& text, bool flag)
{
    return answerAccepted(buildRecord(1, [&](CTQPMessage& r) {
        r.addChar(static_cast<uint8_t>(active));
        r.addWString(text);
        r.addBool(flag);
    }));
}

int CTQPServerSide::cbGetSearchBillingCode(std::string& token, bool& flag, std::wstring& searchText,
                                          unsigned int& maximum)
{
    // Token, flag, text and maximum come in the order cbSearchBillingCode writes them; the order
    // of the assignments below does not matter.
    return readAccepted(billingRead(1, 1), [&](CTQPMessage& record, uint16_t) {
        std::string receivedToken = record.getString();
        const bool receivedFlag = record.getChar() != 0;
        std::wstring receivedText = record.getWString();
        const uint32_t receivedMaximum = record.getInteger();
        token = std::move(receivedToken);
        maximum = receivedMaximum;
        flag = receivedFlag;
        searchText = std::move(receivedText);
        return 0;
    });
}

// Returns 2 when there is no transport to answer on and 0 once the list has been handed to
// sendListBatches, whose outcome is not looked at here.
int CTQPServerSide::cbSearchBillingCodeSendResult(std::vector<CTQPBillingCodeBillingCode>* codes)
{
    if (!m_transport)
        return 2;
    // A null list is answered like an empty one, with a count of 0, so the workstation still gets
    // the reply it is waiting for.
    const std::vector<CTQPBillingCodeBillingCode> none;
    const auto& list = codes != nullptr ? *codes : none;
    // The count goes first because cbSearchBillingCode uses it to know how many codes to read;
    // each code then forms a record of its own.
    sendListBatches(*m_transport, message::createMessage(static_cast<unsigned int>(list.size())), list,
                    [](const CTQPBillingCodeBillingCode& code) {
                        return buildRecord(1, [&](CTQPMessage& r) { writeBillingCode(r, code); });
                    });
    releaseKept();
    return 0;
}

} // namespace trans
