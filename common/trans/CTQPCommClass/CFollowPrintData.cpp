/*
 * Writes the follow-print fields into a record and reads them back. The calls carry no field
 * names, so writer and reader must stay mirror images: the same fields in the same order and
 * widths.
 */
#include "common/trans/CTQPCommClass/CFollowPrintData.h"

size_t CFollowPrintData::getSize() const
{
    const size_t narrow = printerId.size() + queueId.size() + text12.size();
    const size_t wide = printerName.size() + text2.size() + text3.size() + printerIp.size() + text7.size() +
                        text9.size() + text10.size() + text13.size();
    // Wide characters count two bytes each: a 3-character printerId and a 5-character printerName
    // alone give 3 + 10 + 14 = 27.
    return narrow + 2 * wide + 14;
}

namespace trans {

void writeFollowPrintData(CTQPMessage& record, const CFollowPrintData& data)
{
    record.addString(data.printerId);
    record.addWString(data.printerIp);
    record.addWString(data.text2);
    record.addWString(data.text7);
    record.addWString(data.text3);
    record.addWString(data.printerName);
    // The cast keeps the bits, and the reader's signed getter restores the sign: -1 travels as
    // 0xFFFF.
    record.addShort(static_cast<uint16_t>(data.value8));
    record.addString(data.queueId);
    record.addWString(data.text10);
    record.addWString(data.text9);
    record.addInteger(static_cast<uint32_t>(data.value11));
    record.addString(data.text12);
    record.addWString(data.text13);
}

void readFollowPrintData(CTQPMessage& record, CFollowPrintData& data)
{
    data.printerId = record.getString();
    data.printerIp = record.getWString();
    data.text2 = record.getWString();
    data.text7 = record.getWString();
    data.text3 = record.getWString();
    data.printerName = record.getWString();
    data.value8 = record.getsShort();
    data.queueId = record.getString();
    data.text10 = record.getWString();
    data.text9 = record.getWString();
    data.value11 = record.getsInteger();
    data.text12 = record.getString();
    data.text13 = record.getWString();
}

} // namespace trans
