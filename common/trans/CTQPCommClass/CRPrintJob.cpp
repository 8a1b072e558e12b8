/*
 * Packs one offline print job into a record and unpacks it again. The writer always produces the
 * newest layout, while the reader is told the sender's version and leaves out the fields an older
 * sender did not write. Position alone identifies a field, so a new one belongs at the end, behind
 * a version check in the reader.
 */
#include "common/trans/CTQPCommClass/CRPrintJob.h"

namespace trans {

void writePrintLogRecord(CTQPMessage& record, const CRPrintJob& job)
{
    // An empty job asks for 20 + 48 = 68 bytes; each wide character adds two and each narrow one
    // adds one.
    const size_t wide = job.userName.size() + job.domain.size() + job.documentName.size() + job.languageCode.size();
    const size_t narrow = job.macAddress.size() + job.printerId.size() + job.driverId.size() + job.configId.size() +
                          job.ticketId.size() + job.value26.size();
    // Ten texts of 2 + n bytes and 48 bytes of numbers.
    record.createMessage(static_cast<uint32_t>(2 * wide + narrow + 10 * 2 + 48));
    record.addWString(job.userName);
    record.addWString(job.domain);
    record.addWString(job.documentName);
    record.addString(job.macAddress);
    record.addString(job.printerId);
    record.addString(job.driverId);
    record.addString(job.configId);
    record.addShort(static_cast<uint16_t>(job.platformCode));
    record.addInteger(job.value9);
    record.addInteger(job.value10);
    record.addShort(job.value11);
    record.addShort(job.value12);
    record.addShort(job.value13);
    record.addWString(job.languageCode);
    record.addString(job.ticketId);
    record.addShort(job.pages);
    record.addInteger(job.jobSize);
    record.addShort(job.paper);
    record.addChar(job.duplex);
    record.addChar(job.colour);
    record.addInteger(job.timeCreated);
    record.addInteger(job.timeBegan);
    record.addInteger(job.timeFinished);
    record.addChar(job.value24);
    // Only the low byte of the 32-bit enum travels, so a jobType of 0x101 would be read back as 1.
    record.addChar(static_cast<uint8_t>(job.jobType));
    record.addString(job.value26);
    record.embedIndex(2);
    record.messageStore();
}

void readPrintLogRecord(CTQPMessage& record, uint16_t version, CRPrintJob& job)
{
    // Fields go straight into job, so if a read throws, those before it have already been
    // replaced.
    job.userName = record.getWString();
    job.domain = record.getWString();
    job.documentName = record.getWString();
    job.macAddress = record.getString();
    job.printerId = record.getString();
    job.driverId = record.getString();
    job.configId = record.getString();
    job.platformCode = record.getsShort();
    job.value9 = record.getInteger();
    job.value10 = record.getInteger();
    job.value11 = record.getShort();
    job.value12 = record.getShort();
    job.value13 = record.getShort();
    job.languageCode = record.getWString();
    job.ticketId = record.getString();
    job.pages = record.getShort();
    job.jobSize = record.getInteger();
    job.paper = record.getShort();
    job.duplex = record.getChar();
    job.colour = record.getChar();
    job.timeCreated = record.getInteger();
    job.timeBegan = record.getInteger();
    job.timeFinished = record.getInteger();
    // Asking a version 1 record for this byte would read past what its sender wrote.
    job.value24 = version >= 2 ? record.getChar() : 0;
    if (version >= 3) {
        job.jobType = static_cast<EPrintJobType>(record.getChar());
        job.value26 = record.getString();
    } else {
        // Both are reset because the caller may pass a job already used: a version 2 record must
        // not keep the jobType and value26 of an earlier one.
        job.jobType = EPrintJobType{};
        job.value26.clear();
    }
}

} // namespace trans
