// Migration of local printers (13, 20, 21), printer actions (22) and the
// driver-distribution-point operations, both halves.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/PushShapes.h"

#include <utility>

namespace trans {

// ---- workstation half ----

int CTQPWorkstationSends::migrateLocalPrinter(const std::string& text1, const std::wstring& wide1, const std::wstring& wide2,
                                       const std::wstring& wide3, const std::wstring& wide4,
                                       const std::wstring& wide5, const std::string& text7, const std::wstring& wide6,
                                       const std::string& text9, std::string& answerText,
                                       MigrateLocalPrinter& answer, bool flag)
{
    // The version argument 2 tells getMigrateLocalPrinter that text9 and the flag close the
    // record. Its reader takes the fields in the order they are added here, so a change to one
    // side needs the same change on the other.
    return requestReply(
        kCmdMigrateLocalPrinter, 2, shapes::named("migrateLocalPrinter"),
        [&] {
            return buildRecord(1, [&](CTQPMessage& r) {
                r.addString(text1);
                for (const std::wstring* text : {&wide1, &wide2, &wide3, &wide4, &wide5})
                    r.addWString(*text);
                r.addString(text7);
                r.addWString(wide6);
                r.addString(text9);
                // The bool travels as one byte, 1 or 0, and the server treats a non-zero byte as
                // true.
                r.addChar(flag ? 1 : 0);
            });
        },
        [&](CTQPMessage& reply) {
            // Both reply fields go into locals first, so if getString throws, answer and
            // answerText still hold what the caller had in them. The order, code before text, is
            // the one getMigrateLocalPrinterSendResult writes.
            const int16_t value = reply.getsShort();
            std::string text = reply.getString();
            answer = static_cast<MigrateLocalPrinter>(value);
            answerText = std::move(text);
            return 0;
        });
}

int CTQPWorkstationSends::migratePrinter(const std::wstring& text1, const std::wstring& text2, const std::wstring& text3,
                                  short value, unsigned int number1, unsigned int number2, unsigned short short1,
                                  unsigned short short2, unsigned short short3, const std::wstring& text4,
                                  unsigned char flag, const CTQPInventoryItem& printer, MigratePrinter& answer,
                                  std::string& answerText1, std::string& answerText2)
{
    // The record does not follow the parameter list: text4 goes out with the other wide strings,
    // and value comes after the three unsigned shorts. getMigratePrinter reads in this wire order,
    // so the parameter order is no guide when a field is added.
    return requestReply(
        kCmdMigratePrinter, 2, shapes::named("migratePrinter"),
        [&] {
            return buildRecord(1, [&](CTQPMessage& r) {
                for (const std::wstring* text : {&text1, &text2, &text3, &text4})
                    r.addWString(*text);
                r.addInteger(number1);
                r.addInteger(number2);
                r.addShort(short1);
                r.addShort(short2);
                r.addShort(short3);
                // The cast keeps the 16 bits, and the server's getsShort restores the sign: a
                // value of -1 travels as 0xFFFF and is read back as -1.
                r.addShort(static_cast<uint16_t>(value));
                writeInventoryPrinter(r, printer);
                // The flag stays last, after the whole printer block, because the server reads it
                // from version 2 on. Placed earlier, it would shift the fields of an older record.
                r.addChar(flag);
            });
        },
        [&](CTQPMessage& reply) {
            // The code and both texts are read before an output changes, so a reply that breaks
            // off with an exception hands out nothing.
            const int16_t result = reply.getsShort();
            std::string first = reply.getString();
            std::string second = reply.getString();
            answer = static_cast<MigratePrinter>(result);
            answerText1 = std::move(first);
            answerText2 = std::move(second);
            return 0;
        });
}

int CTQPWorkstationSends::migratePrinterSendResult(const std::string& text, MigratePrinterResult result)
{
    // No reply is read for this command. The server picks the text and the result up with
    // getMigrateResult, in that order.
    return sendOnly(kCmdMigratePrinterResult, 1, shapes::named("migratePrinterSendResult"), [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            r.addString(text);
            r.addShort(static_cast<uint16_t>(result));
        });
    });
}

int CTQPWorkstationSends::sendPrinterAction(const std::string& text1, PrinterAction action, const std::string& text2,
                                     const std::wstring& wide1, const std::wstring& wide2, const std::wstring& wide3)
{
    return sendOnly(kCmdPrinterAction, 1, shapes::named("sendPrinterAction"), [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            // The action leads the record although it is the second parameter; getPrinterAction
            // reads it first as well.
            r.addShort(static_cast<uint16_t>(action));
            r.addString(text1);
            r.addString(text2);
            r.addWString(wide1);
            r.addWString(wide2);
            r.addWString(wide3);
        });
    });
}

int CTQPWorkstationSends::drhCheckDriverOnDistributionPoint(const std::string&, unsigned short, const std::string&, bool*)
{
    return 2;
}

int CTQPWorkstationSends::drhSendDriverToDistributionPoint(const std::string&, const std::string&, const std::string&,
                                                    unsigned short, const std::string&)
{
    return 2;
}

int CTQPWorkstationSends::drhGetDriverToDistributionPointResult(std::string*, std::string*, char*)
{
    return 2;
}

// ---- server half ----

int CTQPServerSide::getMigrateLocalPrinter(std::string& text1, std::wstring& wide1, std::wstring& wide2,
                                          std::wstring& wide3, std::wstring& wide4, std::wstring& wide5,
                                          std::string& text7, std::wstring& wide6, std::string& text9,
                                          std::string& peerAddress, bool& flag)
{
    // Fields go straight into the caller's variables, unlike on the workstation side, so an
    // exception halfway leaves the earlier ones already changed.
    return readAccepted(shapes::serverParser(1, 2, false), [&](CTQPMessage& r, uint16_t version) {
        peerAddress = getClientIp();
        text1 = r.getString();
        for (std::wstring* text : {&wide1, &wide2, &wide3, &wide4, &wide5})
            *text = r.getWString();
        text7 = r.getString();
        wide6 = r.getWString();
        // A version 1 record ends with wide6. text9 and flag then keep the values the caller
        // passed in, so they need a sensible default before the call.
        if (version >= 2) {
            text9 = r.getString();
            flag = r.getChar() != 0;
        }
        return 0;
    });
}

int CTQPServerSide::getMigrateLocalPrinterSendResult(MigrateLocalPrinter answer, const std::string& answerText)
{
    // This answers the request that getMigrateLocalPrinter has just read, so it must follow that
    // call on the same object. The waiting workstation reads the code first, then the text.
    answerAccepted(buildRecord(1, [&](CTQPMessage& r) {
        r.addShort(static_cast<uint16_t>(answer));
        r.addString(answerText);
    }));
    return 0;
}

int CTQPServerSide::getMigratePrinter(std::wstring& text1, std::wstring& text2, std::wstring& text3, short& value,
                                     unsigned int& number1, unsigned int& number2, unsigned short& short1,
                                     unsigned short& short2, unsigned short& short3, std::wstring& text4,
                                     unsigned char& flag, CInventoryPrinter& printer)
{
    return readAccepted(shapes::serverParser(0, 0xFFFF, false), [&](CTQPMessage& r, uint16_t version) {
        for (std::wstring* text : {&text1, &text2, &text3, &text4})
            *text = r.getWString();
        // The two 32-bit numbers precede the shorts; swapping the groups would still consume the
        // same 14 bytes and give wrong values without an error.
        number1 = r.getInteger();
        number2 = r.getInteger();
        short1 = r.getShort();
        short2 = r.getShort();
        short3 = r.getShort();
        // Signed, unlike the three shorts before it, so that a negative value survives the trip.
        value = r.getsShort();
        // The printer block must be consumed exactly as writeInventoryPrinter wrote it, since the
        // flag is read from the position where this call stops.
        readInventoryPrinter(r, printer);
        // Below version 2 the flag is not read and the caller's value remains.
        if (version >= 2)
            flag = r.getChar();
        return 0;
    });
}

int CTQPServerSide::getMigratePrinterSendResult(MigratePrinter answer, const std::string& answerText1,
                                               const std::string& answerText2)
{
    // Counterpart of the reply reader in migratePrinter: one code and two texts, in that order. It
    // relies on getMigratePrinter having accepted the request before.
    answerAccepted(buildRecord(1, [&](CTQPMessage& r) {
        r.addShort(static_cast<uint16_t>(answer));
        r.addString(answerText1);
        r.addString(answerText2);
    }));
    return 0;
}

int CTQPServerSide::getMigrateResult(std::string& text, MigratePrinterResult& result)
{
    return readAccepted(shapes::serverParser(1, 1, false), [&](CTQPMessage& r, uint16_t) {
        text = r.getString();
        // The workstation sends this as an unsigned 16-bit value; the signed read restores a
        // negative result before the cast to the enum.
        result = static_cast<MigratePrinterResult>(r.getsShort());
        return 0;
    });
}

int CTQPServerSide::getPrinterAction(std::string& text1, PrinterAction& action, std::string& text2,
                                    std::wstring& wide1, std::wstring& wide2, std::wstring& wide3)
{
    return readAccepted(shapes::serverParser(1, 1, false), [&](CTQPMessage& r, uint16_t) {
        // The fields arrive as action, two narrow texts, then three wide ones. The narrow and wide
        // groups use different read calls, so they cannot be mixed.
        action = static_cast<PrinterAction>(r.getsShort());
        text1 = r.getString();
        text2 = r.getString();
        wide1 = r.getWString();
        wide2 = r.getWString();
        wide3 = r.getWString();
        return 0;
    });
}

} // namespace trans
