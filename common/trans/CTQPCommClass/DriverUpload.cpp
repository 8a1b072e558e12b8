// Driver package upload (7), configuration upload (10) and the test upload
// (6), both halves.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/PlatformShims.h"
#include "common/trans/CTQPCommClass/PushShapes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace trans {

namespace {

// Moves driver packages, configuration data and a test file from the workstation to the server,
// where each reader takes the fields in the order its sender wrote them. For a driver package the
// name and brand/model calls only fill m_drivers, and sendDriverPackageUploadFile then sends
// record 1, one record 2 for each pair and the file last. getDriverPackage queues the arriving
// pairs in m_drivers, and getDriverPackageBrandModel hands them out one at a time. The two
// configuration exchanges take all they send as arguments and need no earlier call.
constexpr uint16_t kDriverPackageVersion = 9;
constexpr uint16_t kConfigDataVersion = 1;
constexpr uint16_t kConfigFileVersion = 1;
// Name under which the test upload travels and is stored.
const wchar_t* const kTestUploadName = L"HEJHOPP.DOC";
const char kTestUploadAnswer[] = "Received";
// The pair count travels as an i16: no more pairs than it can hold are sent.
constexpr size_t kMostPairs = 32767;

} // namespace

// ---- workstation half ----

int CTQPWorkstationSends::sendDriverPackageFileName(const std::wstring& path, const std::wstring& name1,
                                             const std::wstring& name2, const std::wstring& name3,
                                             const std::wstring& name4, DriverOS driverOS, short formatMajor,
                                             short formatMinor)
{
    // Nothing is sent here. The values wait in m_drivers until sendDriverPackageUploadFile, so
    // this call has to come before it.
    m_drivers.packagePath = path;
    m_drivers.names[0] = name1;
    m_drivers.names[1] = name2;
    m_drivers.names[2] = name3;
    m_drivers.names[3] = name4;
    m_drivers.driverOS = driverOS;
    m_drivers.formatMajor = formatMajor;
    m_drivers.formatMinor = formatMinor;
    return 0;
}

// Both lists grow together, so entry i of brands and entry i of models form one pair. The upload
// takes its count from brands alone and relies on this.
int CTQPWorkstationSends::sendDriverPackageAddBrandModel(const std::wstring& brand, const std::wstring& model)
{
    m_drivers.brands.push_back(brand);
    m_drivers.models.push_back(model);
    return 0;
}

// Returns 2 only when no connection could be opened. After that the result is 0, even when a send
// throws.
int CTQPWorkstationSends::sendDriverPackageUploadFile()
{
    try {
        CTrans* transport = openKeptConnection(shapes::named("sendDriverPackageUploadFile"));
        if (transport == nullptr)
            return 2;
        // The same capped number is announced and used for the loop, so the server waits for just
        // as many records as are sent: 40000 queued pairs become 32767 in both places.
        const size_t pairs = std::min(m_drivers.brands.size(), kMostPairs);
        sendRequest(*transport, kCmdDriverPackage, kDriverPackageVersion, buildRecord(1, [&](CTQPMessage& r) {
                        for (const std::wstring& name : m_drivers.names)
                            r.addWString(name);
                        r.addShort(static_cast<uint16_t>(pairs));
                        r.addShort(static_cast<uint16_t>(m_drivers.driverOS));
                        r.addShort(static_cast<uint16_t>(m_drivers.formatMajor));
                        r.addShort(static_cast<uint16_t>(m_drivers.formatMinor));
                    }),
                    shapes::named("sendDriverPackageUploadFile"));
        // Each pair goes out as a record 2 of its own, because getDriverPackage calls getMessages
        // once for each announced pair.
        for (size_t i = 0; i < pairs; ++i) {
            shapes::sendAlone(*transport, buildRecord(2, [&](CTQPMessage& r) {
                                  r.addWString(m_drivers.brands[i]);
                                  r.addWString(m_drivers.models[i]);
                              }));
        }
        // The file must come last, as the server turns to receiveFile only after the announced
        // pairs. It travels under the last component of the path and not under the full local
        // path.
        transport->sendFile(m_drivers.packagePath, shapes::lastComponent(m_drivers.packagePath));
    } catch (...) {
        // Once connected the outcome of the sends does not change the result.
    }
    // Reached after a complete upload and after an exception alike, so neither leaves the kept
    // connection open.
    releaseKept();
    return 0;
}

// Runs the three steps in the order they depend on and turns a failed connection into an
// exception, so a caller of this method never sees a non-zero result.
int CTQPWorkstationSends::uploadDriver(const DriverPackage& package)
{
    sendDriverPackageFileName(package.path, package.names[0], package.names[1], package.names[2],
                              package.names[3], package.driverOS, package.formatMajor, package.formatMinor);
    // The pairs have to be queued before the upload starts, since their count is already part of
    // record 1.
    for (const auto& [brand, model] : package.brandModels)
        sendDriverPackageAddBrandModel(brand, model);
    if (sendDriverPackageUploadFile() != 0)
        throw std::runtime_error("Failed to upload driver package");
    return 0;
}

// Counts the bytes of the current m_transport only, so the figure is 0 whenever there is none.
uint32_t CTQPWorkstationSends::getBytesTransferred() const
{
    return m_transport ? m_transport->getSentBytes() : 0;
}

// Uses a connection of its own and not the kept one. The result is 2 without a connection and
// otherwise 0, because exceptions after that point are swallowed.
int CTQPWorkstationSends::sendConfigData(const uint8_t* data, int field1, int field2, int length,
                                  const std::wstring& field3, const std::wstring& field4, const std::wstring& field5,
                                  const std::wstring& field6, const std::string& field7, const std::wstring& field8,
                                  unsigned int field9, unsigned int field10, unsigned short field11,
                                  const std::wstring& field12, DriverOS driverOS)
{
    Exchange how = shapes::named("sendConfigData");
    try {
        std::unique_ptr<CTrans> transport = openClientTransport(how);
        if (!transport)
            return 2;
        sendRequest(*transport, kCmdConfigData, kConfigDataVersion, buildRecord(1, [&](CTQPMessage& r) {
                        r.addInteger(static_cast<uint32_t>(field1));
                        r.addInteger(static_cast<uint32_t>(field2));
                        r.addWString(field3);
                        r.addWString(field4);
                        r.addWString(field5);
                        r.addWString(field6);
                        r.addString(field7);
                        r.addWString(field8);
                        r.addInteger(field9);
                        r.addInteger(field10);
                        r.addShort(field11);
                        r.addWString(field12);
                        // The length precedes the data, and the reader decides by it whether a
                        // block follows. A negative value survives the casts: -1 travels as
                        // 0xFFFFFFFF and is read back as -1.
                        r.addInteger(static_cast<uint32_t>(length));
                        r.addShort(static_cast<uint16_t>(driverOS));
                    }),
                    how);
        // A positive length must come with data, since the reader waits for the block by the
        // length alone. With a length of 0 or less neither side handles a block.
        if (data != nullptr && length > 0)
            transport->sendData(data, static_cast<uint32_t>(length));
        transport->closeConnection(0);
    } catch (...) {
    }
    return 0;
}

int CTQPWorkstationSends::sendConfigFile(const std::wstring& path, const std::wstring& text2, const std::wstring& text3)
{
    Exchange how = shapes::named("sendConfigFile");
    try {
        std::unique_ptr<CTrans> transport = openClientTransport(how);
        if (!transport)
            return 2;
        sendRequest(*transport, kCmdConfigFile, kConfigFileVersion, buildRecord(1, [&](CTQPMessage& r) {
                        r.addWString(path);
                        r.addWString(text2);
                        r.addWString(text3);
                    }),
                    how);
        // Whatever the local file is called, it travels under the fixed test name. The path itself
        // has already gone in record 1, where the server reads and drops it.
        transport->sendFile(path, kTestUploadName);
        uint32_t size = 0;
        std::unique_ptr<uint8_t[]> text = transport->receiveData(size);
        if (text && size > 0) {
            const char* chars = reinterpret_cast<const char*>(text.get());
            // The length is bounded by size because the answer need not end in a zero byte. The
            // server's answer does: its 9 bytes print as the 8 characters of the word.
            std::printf("DATA: %.*s\n", static_cast<int>(strnlen(chars, size)), chars);
        }
        transport->closeConnection(0);
    } catch (...) {
    }
    return 0;
}

// ---- server half ----

int CTQPServerSide::getDriverPackage(const std::wstring& folder, std::wstring& fileName, std::wstring& name2,
                                    std::wstring& name3, std::wstring& name1, std::wstring& name4,
                                    DriverOS& driverOS, short& formatMajor, short& formatMinor)
{
    // Filled by the record callback and used after it, because the pairs and the file are read
    // outside readAccepted.
    int16_t count = 0;
    Accepted how;
    how.minVersion = 1;
    how.releaseOnMissing = true;
    // Version 0 closes the connection before it is refused.
    if (performCommSet() && m_transport && m_transport->hasMessageIX(1) && m_version == 0) {
        releaseKept();
        requireProtocol(false);
    }
    const int read = readAccepted(how, [&](CTQPMessage& record, uint16_t version) {
        // The strings arrive as name1 to name4, but the parameter list has them as name2, name3,
        // name1, name4. Go by the names and not by the position when changing either.
        name1 = record.getWString();
        name2 = record.getWString();
        name3 = record.getWString();
        name4 = record.getWString();
        count = record.getsShort();
        // Records older than version 9 end after the pair count. Reading on would run past their
        // content, so the operating system becomes 0 and the format 1.0.
        if (version >= kDriverPackageVersion) {
            driverOS = static_cast<DriverOS>(record.getsShort());
            formatMajor = record.getsShort();
            formatMinor = record.getsShort();
        } else {
            driverOS = static_cast<DriverOS>(0);
            formatMajor = 1;
            formatMinor = 0;
        }
        return 0;
    });
    if (read != 0)
        return read;
    CTrans& transport = keptTransport();
    for (int i = 0; i < shapes::announcedCount(count); ++i) {
        std::unique_ptr<CTQPMessage> pair;
        if (transport.getMessages(StatusCallback(), nullptr))
            pair = transport.getMessageIX(2);
        // A pair that does not arrive ends the exchange with 2 before the file is read, which sets
        // it apart from a failed file, reported as 1.
        if (!pair) {
            releaseKept();
            return 2;
        }
        // Both strings are read before either is queued, so an exception while reading cannot put
        // the two lists out of step.
        std::wstring brand = pair->getWString();
        std::wstring model = pair->getWString();
        m_drivers.brands.push_back(std::move(brand));
        m_drivers.models.push_back(std::move(model));
    }
    // The outcome is saved first because transport refers to the kept connection and must not be
    // used once releaseKept has run.
    const bool received = transport.receiveFile(fileName, folder);
    releaseKept();
    return received ? 0 : 1;
}

// Hands out the oldest pair and removes it. The end shows only as two empty strings, since the
// result is 0 either way: after two queued pairs the third call returns both empty.
int CTQPServerSide::getDriverPackageBrandModel(std::wstring& brand, std::wstring& model)
{
    brand.clear();
    model.clear();
    if (m_drivers.brands.empty() || m_drivers.models.empty())
        return 0;
    brand = std::move(m_drivers.brands.front());
    model = std::move(m_drivers.models.front());
    m_drivers.brands.pop_front();
    m_drivers.models.pop_front();
    return 0;
}

int CTQPServerSide::getConfigData(std::unique_ptr<uint8_t[]>& buffer, int& field1, int& field2, int& length,
                                 std::wstring& field3, std::wstring& field4, std::wstring& field5,
                                 std::wstring& field6, std::string& field7, std::wstring& field8,
                                 unsigned int& field9, unsigned int& field10, unsigned short& field11,
                                 std::wstring& field12, DriverOS& driverOS)
{
    Accepted how;
    how.minVersion = 0; // the version is checked after the fields are read
    how.releaseOnMissing = true;
    return readAccepted(how, [&](CTQPMessage& record, uint16_t version) {
        field1 = record.getsInteger();
        field2 = record.getsInteger();
        field3 = record.getWString();
        field4 = record.getWString();
        field5 = record.getWString();
        field6 = record.getWString();
        field7 = record.getString();
        field8 = record.getWString();
        field9 = record.getInteger();
        field10 = record.getInteger();
        field11 = record.getShort();
        field12 = record.getWString();
        length = record.getsInteger();
        // The field is read only from version 9 on. Below that driverOS keeps the value the caller
        // put in it.
        if (version >= 9)
            driverOS = static_cast<DriverOS>(record.getsShort());
        // Versions 1 to 9 pass. The connection is released before the refusal, because the
        // releaseKept further down is not meant to be reached in that case.
        if (version < 1 || version > 9) {
            releaseKept();
            requireProtocol(false);
        }
        // Drops what the caller had in the buffer, so it stays null when no block is announced or
        // when receiving fails. The result is 0 in these cases too, so a caller should test the
        // buffer and not rely on length.
        buffer.reset();
        if (length > 0) {
            uint32_t size = 0;
            if (!keptTransport().receiveData(buffer, size))
                buffer.reset();
        }
        releaseKept();
        return 0;
    });
}

int CTQPServerSide::getConfigFile(const std::wstring& folder, std::wstring& text2, std::wstring& text3)
{
    return readAccepted(shapes::serverParser(1, 1, true), [&](CTQPMessage& record, uint16_t) {
        // Has to be read although it is unused, or text2 would receive the path and text3 the
        // second text.
        record.getWString(); // the sender's own path
        text2 = record.getWString();
        text3 = record.getWString();
        CTrans& transport = keptTransport();
        std::wstring name = kTestUploadName;
        transport.receiveFile(name, folder);
        // sizeof counts the closing zero, so 9 bytes go out. They must be sent before releaseKept,
        // as the workstation waits for them after its file.
        transport.sendData(reinterpret_cast<const uint8_t*>(kTestUploadAnswer), sizeof(kTestUploadAnswer));
        releaseKept();
        return 0;
    });
}

} // namespace trans
