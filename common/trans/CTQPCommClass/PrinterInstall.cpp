// The printer installation conversation (command 8 on a kept connection:
// request, answer, install data, its result, install files) and the install
// result (9), both halves.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/PushShapes.h"

#include <algorithm>

namespace trans {

namespace {

// Carries a printer installation between a workstation and a server as one conversation on a
// connection that both sides keep open, and then reports the outcome as a command of its own.
// After the request no step names its command, so the calls on both sides must pair up in order:
// request and answer, install data, its result, then the files. Readers take the fields in exactly
// the order the matching writer adds them, so a change on one side needs the same change on the
// other. The server half chooses what it reads and writes by the protocol version.
constexpr uint16_t kInstallRequestVersion = 10;
// The workstation sends this version and getPrinterInstallResult takes it as both the lowest and
// the highest allowed, so raising it shuts out workstations that still send 1.
constexpr uint16_t kInstallResultVersion = 1;

} // namespace

// ---- workstation half ----

int CTQPWorkstationSends::requestPrinterInstall(const std::wstring& printerName, const std::string& queueId, short field3,
                                         unsigned int osMajor, unsigned int osMinor, unsigned short field6,
                                         unsigned short field7, unsigned short field8, const std::wstring& language,
                                         unsigned char field10, const std::string& clientVersion,
                                         DriverOS driverOS, short formatMajor, short formatMinor,
                                         InstallRequestAnswer& answer)
{
    try {
        // This is the layout of kInstallRequestVersion. The server reads field10 from version 4,
        // clientVersion from 9 and the last three shorts from 10, so fields and version must
        // change together.
        std::unique_ptr<CTQPMessage> request = buildRecord(1, [&](CTQPMessage& r) {
            r.addWString(printerName);
            r.addString(queueId);
            r.addShort(static_cast<uint16_t>(field3));
            r.addInteger(osMajor);
            r.addInteger(osMinor);
            r.addShort(field6);
            r.addShort(field7);
            r.addShort(field8);
            r.addWString(language);
            r.addChar(field10);
            r.addString(clientVersion);
            r.addShort(static_cast<uint16_t>(driverOS));
            r.addShort(static_cast<uint16_t>(formatMajor));
            r.addShort(static_cast<uint16_t>(formatMinor));
        });
        const Exchange how = shapes::named("requestPrinterInstall");
        // The later steps fetch this same connection through keptTransport, so it has to outlive
        // this call. Result 1 means no connection or no answer, 2 an exception.
        CTrans* transport = openKeptConnection(how);
        if (transport == nullptr)
            return 1;
        sendRequest(*transport, kCmdPrinterInstall, kInstallRequestVersion, std::move(request), how);
        std::unique_ptr<CTQPMessage> reply = shapes::receiveRecord(*transport);
        if (!reply)
            return 1;
        answer = static_cast<InstallRequestAnswer>(reply->getChar());
        // Only a refusal ends the conversation here. After another answer the connection stays
        // kept, because getPrinterInstallData reads its batch from it.
        if (answer == InstallRequestRefused)
            releaseKept();
        return 0;
    } catch (...) {
        return 2;
    }
}

// Reads the install data up to field11. The parameters are not in wire order: field1 arrives first
// but is the seventh parameter. The server also sends field12 and field13, which stay unread in
// the record. A missing record and an exception both give 2, and after an exception part way
// through, the fields read so far are already overwritten.
int CTQPWorkstationSends::getPrinterInstallData(std::wstring& field2, std::wstring& field3, std::wstring& field4,
                                         std::string& field5, std::wstring& field6, std::string& field7,
                                         std::string& field1, std::string& field8, std::string& field9, int& field10,
                                         InstallQueueType& field11)
{
    try {
        std::unique_ptr<CTQPMessage> record = shapes::receiveRecord(keptTransport());
        if (!record)
            return 2;
        field1 = record->getString();
        field2 = record->getWString();
        field3 = record->getWString();
        field4 = record->getWString();
        field5 = record->getString();
        field6 = record->getWString();
        field7 = record->getString();
        field8 = record->getString();
        field9 = record->getString();
        field10 = record->getsInteger();
        field11 = static_cast<InstallQueueType>(record->getChar());
        // The long form reads on from here.
        m_drivers.pendingInstallData = std::move(record);
        return 0;
    } catch (...) {
        return 2;
    }
}

// Runs the short form and then takes the two values it left over. The record remembers how far it
// has been read, so field12 and field13 come next without skipping anything. If the short form
// fails, its result is passed on and these two stay untouched.
int CTQPWorkstationSends::getPrinterInstallData(std::wstring& field2, std::wstring& field3, std::wstring& field4,
                                         std::string& field5, std::wstring& field6, std::string& field7,
                                         std::string& field1, std::string& field8, std::string& field9, int& field10,
                                         InstallQueueType& field11, std::wstring& field12, int& field13)
{
    const int result =
        getPrinterInstallData(field2, field3, field4, field5, field6, field7, field1, field8, field9, field10, field11);
    if (result != 0)
        return result;
    try {
        // Moving the record out empties pendingInstallData, so the rest of one record is consumed
        // by one call and freed on return.
        std::unique_ptr<CTQPMessage> record = std::move(m_drivers.pendingInstallData);
        field12 = record->getWString();
        field13 = record->getsInteger();
        return 0;
    } catch (...) {
        return 2;
    }
}

int CTQPWorkstationSends::sendPrinterInstallDataResult(short flag, char status, const std::string& text)
{
    try {
        // On the wire the status comes before the flag, the reverse of the parameter order.
        // getsendPrinterInstallDataResult reads status, flag, text.
        shapes::sendAlone(keptTransport(), buildRecord(1, [&](CTQPMessage& r) {
                              r.addChar(static_cast<uint8_t>(status));
                              r.addShort(static_cast<uint16_t>(flag));
                              r.addString(text);
                          }));
        return 0;
    } catch (...) {
        return 2;
    }
}

// Receives one record, then the file if the record says one follows, then the data block if one
// was announced and the caller gave a buffer. An empty fileName takes the server's name, a filled
// one overrides it, and the name used is written back. File and block share one size limit.
int CTQPWorkstationSends::getPrinterInstallFiles(std::string& field2, const std::wstring& folder, std::wstring& fileName,
                                          std::string& field1, std::unique_ptr<uint8_t[]>* buffer, int& length,
                                          short& field4, short& field3, char& configMajor, char& configMinor,
                                          char& packageMajor, char& packageMinor)
{
    // Set before anything can fail, so that a result other than 0 leaves the caller with length 0.
    length = 0;
    try {
        CTrans& transport = keptTransport();
        std::unique_ptr<CTQPMessage> record = shapes::receiveRecord(transport);
        if (!record)
            return 2;
        field1 = record->getString();
        field2 = record->getString();
        field3 = record->getsShort();
        field4 = record->getsShort();
        // Only the sign of this number is used, to tell whether a block comes. The length handed
        // back is the size actually received.
        const int32_t announced = record->getsInteger();
        std::wstring receivedName = record->getWString();
        const bool fileFollows = record->getChar() != 0;
        // The four version numbers travel as shorts and only their low byte is kept: 0x0103
        // becomes 3.
        configMajor = static_cast<char>(record->getsShort() & 0xFF);
        configMinor = static_cast<char>(record->getsShort() & 0xFF);
        packageMajor = static_cast<char>(record->getsShort() & 0xFF);
        packageMinor = static_cast<char>(record->getsShort() & 0xFF);
        // The check below runs on the name chosen here, so a name given by the caller must pass it
        // as well.
        const std::wstring name = fileName.empty() ? receivedName : fileName;
        const bool wanted = announced > 0 && buffer != nullptr;
        // Refused: what follows is read away so the server ends in step.
        auto refuse = [&] {
            // The block is the last thing the server sends in this step, so it is also the last to
            // be taken off the connection.
            if (wanted) {
                std::unique_ptr<uint8_t[]> dropped;
                uint32_t size = 0;
                transport.receiveData(dropped, size, 0);
            }
            return 2;
        };
        // The server names a file in our folder: one plain component or none.
        if (!name.empty() && !isSafeFileName(name)) {
            // The file precedes the block on the wire, so it has to be discarded before refuse
            // reads the block.
            if (fileFollows)
                transport.discardFile();
            return refuse();
        }
        // Written back only after the check, so a refused name never reaches the caller.
        fileName = name;
        const uint64_t limit = m_drivers.installFilesLimit;
        uint64_t used = 0;
        if (fileFollows) {
            // The limit is held in 64 bits but set in 32, so a larger one is clamped instead of
            // wrapping: 5 GiB becomes 4294967295, where a plain cast would leave 1 GiB.
            transport.setFileSizeLimit(static_cast<uint32_t>(std::min<uint64_t>(limit, UINT32_MAX)));
            // A transfer that was announced and failed fails the step: a caller
            // must never install from a truncated file or block.
            if (!transport.receiveFile(fileName, folder))
                return transport.fileRefused() ? refuse() : 2;
            // Stays 0 when no file follows, which leaves the whole limit to the block.
            used = transport.getTotalBytes();
        }
        if (wanted) {
            // The block may use what the file left over: with a limit of 100 MB and a file of 70
            // MB, 30 MB remain, further capped by kDefaultMaxDataSize. The comparison keeps the
            // unsigned subtraction from wrapping when the file used up the limit.
            const uint64_t left = limit > used ? limit - used : 0;
            std::unique_ptr<uint8_t[]> block;
            uint32_t size = 0;
            if (!transport.receiveData(block, size,
                                       static_cast<uint32_t>(std::min<uint64_t>(left, CTrans::kDefaultMaxDataSize))))
                return 2;
            *buffer = std::move(block);
            length = static_cast<int>(size);
        }
        return 0;
    } catch (...) {
        length = 0;
        return 2;
    }
}

// Takes effect for later getPrinterInstallFiles calls, each of which applies the limit afresh to
// its own file and block together.
void CTQPWorkstationSends::setInstallFilesLimit(uint64_t bytes)
{
    m_drivers.installFilesLimit = bytes;
}

// Works on the connection already kept from an earlier step and does not open one. An exception
// becomes 2.
int CTQPWorkstationSends::getRAW()
{
    try {
        keptTransport().receiveRAW();
        return 0;
    } catch (...) {
        return 2;
    }
}

// Does not use the kept connection of the installation: sendOnly runs it as an exchange of its
// own, so it can follow after the server has released that connection at the end of
// sendPrinterInstallFile.
int CTQPWorkstationSends::sendPrinterInstallResult(const std::string& reference, InstallResult result)
{
    Exchange how = shapes::named("sendPrinterInstallResult");
    how.sendFailureEnds = false;
    return sendOnly(kCmdPrinterInstallResult, kInstallResultVersion, how, [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            r.addString(reference);
            r.addChar(static_cast<uint8_t>(result));
        });
    });
}

// ---- server half ----

int CTQPServerSide::getPrinterInstallRequest(std::wstring& printerName, std::string& queueId, short& field3,
                                            unsigned int& osMajor, unsigned int& osMinor, unsigned short& field6,
                                            unsigned short& field7, unsigned short& field8, std::wstring& language,
                                            unsigned char& field10, DriverOS& driverOS, short& formatMajor,
                                            short& formatMinor, std::string& clientVersion)
{
    // Accepts version 1 and anything newer, since the fields added later are read only when the
    // version has them. The connection is not released after reading, because the answer and the
    // install data go out on it.
    return readAccepted(shapes::serverParser(1, 0xFFFF, false), [&](CTQPMessage& record, uint16_t version) {
        printerName = record.getWString();
        queueId = record.getString();
        field3 = record.getsShort();
        osMajor = record.getInteger();
        osMinor = record.getInteger();
        field6 = record.getShort();
        field7 = record.getShort();
        field8 = record.getShort();
        language = record.getWString();
        // Older requests end earlier, so reading a field their version lacks would run past the
        // record. Below version 9 clientVersion keeps what the caller had in it.
        field10 = version >= 4 ? record.getChar() : 0;
        if (version >= 9)
            clientVersion = record.getString();
        if (version >= 10) {
            driverOS = static_cast<DriverOS>(record.getsShort());
            formatMajor = record.getsShort();
            formatMinor = record.getsShort();
        } else {
            // Requests before version 10 have no driver system of their own, so field3 stands in
            // for it with format 1.0. A version 9 request with field3 = 3 gives driverOS 3,
            // formatMajor 1, formatMinor 0.
            driverOS = static_cast<DriverOS>(field3);
            formatMajor = 1;
            formatMinor = 0;
        }
        return 0;
    });
}

int CTQPServerSide::requestPrinterInstallSendResult(char answer)
{
    requireProtocol(m_version > 0);
    shapes::sendAlone(keptTransport(), buildRecord(1, [&](CTQPMessage& r) { r.addChar(static_cast<uint8_t>(answer)); }));
    // Answer 0 ends the conversation on this side. After another answer the connection must stay
    // kept for sendPrinterInstallData.
    if (answer == 0)
        releaseKept();
    return 0;
}

int CTQPServerSide::sendPrinterInstallData(const std::wstring& field2, const std::wstring& field3,
                                          const std::wstring& field4, const std::string& field5,
                                          const std::wstring& field6, const std::string& field7,
                                          const std::string& field1, const std::string& field8,
                                          const std::string& field9, int field10, InstallQueueType field11,
                                          const std::wstring& field12, int field13)
{
    // field1 goes first, and field12 and field13 go last so that a reader of the short form can
    // stop before them.
    shapes::sendAlone(keptTransport(), buildRecord(1, [&](CTQPMessage& r) {
                          r.addString(field1);
                          r.addWString(field2);
                          r.addWString(field3);
                          r.addWString(field4);
                          r.addString(field5);
                          r.addWString(field6);
                          r.addString(field7);
                          r.addString(field8);
                          r.addString(field9);
                          r.addInteger(static_cast<uint32_t>(field10));
                          r.addChar(static_cast<uint8_t>(field11));
                          r.addWString(field12);
                          r.addInteger(static_cast<uint32_t>(field13));
                      }));
    return 0;
}

// Reads the workstation's reply to the install data. Result 1 means that no record came. There is
// no handler here, so a record that ends early raises its exception in the caller.
int CTQPServerSide::getsendPrinterInstallDataResult(bool& flag, char& status, std::string& text)
{
    requireProtocol(m_version > 0);
    std::unique_ptr<CTQPMessage> record = shapes::receiveRecord(keptTransport());
    if (!record)
        return 1;
    status = static_cast<char>(record->getChar());
    flag = record->getsShort() != 0;
    text = record->getString();
    return 0;
}

// Sends the last step: a record describing the file and the block, then the file, then the block,
// the order in which getPrinterInstallFiles takes them. An empty packagePath means no file, and
// the record then carries an empty name and a 0 flag.
int CTQPServerSide::sendPrinterInstallFile(const std::string& configText, const uint8_t* buffer, int length,
                                          const std::string& driverId, const std::wstring& packagePath, short field3,
                                          short installMethod, short configMajor, short configMinor,
                                          short packageMajor, short packageMinor)
{
    CTrans& transport = keptTransport();
    const bool withFile = !packagePath.empty();
    // Only the last component travels, so the workstation never sees the server's folders:
    // /srv/drivers/a.zip goes out as a.zip.
    const std::wstring name = withFile ? shapes::lastComponent(packagePath) : std::wstring();
    shapes::sendAlone(transport, buildRecord(1, [&](CTQPMessage& r) {
                          r.addString(configText);
                          r.addString(driverId);
                          r.addShort(static_cast<uint16_t>(field3));
                          r.addShort(static_cast<uint16_t>(installMethod));
                          // The place of the version numbers depends on the protocol. Versions 2
                          // to 8 get one byte of configMajor before the length, version 9 and
                          // later get four shorts at the end instead, and version 1 gets neither.
                          if (m_version >= 2 && m_version <= 8)
                              r.addChar(static_cast<uint8_t>(configMajor & 0xFF));
                          r.addInteger(static_cast<uint32_t>(length));
                          r.addWString(name);
                          r.addChar(withFile ? 1 : 0);
                          if (m_version >= 9) {
                              r.addShort(static_cast<uint16_t>(configMajor));
                              r.addShort(static_cast<uint16_t>(configMinor));
                              r.addShort(static_cast<uint16_t>(packageMajor));
                              r.addShort(static_cast<uint16_t>(packageMinor));
                          }
                      }));
    if (withFile) {
        // From version 3 on the file is sent with its name and a place for an accepted byte. Older
        // workstations get an empty name.
        if (m_version >= 3) {
            uint8_t accepted = 0;
            transport.sendFile(packagePath, name, &accepted);
        } else {
            transport.sendFile(packagePath, std::wstring());
        }
    }
    if (buffer != nullptr && length > 0)
        transport.sendData(buffer, static_cast<uint32_t>(length));
    // This is the final step on the kept connection, so it is released only after the file and the
    // block have gone out.
    releaseKept();
    return 0;
}

int CTQPServerSide::getPrinterInstallResult(std::string& reference, char& result)
{
    // Requires exactly kInstallResultVersion. Nothing is sent back from here, and the result is
    // passed on as a plain char for the caller to interpret.
    return readAccepted(shapes::serverParser(kInstallResultVersion, kInstallResultVersion, false),
                        [&](CTQPMessage& record, uint16_t) {
                            reference = record.getString();
                            result = static_cast<char>(record.getChar());
                            return 0;
                        });
}

} // namespace trans
