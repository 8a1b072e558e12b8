// Bytes of the local packets as they cross the socket. The layouts are pinned by the
// static_asserts of LocalPackets.h; these tests build records the way a peer does and
// compare their bytes with fixtures written at explicit offsets.
#include "Common/LocalPackets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Common/PacketText.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the whole object, any padding included, so a stray byte between fields fails the
// comparison. The tests therefore value-initialise each record before filling it.
template <typename Record>
Bytes BytesOf(const Record& record)
{
    Bytes bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return bytes;
}

// Writes the lowest byte first by shifting, whatever the byte order of the machine: 0x01020304
// becomes 04 03 02 01. The offset is not checked, so the caller must leave room for four bytes.
void Put32(Bytes& bytes, std::size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Put16(Bytes& bytes, std::size_t offset, uint16_t value)
{
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// The low half goes first, so 0x0102030405060708 is stored as 08 07 06 05 04 03 02 01.
void Put64(Bytes& bytes, std::size_t offset, uint64_t value)
{
    Put32(bytes, offset, static_cast<uint32_t>(value));
    Put32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

// Writes no NUL; the zeros already in the fixture end the text.
void PutText(Bytes& bytes, std::size_t offset, const std::string& text)
{
    std::memcpy(bytes.data() + offset, text.data(), text.size());
}

// Each character takes four bytes: "CORP" at offset 16 fills bytes 16 to 31, with the R at 24.
void PutWide(Bytes& bytes, std::size_t offset, const std::u32string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        Put32(bytes, offset + 4 * i, text[i]);
}

// A header as a peer sees it: "LPQP", type, id, size.
Bytes Fixture(uint32_t size, uint32_t type, uint32_t id)
{
    // The size serves both as the length of the fixture and as the value in its header, and the
    // rest stays zero. A test has to set only the fields it expects to be non-zero.
    Bytes bytes(size, 0);
    const uint8_t magic[4] = {0x4C, 0x50, 0x51, 0x50};
    std::memcpy(bytes.data(), magic, 4);
    Put32(bytes, 4, type);
    Put32(bytes, 8, id);
    Put32(bytes, 12, size);
    return bytes;
}

// The size comes from the record's own type while the fixtures spell it as a number, so a changed
// layout shows up as a difference. The id is no argument of InitPacketHeader and is set after it.
template <typename Record>
void InitHeader(Record& record, uint32_t type, uint32_t id)
{
    InitPacketHeader(&record.fHeader, type, sizeof(Record), false);
    record.fHeader.fID = id;
}

TEST(LocalPackets, EveryTypeHasItsSize)
{
    // The position in the list is the type number. Types 4 and 29 have size 0, the same answer an
    // unknown type gets, so a caller cannot tell them apart by size.
    const uint32_t expected[] = {
        20, 20, 16, 8208, 0, 12312, 4120, 48, 160, 1688, 4112, 67088, 10256, 528,
        327696, 4112, 6184, 1044, 1556, 4124, 8592, 8616, 3088, 4112, 16, 16, 1040,
        16, 16, 0, 32784, 98324, 4112, 3092, 16, 16, 1040,
    };
    static_assert(std::size(expected) == kPacketTypeCount);
    for (uint32_t type = 0; type < kPacketTypeCount; ++type)
        EXPECT_EQ(PacketSizeForType(type), expected[type]) << "type " << type;
    // 37 is the first number past the table. The two large values would turn into a huge index or,
    // read as signed, into -1 if the range check were wrong.
    for (uint32_t type : {37u, 38u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_EQ(PacketSizeForType(type), 0u) << "type " << type;
    // The largest record, type 14 with 327696 bytes, must still fit the limit.
    for (uint32_t type = 0; type < kPacketTypeCount; ++type)
        EXPECT_LE(PacketSizeForType(type), kPacketMaxSize);
}

TEST(LocalPackets, ListenBytes)
{
    PacketListen listen{};
    InitHeader(listen, kPacketTypeListen, 7);
    listen.fSessionID = 0x01020304;

    // Spelled out byte by byte without the helpers, so this also checks the header layout that
    // Fixture assumes.
    const Bytes expected = {0x4C, 0x50, 0x51, 0x50, 0, 0, 0, 0, 7, 0, 0, 0, 20, 0, 0, 0,
                            0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(BytesOf(listen), expected);
}

TEST(LocalPackets, ReplyCarriesNegativeResult)
{
    PacketReply reply{};
    InitHeader(reply, kPacketTypeReply, 0x11223344);
    reply.fResult = -2;

    // The result -2 travels as two's complement, lowest byte first: FE FF FF FF.
    const Bytes expected = {0x4C, 0x50, 0x51, 0x50, 1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11,
                            20, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(BytesOf(reply), expected);
}

TEST(LocalPackets, ConnectBytesMixUtf32AndUtf8Fields)
{
    PacketConnect connect{};
    InitHeader(connect, kPacketTypeConnect, 3);
    CopyPacketWideText(connect.fDomain, L"CORP");
    CopyPacketWideText(connect.fUsername, L"J\u00F6rg \U0001F600");
    CopyPacketText(connect.fLanguage, "de");
    connect.fSessionID = 501;
    connect.fClientType = 2;

    Bytes expected = Fixture(1688, 9, 3);
    // The domain has 512 bytes, 16 to 528, which is 128 characters of four bytes. The user name
    // has 1024, up to 1552, where the one-byte language text begins.
    PutWide(expected, 16, U"CORP");
    // Six characters and 24 bytes: the emoji is a single 32-bit unit, not a surrogate pair.
    PutWide(expected, 528, U"J\u00F6rg \U0001F600");
    PutText(expected, 1552, "de");
    Put32(expected, 1680, 501);
    Put32(expected, 1684, 2);
    EXPECT_EQ(BytesOf(connect), expected);
}

TEST(LocalPackets, PrintSpoolDoneBytes)
{
    // The record has more than 8 KiB, so it lives on the heap; make_unique also zeroes its fields.
    auto done = std::make_unique<PacketPrintSpoolDone>();
    InitHeader(*done, kPacketTypePrintSpoolDone, 9);
    CopyPacketText(done->fQueueID, "Q-17");
    CopyPacketWideText(done->fUsername, L"anna");
    CopyPacketWideText(done->fDocumentName, L"Report.pdf");
    CopyPacketText(done->fSpoolFileName, "Pellora-0b6e");
    CopyPacketText(done->fDriverID, "D9");
    done->fJobSize = 0x00A1B2C3;
    done->fPages = 12;
    done->fCopies = 0x0102030405060708;
    done->fPaper = 9;
    done->fDuplex = 1;
    done->fColor = 1;

    Bytes expected = Fixture(8616, 21, 9);
    PutText(expected, 16, "Q-17");
    PutWide(expected, 144, U"anna");
    PutWide(expected, 4240, U"Report.pdf");
    PutText(expected, 8336, "Pellora-0b6e");
    PutText(expected, 8464, "D9");
    Put32(expected, 8592, 0x00A1B2C3);
    // The page count takes two bytes, and 8598 and 8599 stay zero so that the 64-bit copy count
    // starts at 8600, a multiple of eight.
    Put16(expected, 8596, 12);
    Put64(expected, 8600, 0x0102030405060708);
    Put16(expected, 8608, 9);
    Put16(expected, 8610, 1);
    // The colour flag is one byte. The three bytes after it, up to the record's end at 8616, must
    // be zero.
    expected[8612] = 1;
    EXPECT_EQ(BytesOf(*done), expected);
}

TEST(LocalPackets, DriverInstalledPushSendsNoDaemonAddress)
{
    auto shout = std::make_unique<PacketShoutDidInstallPrinterDriver>();
    InitHeader(*shout, kPacketTypeShoutDidInstallPrinterDriver, 0);
    CopyPacketText(shout->fQueueID, "Q-17");
    CopyPacketText(shout->fPrinterName, "Floor_2");
    CopyPacketText(shout->fPPDPath, "/var/pellora/ppd/Q-17.ppd");
    CopyPacketText(shout->fDriverID, "D9");
    CopyPacketText(shout->fPackagePath, "/tmp/pkg.zip");
    CopyPacketText(shout->fModel, "Acme Laser");
    shout->fPPDLength = 4321;
    shout->fStatus = 3;

    Bytes expected = Fixture(6184, 16, 0);
    PutText(expected, 16, "Q-17");
    PutText(expected, 1040, "Floor_2");
    PutText(expected, 2064, "/var/pellora/ppd/Q-17.ppd");
    PutText(expected, 3088, "D9");
    PutText(expected, 4112, "/tmp/pkg.zip");
    PutText(expected, 5136, "Acme Laser");
    Put32(expected, 6160, 4321);
    Put32(expected, 6176, 3);
    const Bytes bytes = BytesOf(*shout);
    EXPECT_EQ(bytes, expected);
    // The comparison above already covers bytes 6168 to 6175, which this test never fills.
    // Checking them again by name makes a failure here easy to place.
    EXPECT_EQ(Bytes(bytes.begin() + 6168, bytes.begin() + 6176), Bytes(8, 0));
}

TEST(LocalPackets, AuthenticateRecordsEndInDeclaredPadding)
{
    PacketAuthenticate authenticate{};
    InitHeader(authenticate, kPacketTypeAuthenticate, 5);
    CopyPacketWideText(authenticate.fDomain, L"CORP");
    CopyPacketWideText(authenticate.fUsername, L"anna");
    CopyPacketWideText(authenticate.fPassword, L"s3cr\u00E9t");

    // The texts end at offset 1552 at the latest here, and the expected zeros up to 1556 include
    // the padding at the end.
    Bytes expected = Fixture(1556, 18, 5);
    PutWide(expected, 16, U"CORP");
    PutWide(expected, 528, U"anna");
    PutWide(expected, 1040, U"s3cr\u00E9t");
    EXPECT_EQ(BytesOf(authenticate), expected);

    auto kerberos = std::make_unique<PacketAuthenticateKerberos>();
    InitHeader(*kerberos, kPacketTypeAuthenticateKerberos, 6);
    const uint8_t apReq[] = {0x6E, 0x82, 0x01, 0x02};
    // The ticket is binary and may contain zero bytes, so it is copied raw and its length travels
    // in a field of its own.
    std::memcpy(kerberos->fAPReq, apReq, sizeof apReq);
    kerberos->fLength = sizeof apReq;
    kerberos->fStatus = 4;

    Bytes expectedKerberos = Fixture(4124, 19, 6);
    std::memcpy(expectedKerberos.data() + 16, apReq, sizeof apReq);
    // The ticket area runs from 16 to 4112, which is 4096 bytes. The two numbers follow it, and
    // 4120 to 4123 stay zero.
    Put32(expectedKerberos, 4112, 4);
    Put32(expectedKerberos, 4116, 4);
    EXPECT_EQ(BytesOf(*kerberos), expectedKerberos);
}

TEST(LocalPackets, LongSearchTextArrivesAsItsFirst127Characters)
{
    PacketSearch search{};
    const std::wstring query(200, L'q');
    // Of the 200 characters 127 are copied and counted; the unit at index 127 is kept for the NUL.
    EXPECT_EQ(CopyPacketWideText(search.fSearchText, query), 127u);
    EXPECT_EQ(PacketWideTextValue(search.fSearchText), query.substr(0, 127));
    EXPECT_EQ(search.fSearchText[127], L'\0');
}

TEST(LocalPackets, ReceivedBytesReadBackAsTheRecord)
{
    // What a receiver does: copy fSize bytes out of its buffer into the record.
    Bytes wire = Fixture(12312, 5, 0);
    // The offsets are those of the message box record: three texts, a 32-bit box type at 12304 and
    // a one-byte flag at 12308.
    PutText(wire, 16, "Warning");
    PutText(wire, 4112, "Paper jam");
    PutText(wire, 8208, "msg-42");
    Put32(wire, 12304, 2);
    wire[12308] = 1;

    auto box = std::make_unique<PacketMessageBox>();
    // The copy is as long as the fixture, 12312 bytes, which must not exceed the record. The
    // checks below then read through the fields instead of through offsets.
    std::memcpy(box.get(), wire.data(), wire.size());
    EXPECT_EQ(box->fHeader.fMagic, kPacketMagic);
    EXPECT_EQ(box->fHeader.fType, uint32_t{kPacketTypeMessageBox});
    EXPECT_EQ(box->fHeader.fSize, kPacketMessageBoxSize);
    EXPECT_EQ(PacketTextValue(box->fCaption), "Warning");
    EXPECT_EQ(PacketTextValue(box->fText), "Paper jam");
    EXPECT_EQ(PacketTextValue(box->fMessageID), "msg-42");
    EXPECT_EQ(box->fBoxType, 2);
    EXPECT_EQ(box->fAnswerRequired, 1);
}

}  // namespace
