// Seeds of the workstation_readers target: valid pushes and replies, as the
// server halves of the protocol library write them, behind the reader's byte.
#include "tests/fuzz/Seeds.h"
#include "tests/fuzz/WorkstationReaders.h"

#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPExchange.h"
#include "common/trans/CTQPCommClass/MessageSerialisation.h"

#include <utility>

namespace seeds {

namespace {

using Records = std::vector<std::unique_ptr<trans::CTQPMessage>>;

template <typename Fill>
std::unique_ptr<trans::CTQPMessage> Reply(Fill fill)
{
    return trans::CTQPCommClass::buildRecord(1, fill);
}

std::vector<uint8_t> OneBatch(std::unique_ptr<trans::CTQPMessage> record)
{
    Records records;
    records.push_back(std::move(record));
    return Batch(std::move(records));
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// What the server answers to three 256-byte blocks: the size's low byte, then
// 1 received, for each.
const std::vector<uint8_t> kThreeBlocksReceived = {0, 1, 0, 1, 0, 1};

UntranslatedString Text(const std::wstring& format, const std::wstring& argument)
{
    UntranslatedString value(UntranslatedString::kOwnTextMsgId, format, 0);
    value.addArgument(argument);
    return value;
}

trans::ClientMessage Message(int16_t type, const std::string& id)
{
    trans::ClientMessage message;
    message.type = type;
    message.narrowText = id;
    message.boxType = 3;
    message.answerRequired = true;
    message.captionMessage = Text(L"Pellora %1%", L"\u00e9");
    message.textMessage = UntranslatedString(12, L"", 0);
    message.textMessage.addArgument(42);
    message.trailingValue = 30;
    return message;
}

std::unique_ptr<trans::CTQPMessage> BillingCode(const std::wstring& code, int16_t allowed)
{
    return Reply([&](trans::CTQPMessage& r) {
        r.addWString(code);
        r.addWString(L"further");
        r.addInteger(7);
        r.addWString(L"Name of " + code);
        r.addWString(L"further 2");
        r.addShort(static_cast<uint16_t>(allowed));
    });
}

} // namespace

void AddWorkstationReaderSeeds(std::vector<Seed>& out)
{
    using namespace fuzz;
    auto add = [&out](WorkstationReader reader, const char* name, const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> input{reader};
        Append(input, bytes);
        out.push_back({"workstation_readers", name, std::move(input)});
    };

    {
        Records records;
        records.push_back(trans::createSeqMessage(trans::kCmdMessageRequest, 1));
        records.push_back(message::createMessage(12345u));
        add(kReaderMessageRequest, "message-request", Batch(std::move(records)));
    }
    {
        const std::vector<uint8_t> key = {0x30, 0x0A, 0x02, 0x03, 0x01, 0x00, 0x01, 0x02, 0x03, 0x01, 0x00, 0x01};
        uint32_t sum = 0;
        for (uint8_t byte : key)
            sum += byte;
        std::vector<uint8_t> bytes = OneBatch(Reply([&](trans::CTQPMessage& r) {
            r.addString("key");
            r.addInteger(sum);
        }));
        Append(bytes, {static_cast<uint8_t>(key.size()), 0, 0, 0});
        Append(bytes, key);
        add(kReaderPublicKey, "public-key", bytes);
    }
    {
        std::vector<uint8_t> bytes = kThreeBlocksReceived;
        Append(bytes, OneBatch(Reply([](trans::CTQPMessage& r) {
                   r.addShort(0);
                   r.addWString(L"Willkommen J\u00fcrgen");
               })));
        add(kReaderPasswordLogIn, "password-log-in", bytes);
    }
    add(kReaderUnauthentication, "unauthentication", OneBatch(message::createMessage(true)));
    add(kReaderKerberosDataRequest, "kerberos-data-request",
        OneBatch(message::createMessage(std::make_pair(std::string("PELLORA.TEST"), std::string("pellora/server")))));
    {
        std::vector<uint8_t> bytes = kThreeBlocksReceived;
        Append(bytes, OneBatch(Reply([](trans::CTQPMessage& r) {
                   r.addChar('k');
                   r.addWString(L"PIN ok");
               })));
        add(kReaderPinReply, "pin-reply", bytes);
    }
    {
        trans::ClientBillingCaption caption;
        caption.caption = Text(L"Cost centre for %1%", L"report.pdf");
        caption.narrowText = "narrow";
        caption.codeText = UntranslatedString(3, L"", 0);
        caption.resultText = Text(L"%1% codes", L"7");
        add(kReaderBillingCaption, "billing-caption", OneBatch(message::createMessage(caption, 2)));
    }
    {
        trans::SetClientBillingCodeReply reply;
        reply.accepted = true;
        reply.firstMessage = Text(L"Code %1% accepted", L"P-100");
        reply.secondMessage = UntranslatedString(5, L"", 0);
        add(kReaderSetBillingCode, "set-billing-code", OneBatch(message::createMessage(reply, 2)));
    }
    {
        std::vector<uint8_t> bytes = OneBatch(message::createMessage(2u));
        Append(bytes, OneBatch(BillingCode(L"P-100", 1)));
        Append(bytes, OneBatch(BillingCode(L"P-\u00c4", -1)));
        add(kReaderSearchBillingCode, "search-billing-code", bytes);
    }
    add(kReaderBillingActive, "billing-active", OneBatch(Reply([](trans::CTQPMessage& r) {
            r.addChar(1);
            r.addWString(L"Choose a billing code");
            r.addBool(true);
        })));
    {
        std::vector<uint8_t> bytes = OneBatch(message::createMessage(static_cast<short>(2)));
        Append(bytes, OneBatch(message::createMessage(Message(1, "msg-1"), 2)));
        Append(bytes, OneBatch(message::createMessage(Message(4, "msg-2"), 2)));
        add(kReaderClientMessages, "client-messages", bytes);
    }
    add(kReaderSimpleClientAction, "simple-client-action", OneBatch(Reply([](trans::CTQPMessage& r) {
            r.addString("one");
            r.addShort(2);
            r.addString("three");
            r.addShort(4);
        })));
}

} // namespace seeds
