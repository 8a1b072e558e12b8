// Inventory (command 15: a header and one acknowledged batch per printer) and
// the inventory print job (53), both halves.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/PlatformShims.h"
#include "common/trans/CTQPCommClass/PushShapes.h"

#include <utility>

namespace trans {

// The sequence of add calls must match the get calls of readInventoryPrinter one for one, so a
// field can only be added or moved in both together.
void writeInventoryPrinter(CTQPMessage& record, const InventoryPrinterFields& printer)
{
    record.addString(printer.text1);
    for (const std::wstring& text : printer.wide)
        record.addWString(text);
    record.addString(printer.text11);
    record.addWString(printer.text12);
    record.addShort(printer.number13);
    record.addWString(printer.text14);
    record.addChar(printer.value15);
}

void readInventoryPrinter(CTQPMessage& record, InventoryPrinterFields& printer)
{
    // Filled locally and moved out at the end: when the record ends early and a getter throws, the
    // caller's printer keeps its old content.
    InventoryPrinterFields read;
    read.text1 = record.getString();
    for (std::wstring& text : read.wide)
        text = record.getWString();
    read.text11 = record.getString();
    read.text12 = record.getWString();
    read.number13 = record.getShort();
    read.text14 = record.getWString();
    read.value15 = record.getChar();
    printer = std::move(read);
}

namespace {

// The acknowledgement of the header and of each printer: record 1 holding u8 0.
std::unique_ptr<CTQPMessage> acknowledgement()
{
    return CTQPCommClass::buildRecord(1, [](CTQPMessage& r) { r.addChar(0); });
}

// Older inventories are not acknowledged: the server paces them instead.
constexpr unsigned kHeaderPauseMs = 600;
// The pause follows each printer, the last one included: an old inventory of 10 printers takes at
// least 600 + 10 * 200 = 2600 ms.
constexpr unsigned kPrinterPauseMs = 200;

} // namespace

// ---- workstation half ----

int CTQPWorkstationSends::createInventory(const std::wstring& text1, const std::wstring& text2, const std::wstring& text3,
                                   short kept, unsigned int number1, unsigned int number2, unsigned short short1,
                                   unsigned short short2, unsigned short short3, const std::wstring& text4,
                                   unsigned char flag)
{
    // Starts a new inventory, so it has to come before addInventoryPrinter: printers added earlier
    // are dropped here. sendInventory does not empty the list, so calling it again sends the same
    // printers again.
    m_inventoryItems.clear();
    m_inventoryHeader = InventoryHeader{text1, text2, text3, kept, number1, number2, {short1, short2, short3},
                                       text4, flag};
    return 0;
}

int CTQPWorkstationSends::addInventoryPrinter(const CTQPInventoryItem& printer)
{
    // Keeps a copy, so the caller may change or destroy its item before sendInventory runs.
    m_inventoryItems.push_back(std::make_unique<CTQPInventoryItem>(printer));
    return 0;
}

int CTQPWorkstationSends::sendInventory()
{
    // The count travels as u16: a longer list would put the server out of step.
    if (m_inventoryItems.size() > kMaxInventoryPrinters)
        return 2;
    Exchange how = shapes::named("sendInventory");
    try {
        std::unique_ptr<CTrans> transport = openClientTransport(how);
        if (!transport)
            return 2;
        const InventoryHeader& h = m_inventoryHeader;
        // The texts travel as text2, text3, text4, text1, not in parameter order; getInventoryData
        // reads them in that same order. The printer count comes last and tells the server how
        // many records follow.
        sendRequest(*transport, kCmdInventory, 3, buildRecord(1, [&](CTQPMessage& r) {
                        r.addWString(h.text2);
                        r.addWString(h.text3);
                        r.addWString(h.text4);
                        r.addWString(h.text1);
                        r.addInteger(h.number1);
                        r.addInteger(h.number2);
                        for (uint16_t value : h.shorts)
                            r.addShort(value);
                        r.addChar(h.flag);
                        r.addShort(static_cast<uint16_t>(m_inventoryItems.size()));
                    }),
                    how);
        // Waits for the header's acknowledgement before the first printer goes out. Only the
        // arrival of a record counts; its content is not looked at.
        if (!shapes::receiveRecord(*transport))
            return 2;
        // Runs in lock-step, one printer and then one reply, so n printers mean n + 1 replies
        // including the header's. A missing reply ends the transfer with 2, and the server may by
        // then have received some of the printers.
        for (const auto& item : m_inventoryItems) {
            shapes::sendAlone(*transport, buildRecord(1, [&](CTQPMessage& r) { writeInventoryPrinter(r, *item); }));
            if (!shapes::receiveRecord(*transport))
                return 2;
        }
        transport->closeConnection(0);
        return 0;
    } catch (...) {
        // Exceptions from connecting, building or sending all end here, so callers see the same 2
        // as for a missing reply.
        return 2;
    }
}

int CTQPWorkstationSends::sendInventoryPrintJob(const COInventoryPrintJob& job)
{
    Exchange how = shapes::named("sendInventoryPrintJob");
    return sendOnly(kCmdInventoryPrintJob, 1, how, [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            // This order is mirrored by getInventoryPrintJob. The casts to unsigned change the
            // type but not the bits: -1 in an integer travels as 0xFFFFFFFF, and the signed
            // getters on the other side restore it.
            for (int32_t value : job.integers)
                r.addInteger(static_cast<uint32_t>(value));
            for (int16_t value : job.shorts)
                r.addShort(static_cast<uint16_t>(value));
            r.addWString(job.text1);
            r.addShort(static_cast<uint16_t>(job.short8));
            for (const std::wstring& text : job.texts)
                r.addWString(text);
            r.addShort(static_cast<uint16_t>(job.short9));
            r.addWString(job.text2);
            r.addChar(job.byte1);
            r.addChar(job.byte2);
            r.addInteger(static_cast<uint32_t>(job.integer4));
        });
    });
}

// ---- server half ----

bool CTQPServerSide::getInventoryData(std::wstring& text1, std::wstring& text2, std::wstring& text3, short&,
                                     unsigned int& number1, unsigned int& number2, unsigned short& short1,
                                     unsigned short& short2, unsigned short& short3, std::wstring& text4,
                                     std::vector<CInventoryPrinter>& printers, uint8_t& flag, char& version)
{
    // Declared outside the lambda because the printers are received after the header has been
    // read. The unnamed short& stays untouched, as the matching value is not sent.
    int count = 0;
    const int header = readAccepted(shapes::serverParser(0, 0xFFFF, false), [&](CTQPMessage& r, uint16_t v) {
        version = static_cast<char>(v);
        text2 = r.getWString();
        text3 = r.getWString();
        text4 = r.getWString();
        text1 = r.getWString();
        number1 = r.getInteger();
        number2 = r.getInteger();
        short1 = r.getShort();
        short2 = r.getShort();
        short3 = r.getShort();
        // Version 2 added this byte in front of the count. Reading it from an older header would
        // swallow the first byte of the count; for such a header the caller's flag keeps its
        // value.
        if (v >= 2)
            flag = r.getChar();
        count = r.getShort();
        return 0;
    });
    if (header != 0)
        return false;
    // char may be signed, so the cast back matters: a version of 200 can be stored as -56 and must
    // still compare as 200.
    const bool acknowledged = static_cast<unsigned char>(version) >= 3;
    CTrans& transport = keptTransport();
    auto answer = [&](unsigned pauseMs) {
        if (acknowledged)
            shapes::sendAlone(transport, acknowledgement());
        else
            Sleep(pauseMs);
    };
    answer(kHeaderPauseMs);
    // A count of 0 skips the loop and succeeds. Printers are appended to the caller's list without
    // clearing it, and those received before a false return stay there, so the list is complete
    // only when the result is true.
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<CTQPMessage> record = shapes::receiveRecord(transport);
        if (!record)
            return false;
        CInventoryPrinter printer;
        readInventoryPrinter(*record, printer);
        printers.push_back(std::move(printer));
        // Must follow the read: a sender that waits for acknowledgements holds back the next
        // printer until this one is answered.
        answer(kPrinterPauseMs);
    }
    return true;
}

int CTQPServerSide::getInventoryPrintJob(COInventoryPrintJob& job)
{
    Accepted how = shapes::serverParser(1, 1, false);
    how.badVersion = 2;
    return readAccepted(how, [&](CTQPMessage& r, uint16_t) {
        // Read into a local job and moved out after the last field, so a record that ends early
        // leaves the caller's job as it was.
        COInventoryPrintJob read;
        for (int32_t& value : read.integers)
            value = r.getsInteger();
        for (int16_t& value : read.shorts)
            value = r.getsShort();
        read.text1 = r.getWString();
        read.short8 = r.getsShort();
        for (std::wstring& text : read.texts)
            text = r.getWString();
        read.short9 = r.getsShort();
        read.text2 = r.getWString();
        read.byte1 = r.getChar();
        read.byte2 = r.getChar();
        read.integer4 = r.getsInteger();
        // Taken from the connection rather than the record, so it is the peer's address as seen by
        // this side.
        read.clientIp = getClientIp();
        job = std::move(read);
        return 0;
    });
}

} // namespace trans
