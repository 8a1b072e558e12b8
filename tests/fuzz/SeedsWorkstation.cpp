// Seeds of the workstation_readers target: valid pushes and replies, as the
// server halves of the protocol library write them, behind the reader's byte.
#include "tests/fuzz/Seeds.h"
#include "tests/fuzz/WorkstationReaders.h"

#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPExchange.h"
#include "common/trans/CTQPCommClass/MessageSerialisation.h"
#include "common/trans/CTQPCommClass/DataTransfer.h"

#include <string>
#include <utility>

namespace seeds {

namespace {

using Records = std::vector<std::unique_ptr<trans::CTQPMessage>>;

// Builds a record with index 1, the one the single-record answers below use. `fill` adds the
// fields, and their order is the order the reader must take them in.
template <typename Fill>
std::unique_ptr<trans::CTQPMessage> Reply(Fill fill)
{
    return trans::CTQPCommClass::buildRecord(1, fill);
}

// The record is moved in with push_back because a braced list would have to copy it, which a
// unique_ptr does not allow. Answers that consist of several batches call this once for each and
// join the results.
std::vector<uint8_t> OneBatch(std::unique_ptr<trans::CTQPMessage> record)
{
    Records records;
    records.push_back(std::move(record));
    return Batch(std::move(records));
}

// `bytes` must not be `out` itself, since a vector cannot insert its own range.
void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// What the server answers to three 256-byte blocks: the size's low byte, then
// 1 received, for each.
const std::vector<uint8_t> kThreeBlocksReceived = {0, 1, 0, 1, 0, 1};

// A value with its own format and one argument to put in it, so "%1% codes" with "7" reads "7
// codes".
UntranslatedString Text(const std::wstring& format, const std::wstring& argument)
{
    UntranslatedString value(UntranslatedString::kOwnTextMsgId, format, 0);
    value.addArgument(argument);
    return value;
}

// Fills only the translatable caption and text; the plain ones keep their defaults. The caption
// brings its own format, while the text is named by id 12 and takes 42 as its argument.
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
        // The cast keeps the 16 bits as they are: -1 is written as 65535, and a reader that takes
        // the field as signed gets -1 back.
        r.addShort(static_cast<uint16_t>(allowed));
    });
}

// Thirteen fields whose filler values name their own place: "three" is the third, "nine" the ninth
// and 13 the thirteenth. A reader that skips or swaps a field shows it at once. Keep the numbering
// when changing the record.
std::unique_ptr<trans::CTQPMessage> InstallData()
{
    return Reply([](trans::CTQPMessage& r) {
        r.addString("one");
        r.addWString(L"Floor 2 Colour");
        r.addWString(L"three");
        r.addWString(L"four");
        r.addString("five");
        r.addWString(L"Acme Laser");
        r.addString("install-ref-1");
        r.addString("10.0.0.9");
        r.addString("nine");
        r.addInteger(9100);
        r.addChar(1);
        r.addWString(L"twelve");
        r.addInteger(13);
    });
}

std::unique_ptr<trans::CTQPMessage> InstallFiles(const std::wstring& packageName, int32_t dataLength)
{
    return Reply([&](trans::CTQPMessage& r) {
        r.addString("cfg-text");
        r.addString("driver-1");
        r.addShort(0);
        r.addShort(0);
        // Has to equal the size of the data block that follows the file transfer; Installation()
        // takes both from the same vector.
        r.addInteger(static_cast<uint32_t>(dataLength));
        r.addWString(packageName);
        r.addChar(1);
        r.addShort(1);
        r.addShort(0);
        r.addShort(2);
        r.addShort(0);
    });
}

// A file transfer: the head, the name as terminated UTF-16 big-endian units, the content.
std::vector<uint8_t> FileTransfer(const std::wstring& name, const std::vector<uint8_t>& content)
{
    std::vector<uint8_t> nameBytes;
    // Writes each character as one unit, high byte first, so '/' becomes 00 2F. Bits above the
    // sixteenth are dropped, so names must keep to characters up to U+FFFF.
    for (const wchar_t c : name) {
        nameBytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(c) >> 8));
        nameBytes.push_back(static_cast<uint8_t>(c));
    }
    // An empty name gets no terminator either, so its length is 0 and not 2. With one, "../x"
    // takes 4 * 2 + 2 = 10 bytes.
    if (!name.empty())
        Append(nameBytes, {0, 0});
    std::vector<uint8_t> bytes(trans::FileTransferHeader::kWireSize);
    // The name's length is given in bytes with the terminator included, not in characters, and has
    // to fit 16 bits. The buffer is sized beforehand because writeTo() is handed only a pointer.
    trans::FileTransferHeader{static_cast<uint32_t>(content.size()), static_cast<uint16_t>(nameBytes.size())}
        .writeTo(bytes.data());
    Append(bytes, nameBytes);
    Append(bytes, content);
    return bytes;
}

// A raw data block: the u32 size, then the bytes.
std::vector<uint8_t> DataBlock(const std::vector<uint8_t>& content)
{
    const auto size = static_cast<uint32_t>(content.size());
    // Lowest byte first, the reverse of the order used for the units of a file name: a size of 5
    // becomes 5, 0, 0, 0.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                                  static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
    Append(bytes, content);
    return bytes;
}

// The whole installation conversation as the server sends it, step 4 offering a
// package under `name` (field 6 and the transfer's own name).
std::vector<uint8_t> Installation(const std::wstring& name)
{
    // Its size, 5, goes into the InstallFiles() record as well as into the block at the end.
    const std::vector<uint8_t> description = {'*', 'P', 'P', 'D', '\n'};
    // The parts are joined in the order the conversation runs: a one-byte answer, the install
    // data, the file list, the package, the description. They form one stream with nothing between
    // them, so a wrong length in one shifts everything after it.
    std::vector<uint8_t> bytes = OneBatch(Reply([](trans::CTQPMessage& r) { r.addChar(1); }));
    Append(bytes, OneBatch(InstallData()));
    Append(bytes, OneBatch(InstallFiles(name, static_cast<int32_t>(description.size()))));
    Append(bytes, FileTransfer(name, {'P', 'K', 0x03, 0x04, 'd', 'r', 'i', 'v', 'e', 'r'}));
    Append(bytes, DataBlock(description));
    return bytes;
}

// Only the id, its text and the name vary, which is enough to tell the hits of one search apart;
// the other fields are the same for each.
trans::SearchPrinter Found(int32_t id, const std::string& idText, const std::wstring& name)
{
    trans::SearchPrinter p;
    p.id = id;
    p.idText = idText;
    p.name = name;
    p.location = L"Floor 2";
    p.comment = L"By the lifts";
    p.model = L"Acme Laser";
    p.paper = 9;
    p.duplex = trans::DuplexType{2};
    p.flag = true;
    return p;
}

std::unique_ptr<trans::CTQPMessage> SearchResult(const trans::SearchPrinter& p)
{
    // The library's own writer lays out the fields, so the seed stays in step with its format.
    return Reply([&](trans::CTQPMessage& r) { trans::writeSearchPrinter(r, p); });
}

} // namespace

// Each input is one byte that picks the reader, followed by all that the server would send in that
// exchange. Where an answer starts with a count, the number of batches appended after it has to
// match.
void AddWorkstationReaderSeeds(std::vector<Seed>& out)
{
    using namespace fuzz;
    auto add = [&out](WorkstationReader reader, const char* name, const std::vector<uint8_t>& bytes) {
        // Braces again give a single element holding the reader's number, not that many zeros.
        std::vector<uint8_t> input{reader};
        Append(input, bytes);
        out.push_back({"workstation_readers", name, std::move(input)});
    };

    {
        Records records;
        records.push_back(trans::createSeqMessage(trans::kCmdMessageRequest, 1));
        // The u suffix selects the overload for unsigned integers; other calls below pick theirs
        // with a bool, a cast to short or a pair of strings.
        records.push_back(message::createMessage(12345u));
        add(kReaderMessageRequest, "message-request", Batch(std::move(records)));
    }
    {
        const std::vector<uint8_t> key = {0x30, 0x0A, 0x02, 0x03, 0x01, 0x00, 0x01, 0x02, 0x03, 0x01, 0x00, 0x01};
        // The record carries the sum of the key's bytes, 72 for these twelve. It is computed here,
        // so it stays right when the key changes.
        uint32_t sum = 0;
        for (uint8_t byte : key)
            sum += byte;
        std::vector<uint8_t> bytes = OneBatch(Reply([&](trans::CTQPMessage& r) {
            r.addString("key");
            r.addInteger(sum);
        }));
        // The key follows the record as a raw block with its size in front: 12, 0, 0, 0. Only the
        // low byte is filled in, so a key in this seed must stay below 256 bytes.
        Append(bytes, {static_cast<uint8_t>(key.size()), 0, 0, 0});
        Append(bytes, key);
        add(kReaderPublicKey, "public-key", bytes);
    }
    {
        // The six bytes acknowledging the blocks come before the result, as the server answers
        // each block while it is being sent. The constant is copied so that it can be extended.
        std::vector<uint8_t> bytes = kThreeBlocksReceived;
        Append(bytes, OneBatch(Reply([](trans::CTQPMessage& r) {
                   r.addShort(0);
                   r.addWString(L"Willkommen J\u00fcrgen");
               })));
        add(kReaderPasswordLogIn, "password-log-in", bytes);
    }
    add(kReaderUnauthentication, "unauthentication", OneBatch(message::createMessage(true)));
    // The strings are built explicitly so that the pair holds std::string; plain literals would
    // make a pair of pointers, which is another type.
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
        // An unsigned count of 2, then one batch for each code. The second has a non-ASCII code
        // and -1 in its last field.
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
        // Here the count is a short, unlike the unsigned one of the billing codes, so the cast is
        // part of the format.
        std::vector<uint8_t> bytes = OneBatch(message::createMessage(static_cast<short>(2)));
        Append(bytes, OneBatch(message::createMessage(Message(1, "msg-1"), 2)));
        Append(bytes, OneBatch(message::createMessage(Message(4, "msg-2"), 2)));
        add(kReaderClientMessages, "client-messages", bytes);
    }
    {
        std::vector<uint8_t> bytes = OneBatch(Reply([](trans::CTQPMessage& r) { r.addChar(1); }));
        Append(bytes, OneBatch(InstallData()));
        add(kReaderInstallData, "install-data", bytes);
    }
    add(kReaderInstallFiles, "install-files", Installation(L"MacPrinterDriverPackage.zip"));
    // A server naming the package so that it would leave the receive folder.
    const std::pair<const char*, std::wstring> badNames[] = {
        {"dotdot-slash-x", L"../x"}, {"a-slash-b", L"a/b"}, {"dotdot", L".."},
        {"dot", L"."},               {"control-byte", L"p\u0007.zip"}, {"empty", L""},
    };
    // Does not use `add`, which leaves the prefix at its default "seed-". These get "regress-"
    // instead, so the first is named regress-install-files-name-dotdot-slash-x. The bad name is
    // sent in both places, the record and the transfer.
    for (const auto& [name, packageName] : badNames) {
        std::vector<uint8_t> input{kReaderInstallFiles};
        Append(input, Installation(packageName));
        out.push_back({"workstation_readers", std::string("install-files-name-") + name, std::move(input), "regress-"});
    }
    {
        // The count, 3, matches the three results below, each in a batch of its own.
        std::vector<uint8_t> bytes = OneBatch(Reply([](trans::CTQPMessage& r) { r.addShort(3); }));
        Append(bytes, OneBatch(SearchResult(Found(1, "Q-1", L"Floor 2 Colour"))));
        Append(bytes, OneBatch(SearchResult(Found(2, "Q-2", L"Empfang \u00c4"))));
        Append(bytes, OneBatch(SearchResult(Found(3, "Q-3", L"Lobby"))));
        add(kReaderPrinterSearch, "printer-search", bytes);
    }
    {
        std::vector<uint8_t> bytes = OneBatch(Reply([](trans::CTQPMessage& r) {
            // 2 and 1 match what follows: two records of four fields, then one record with a
            // single integer.
            r.addShort(2);
            r.addShort(1);
        }));
        // Only the first element spells out the pair type; the second, {7, ...}, is converted to
        // it.
        for (const auto& region : {std::pair<int, std::wstring>{4, L"North"}, {7, L"S\u00fcd"}}) {
            Append(bytes, OneBatch(Reply([&](trans::CTQPMessage& r) {
                       r.addInteger(static_cast<uint32_t>(region.first));
                       r.addInteger(5);
                       r.addWString(region.second);
                       r.addInteger(6);
                   })));
        }
        Append(bytes, OneBatch(Reply([](trans::CTQPMessage& r) { r.addInteger(11); })));
        add(kReaderRegionSearch, "region-search", bytes);
    }
    // Strings and shorts alternate, and each value names its own place, so a field read out of
    // order is easy to see.
    add(kReaderSimpleClientAction, "simple-client-action", OneBatch(Reply([](trans::CTQPMessage& r) {
            r.addString("one");
            r.addShort(2);
            r.addString("three");
            r.addShort(4);
        })));
}

} // namespace seeds
