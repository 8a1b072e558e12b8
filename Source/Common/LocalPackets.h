// Packet types and records of the local socket between pellorad and its clients
// (PelloraHelper, pellorash, pelloracbe). Both peers are built from this header on
// the same machine, so the records travel as their in-memory bytes: every size and
// offset below is pinned and no record has padding the compiler chose.
//
// Texts are NUL-terminated UTF-8 in fixed char arrays; wide texts are NUL-terminated
// UTF-32 (wchar_t) arrays. Fill them with CopyPacketText / CopyPacketWideText and
// read them with PacketTextValue / PacketWideTextValue ("Common/PacketText.h").
// Build records value-initialised (`PacketShout shout{};`) so that padding and the
// bytes after a text's NUL are zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Common/pqcl.h"

static_assert(sizeof(wchar_t) == 4, "wide packet texts are 32-bit characters");

// The daemon's listening socket; it lives in a root-owned folder under sticky /var/tmp.
inline constexpr char kPelloradSocketPath[] = "/var/tmp/vnd.pellora.pellorad/Socket";

// No packet of either side may be larger; a bigger fSize ends the connection.
inline constexpr uint32_t kPacketMaxSize = 0x400000;

enum PacketType : uint32_t {
    kPacketTypeListen = 0,
    kPacketTypeReply = 1,
    kPacketTypeNOP = 2,
    kPacketTypeShout = 3,
    // 4 is unassigned and refused by both sides.
    kPacketTypeMessageBox = 5,
    kPacketTypeMessageResponse = 6,
    kPacketTypeGoodbye = 7,
    kPacketTypeWriteConfiguration = 8,
    kPacketTypeConnect = 9,
    kPacketTypeUploadDriver = 10,
    kPacketTypeUploadDriverList = 11,
    kPacketTypeUploadConfiguration = 12,
    kPacketTypeSearch = 13,
    kPacketTypeDataReply = 14,
    kPacketTypeDownloadDriver = 15,
    kPacketTypeShoutDidInstallPrinterDriver = 16,
    kPacketTypeShoutDidUninstallPrinterDriver = 17,
    kPacketTypeAuthenticate = 18,
    kPacketTypeAuthenticateKerberos = 19,
    kPacketTypePrintRequest = 20,
    kPacketTypePrintSpoolDone = 21,
    kPacketTypeTellAuthenticateForPrintout = 22,
    kPacketTypeTellAuthenticateKerberosForPrintout = 23,
    kPacketTypeOpenSelfService = 24,
    kPacketTypeTestMessages = 25,
    kPacketOpenWebPage = 26,
    kPacketTypeNOPNoReply = 27,
    kPacketTypeLogout = 28,
    // 29 is unassigned and refused by both sides.
    kPacketTypeDebugInstall = 30,
    kPacketTypeDebugPrint = 31,
    kPacketTypeClientBillingDialog = 32,
    kPacketTypeSetBillingCode = 33,
    kPacketTypeGetActiveClientBilling = 34,
    kPacketTypeIsClientBillingEnabled = 35,
    kPacketTypeSearchBillingCode = 36,
};

// Types 37 and above do not exist.
inline constexpr uint32_t kPacketTypeCount = 37;

// ---------------------------------------------------------------------------------
// Exact packet sizes, header included.

inline constexpr uint32_t kPacketListenSize = 20;
inline constexpr uint32_t kPacketReplySize = 20;
inline constexpr uint32_t kPacketNOPSize = 16;
inline constexpr uint32_t kPacketShoutSize = 8208;
inline constexpr uint32_t kPacketMessageBoxSize = 12312;
inline constexpr uint32_t kPacketMessageResponseSize = 4120;
inline constexpr uint32_t kPacketGoodbyeSize = 48;
inline constexpr uint32_t kPacketWriteConfigurationSize = 160;
inline constexpr uint32_t kPacketConnectSize = 1688;
inline constexpr uint32_t kPacketUploadDriverSize = 4112;
inline constexpr uint32_t kPacketUploadDriverListSize = 67088;
inline constexpr uint32_t kPacketUploadConfigurationSize = 10256;
inline constexpr uint32_t kPacketSearchSize = 528;
inline constexpr uint32_t kPacketDataReplySize = 327696;
inline constexpr uint32_t kPacketDownloadDriverSize = 4112;
inline constexpr uint32_t kPacketShoutDidInstallPrinterDriverSize = 6184;
inline constexpr uint32_t kPacketShoutDidUninstallPrinterDriverSize = 1044;
inline constexpr uint32_t kPacketAuthenticateSize = 1556;
inline constexpr uint32_t kPacketAuthenticateKerberosSize = 4124;
inline constexpr uint32_t kPacketPrintRequestSize = 8592;
inline constexpr uint32_t kPacketPrintSpoolDoneSize = 8616;
inline constexpr uint32_t kPacketTellAuthenticateForPrintoutSize = 3088;
inline constexpr uint32_t kPacketTellAuthenticateKerberosForPrintoutSize = 4112;
inline constexpr uint32_t kPacketOpenSelfServiceSize = 16;  // the daemon accepts any size
inline constexpr uint32_t kPacketTestMessagesSize = 16;     // both sides accept any size
inline constexpr uint32_t kPacketOpenWebPageSize = 1040;
inline constexpr uint32_t kPacketNOPNoReplySize = 16;
inline constexpr uint32_t kPacketLogoutSize = 16;
inline constexpr uint32_t kPacketDebugInstallSize = 32784;
inline constexpr uint32_t kPacketDebugPrintSize = 98324;
inline constexpr uint32_t kPacketClientBillingDialogSize = 4112;
inline constexpr uint32_t kPacketSetBillingCodeSize = 3092;
inline constexpr uint32_t kPacketGetActiveClientBillingSize = 16;
inline constexpr uint32_t kPacketIsClientBillingEnabledSize = 16;
inline constexpr uint32_t kPacketSearchBillingCodeSize = 1040;

// The size of a packet of `type`, or 0 for the unassigned types 4 and 29 and for
// every type from 37 on.
constexpr uint32_t PacketSizeForType(uint32_t type)
{
    constexpr uint32_t kSizes[kPacketTypeCount] = {
        kPacketListenSize,                               // 0
        kPacketReplySize,                                // 1
        kPacketNOPSize,                                  // 2
        kPacketShoutSize,                                // 3
        0,                                               // 4
        kPacketMessageBoxSize,                           // 5
        kPacketMessageResponseSize,                      // 6
        kPacketGoodbyeSize,                              // 7
        kPacketWriteConfigurationSize,                   // 8
        kPacketConnectSize,                              // 9
        kPacketUploadDriverSize,                         // 10
        kPacketUploadDriverListSize,                     // 11
        kPacketUploadConfigurationSize,                  // 12
        kPacketSearchSize,                               // 13
        kPacketDataReplySize,                            // 14
        kPacketDownloadDriverSize,                       // 15
        kPacketShoutDidInstallPrinterDriverSize,         // 16
        kPacketShoutDidUninstallPrinterDriverSize,       // 17
        kPacketAuthenticateSize,                         // 18
        kPacketAuthenticateKerberosSize,                 // 19
        kPacketPrintRequestSize,                         // 20
        kPacketPrintSpoolDoneSize,                       // 21
        kPacketTellAuthenticateForPrintoutSize,          // 22
        kPacketTellAuthenticateKerberosForPrintoutSize,  // 23
        kPacketOpenSelfServiceSize,                      // 24
        kPacketTestMessagesSize,                         // 25
        kPacketOpenWebPageSize,                          // 26
        kPacketNOPNoReplySize,                           // 27
        kPacketLogoutSize,                               // 28
        0,                                               // 29
        kPacketDebugInstallSize,                         // 30
        kPacketDebugPrintSize,                           // 31
        kPacketClientBillingDialogSize,                  // 32
        kPacketSetBillingCodeSize,                       // 33
        kPacketGetActiveClientBillingSize,               // 34
        kPacketIsClientBillingEnabledSize,               // 35
        kPacketSearchBillingCodeSize,                    // 36
    };
    return type < kPacketTypeCount ? kSizes[type] : 0;
}

// ---------------------------------------------------------------------------------
// Records. Header-only types (2, 24, 25, 27, 28, 34, 35) are a bare PacketHeader.

// Type 0, client to daemon on the listener connection.
struct PacketListen {
    PacketHeader fHeader;
    uint32_t fSessionID;  // terminal session id of the client's login session
};

// Type 1, the daemon's answer to most requests.
struct PacketReply {
    PacketHeader fHeader;
    int32_t fResult;
};

// Type 3, a notification for the user.
struct PacketShout {
    PacketHeader fHeader;
    char fCaption[4096];
    char fText[4096];
};

// Type 5.
struct PacketMessageBox {
    PacketHeader fHeader;
    char fCaption[4096];  // the box's title
    char fText[4096];
    char fMessageID[4096];
    int32_t fBoxType;
    uint8_t fAnswerRequired;  // 0 or 1
    uint8_t fPadding[3];
};

// Type 6, the user's answer to a message box.
struct PacketMessageResponse {
    PacketHeader fHeader;
    char fMessageID[4096];
    int32_t fResponse;
    uint8_t fAnswerRequired;  // 0 or 1
    uint8_t fPadding[3];
};

// Type 7, sent without a request id when a client closes a connection.
struct PacketGoodbye {
    PacketHeader fHeader;
    char fText[32];  // "Process %ld signing off"
};

// Type 8.
struct PacketWriteConfiguration {
    PacketHeader fHeader;
    char fServer[128];  // server name or address
    uint64_t fServerPort;
    uint64_t fListenerPort;
};

// Type 9.
struct PacketConnect {
    PacketHeader fHeader;
    wchar_t fDomain[128];
    wchar_t fUsername[256];
    char fLanguage[128];  // empty: keep the daemon's language
    uint32_t fSessionID;
    uint32_t fClientType;  // not read by the daemon
};

// Type 10.
struct PacketUploadDriver {
    PacketHeader fHeader;
    char fPackagePath[1024];  // empty: none
    char fPPDPath[1024];
    char fUsername[1024];
    char fVersion[1024];  // empty: none
};

// Type 11. fModelList holds manufacturer 0x1E model 0x1E version records separated
// by 0x1F (AppendModelListRecord builds it).
struct PacketUploadDriverList {
    PacketHeader fHeader;
    char fPackagePath[1024];  // empty: none
    char fModelList[64000];
    char fUsername[2048];
};

// Type 12.
struct PacketUploadConfiguration {
    PacketHeader fHeader;
    char fPrinterName[1024];
    char fConfigurationName[1024];
    char fModel[1024];
    char fUsername[1024];
    char fDomain[1024];
    char fFilePath[1024];  // the file whose bytes are uploaded
    wchar_t fComment[1024];
};

// Type 13.
struct PacketSearch {
    PacketHeader fHeader;
    wchar_t fSearchText[128];
};

// Type 14, a reply carrying a property-list XML document (see pellorad/DataReply.h).
struct PacketDataReply {
    PacketHeader fHeader;
    uint32_t fUnused;  // written as 0, never read
    char fText[327676];
};

// A receiver takes at most this many bytes of PacketDataReply::fText.
inline constexpr std::size_t kDataReplyTextMax = sizeof(PacketDataReply::fText) - 1;

// Type 15. The client leaves fDriverID empty; the daemon fills it before use.
struct PacketDownloadDriver {
    PacketHeader fHeader;
    char fPrinterName[1024];
    char fQueueID[1024];
    char fModel[1024];
    char fDriverID[1024];
};

// Type 16, pushed when a queue was installed.
struct PacketShoutDidInstallPrinterDriver {
    PacketHeader fHeader;
    char fQueueID[1024];  // the receiver calls it the printer id
    char fPrinterName[1024];
    char fPPDPath[1024];
    char fDriverID[1024];
    char fPackagePath[1024];  // the received package file
    char fModel[1024];
    int32_t fPPDLength;  // length of the PPD bytes that came with the driver (0: none)
    uint8_t fPadding1[4];
    // Reserved for the location of those PPD bytes inside the daemon. The daemon keeps
    // them in its installation record instead and always sends 0 here, so no address
    // of the daemon leaves the process; receivers ignore the field.
    uint64_t fPPDData;
    int32_t fStatus;  // installation status
    uint8_t fPadding2[4];
};

// Type 17, pushed when a queue was removed; receivers accept any size.
struct PacketShoutDidUninstallPrinterDriver {
    PacketHeader fHeader;
    char fPrinterName[1024];  // the queue name
    uint32_t fSkipLpadmin;    // non-zero: the queue is already gone; read only inside the daemon
};

// Type 18.
struct PacketAuthenticate {
    PacketHeader fHeader;
    wchar_t fDomain[128];
    wchar_t fUsername[128];
    wchar_t fPassword[128];
    uint8_t fPadding[4];
};

// Type 19.
struct PacketAuthenticateKerberos {
    PacketHeader fHeader;
    uint8_t fAPReq[4096];  // Kerberos AP-REQ message
    uint32_t fLength;      // bytes of fAPReq in use, 0 to 4096
    uint32_t fStatus;      // 0 success, 2 no data, 4 the request failed
    uint8_t fPadding[4];
};

// Type 20, the backend asks whether it may spool a job.
struct PacketPrintRequest {
    PacketHeader fHeader;
    char fSpoolFileName[128];
    wchar_t fDocumentName[1024];
    char fQueueID[128];
    char fDriverID[128];
    wchar_t fUsername[1024];
};

// Type 21, the backend has written the spool file.
struct PacketPrintSpoolDone {
    PacketHeader fHeader;
    char fQueueID[128];
    wchar_t fUsername[1024];
    wchar_t fDocumentName[1024];
    char fSpoolFileName[128];
    char fDriverID[128];
    uint32_t fJobSize;  // bytes
    uint16_t fPages;
    uint8_t fPadding1[2];
    uint64_t fCopies;  // not read by the daemon
    uint16_t fPaper;
    uint16_t fDuplex;
    uint8_t fColor;
    uint8_t fPadding2[3];
};

// Type 22.
struct PacketTellAuthenticateForPrintout {
    PacketHeader fHeader;
    char fCaption[1024];
    char fText[1024];
    char fDomains[1024];  // each domain followed by ";"
};

// Type 23.
struct PacketTellAuthenticateKerberosForPrintout {
    PacketHeader fHeader;
    char fCaption[1024];
    char fText[1024];
    char fRealm[1024];
    char fService[1024];
};

// Type 26.
struct PacketOpenWebPage {
    PacketHeader fHeader;
    char fURL[1024];
};

// Type 30.
struct PacketDebugInstall {
    PacketHeader fHeader;
    char fPath[32768];  // an installer package
};

// Type 31.
struct PacketDebugPrint {
    PacketHeader fHeader;
    char fPath[32768];  // the file to print
    char fAddress[32768];
    char fPort[32768];   // decimal TCP port
    uint32_t fProtocol;  // 0 raw TCP, 1 line-printer protocol, 2 IPP
};

// Type 32.
struct PacketClientBillingDialog {
    PacketHeader fHeader;
    char fCaption[1024];
    char fCodeText[1024];
    char fResultText[1024];
    char fTicketID[1024];  // billing ticket id
};

// Type 33.
struct PacketSetBillingCode {
    PacketHeader fHeader;
    char fCode[1024];
    char fTicketID[1024];
    char fValidTime[1024];
    uint8_t fOK;  // 1 OK, 0 cancel
    uint8_t fPadding[3];
};

// Type 36.
struct PacketSearchBillingCode {
    PacketHeader fHeader;
    char fSearchText[1024];
};

// ---------------------------------------------------------------------------------
// Layout pins. A record with no compiler padding has unique object representations,
// so its bytes are fully determined by its fields.

#define PELLORA_PIN_PACKET(Record)                                                     \
    static_assert(sizeof(Record) == k##Record##Size, #Record " size");                 \
    static_assert(std::is_standard_layout_v<Record> && std::is_trivially_copyable_v<Record>, \
                  #Record " must be copyable as bytes");                               \
    static_assert(std::has_unique_object_representations_v<Record>,                   \
                  #Record " has compiler padding");                                    \
    static_assert(offsetof(Record, fHeader) == 0, #Record " header")

#define PELLORA_PIN_FIELD(Record, field, offset) \
    static_assert(offsetof(Record, field) == (offset), #Record "::" #field " offset")

static_assert(sizeof(PacketHeader) == 16);
static_assert(std::has_unique_object_representations_v<PacketHeader>);

PELLORA_PIN_PACKET(PacketListen);
PELLORA_PIN_FIELD(PacketListen, fSessionID, 16);

PELLORA_PIN_PACKET(PacketReply);
PELLORA_PIN_FIELD(PacketReply, fResult, 16);

PELLORA_PIN_PACKET(PacketShout);
PELLORA_PIN_FIELD(PacketShout, fCaption, 16);
PELLORA_PIN_FIELD(PacketShout, fText, 4112);

PELLORA_PIN_PACKET(PacketMessageBox);
PELLORA_PIN_FIELD(PacketMessageBox, fCaption, 16);
PELLORA_PIN_FIELD(PacketMessageBox, fText, 4112);
PELLORA_PIN_FIELD(PacketMessageBox, fMessageID, 8208);
PELLORA_PIN_FIELD(PacketMessageBox, fBoxType, 12304);
PELLORA_PIN_FIELD(PacketMessageBox, fAnswerRequired, 12308);
PELLORA_PIN_FIELD(PacketMessageBox, fPadding, 12309);

PELLORA_PIN_PACKET(PacketMessageResponse);
PELLORA_PIN_FIELD(PacketMessageResponse, fMessageID, 16);
PELLORA_PIN_FIELD(PacketMessageResponse, fResponse, 4112);
PELLORA_PIN_FIELD(PacketMessageResponse, fAnswerRequired, 4116);
PELLORA_PIN_FIELD(PacketMessageResponse, fPadding, 4117);

PELLORA_PIN_PACKET(PacketGoodbye);
PELLORA_PIN_FIELD(PacketGoodbye, fText, 16);

PELLORA_PIN_PACKET(PacketWriteConfiguration);
PELLORA_PIN_FIELD(PacketWriteConfiguration, fServer, 16);
PELLORA_PIN_FIELD(PacketWriteConfiguration, fServerPort, 144);
PELLORA_PIN_FIELD(PacketWriteConfiguration, fListenerPort, 152);

PELLORA_PIN_PACKET(PacketConnect);
PELLORA_PIN_FIELD(PacketConnect, fDomain, 16);
PELLORA_PIN_FIELD(PacketConnect, fUsername, 528);
PELLORA_PIN_FIELD(PacketConnect, fLanguage, 1552);
PELLORA_PIN_FIELD(PacketConnect, fSessionID, 1680);
PELLORA_PIN_FIELD(PacketConnect, fClientType, 1684);

PELLORA_PIN_PACKET(PacketUploadDriver);
PELLORA_PIN_FIELD(PacketUploadDriver, fPackagePath, 16);
PELLORA_PIN_FIELD(PacketUploadDriver, fPPDPath, 1040);
PELLORA_PIN_FIELD(PacketUploadDriver, fUsername, 2064);
PELLORA_PIN_FIELD(PacketUploadDriver, fVersion, 3088);

PELLORA_PIN_PACKET(PacketUploadDriverList);
PELLORA_PIN_FIELD(PacketUploadDriverList, fPackagePath, 16);
PELLORA_PIN_FIELD(PacketUploadDriverList, fModelList, 1040);
PELLORA_PIN_FIELD(PacketUploadDriverList, fUsername, 65040);

PELLORA_PIN_PACKET(PacketUploadConfiguration);
PELLORA_PIN_FIELD(PacketUploadConfiguration, fPrinterName, 16);
PELLORA_PIN_FIELD(PacketUploadConfiguration, fConfigurationName, 1040);
PELLORA_PIN_FIELD(PacketUploadConfiguration, fModel, 2064);
PELLORA_PIN_FIELD(PacketUploadConfiguration, fUsername, 3088);
PELLORA_PIN_FIELD(PacketUploadConfiguration, fDomain, 4112);
PELLORA_PIN_FIELD(PacketUploadConfiguration, fFilePath, 5136);
PELLORA_PIN_FIELD(PacketUploadConfiguration, fComment, 6160);

PELLORA_PIN_PACKET(PacketSearch);
PELLORA_PIN_FIELD(PacketSearch, fSearchText, 16);

PELLORA_PIN_PACKET(PacketDataReply);
PELLORA_PIN_FIELD(PacketDataReply, fUnused, 16);
PELLORA_PIN_FIELD(PacketDataReply, fText, 20);
static_assert(kDataReplyTextMax == 327675);

PELLORA_PIN_PACKET(PacketDownloadDriver);
PELLORA_PIN_FIELD(PacketDownloadDriver, fPrinterName, 16);
PELLORA_PIN_FIELD(PacketDownloadDriver, fQueueID, 1040);
PELLORA_PIN_FIELD(PacketDownloadDriver, fModel, 2064);
PELLORA_PIN_FIELD(PacketDownloadDriver, fDriverID, 3088);

PELLORA_PIN_PACKET(PacketShoutDidInstallPrinterDriver);
PELLORA_PIN_FIELD(PacketShoutDidInstallPrinterDriver, fQueueID, 16);
PELLORA_PIN_FIELD(PacketShoutDidInstallPrinterDriver, fPrinterName, 1040);
PELLORA_PIN_FIELD(PacketShoutDidInstallPrinterDriver, fPPDPath, 2064);
PELLORA_PIN_FIELD(PacketShoutDidInstallPrinterDriver, fDriverID, 3088);
PELLORA_PIN_FIELD(PacketShoutDidInstallPrinterDriver, fPackagePath, 4112);
PELLORA_PIN_FIELD(PacketShoutDidInstallPrinterDriver, fModel, 5136);
PELLORA_PIN_FIELD(PacketShoutDidInstallPrinterDriver, fPPDLength, 6160);
PELLORA_PIN_FIELD(PacketShoutDidInstallPrinterDriver, fPadding1, 6164);
PELLORA_PIN_FIELD(PacketShoutDidInstallPrinterDriver, fPPDData, 6168);
PELLORA_PIN_FIELD(PacketShoutDidInstallPrinterDriver, fStatus, 6176);
PELLORA_PIN_FIELD(PacketShoutDidInstallPrinterDriver, fPadding2, 6180);

PELLORA_PIN_PACKET(PacketShoutDidUninstallPrinterDriver);
PELLORA_PIN_FIELD(PacketShoutDidUninstallPrinterDriver, fPrinterName, 16);
PELLORA_PIN_FIELD(PacketShoutDidUninstallPrinterDriver, fSkipLpadmin, 1040);

PELLORA_PIN_PACKET(PacketAuthenticate);
PELLORA_PIN_FIELD(PacketAuthenticate, fDomain, 16);
PELLORA_PIN_FIELD(PacketAuthenticate, fUsername, 528);
PELLORA_PIN_FIELD(PacketAuthenticate, fPassword, 1040);
PELLORA_PIN_FIELD(PacketAuthenticate, fPadding, 1552);

PELLORA_PIN_PACKET(PacketAuthenticateKerberos);
PELLORA_PIN_FIELD(PacketAuthenticateKerberos, fAPReq, 16);
PELLORA_PIN_FIELD(PacketAuthenticateKerberos, fLength, 4112);
PELLORA_PIN_FIELD(PacketAuthenticateKerberos, fStatus, 4116);
PELLORA_PIN_FIELD(PacketAuthenticateKerberos, fPadding, 4120);

PELLORA_PIN_PACKET(PacketPrintRequest);
PELLORA_PIN_FIELD(PacketPrintRequest, fSpoolFileName, 16);
PELLORA_PIN_FIELD(PacketPrintRequest, fDocumentName, 144);
PELLORA_PIN_FIELD(PacketPrintRequest, fQueueID, 4240);
PELLORA_PIN_FIELD(PacketPrintRequest, fDriverID, 4368);
PELLORA_PIN_FIELD(PacketPrintRequest, fUsername, 4496);

PELLORA_PIN_PACKET(PacketPrintSpoolDone);
PELLORA_PIN_FIELD(PacketPrintSpoolDone, fQueueID, 16);
PELLORA_PIN_FIELD(PacketPrintSpoolDone, fUsername, 144);
PELLORA_PIN_FIELD(PacketPrintSpoolDone, fDocumentName, 4240);
PELLORA_PIN_FIELD(PacketPrintSpoolDone, fSpoolFileName, 8336);
PELLORA_PIN_FIELD(PacketPrintSpoolDone, fDriverID, 8464);
PELLORA_PIN_FIELD(PacketPrintSpoolDone, fJobSize, 8592);
PELLORA_PIN_FIELD(PacketPrintSpoolDone, fPages, 8596);
PELLORA_PIN_FIELD(PacketPrintSpoolDone, fPadding1, 8598);
PELLORA_PIN_FIELD(PacketPrintSpoolDone, fCopies, 8600);
PELLORA_PIN_FIELD(PacketPrintSpoolDone, fPaper, 8608);
PELLORA_PIN_FIELD(PacketPrintSpoolDone, fDuplex, 8610);
PELLORA_PIN_FIELD(PacketPrintSpoolDone, fColor, 8612);
PELLORA_PIN_FIELD(PacketPrintSpoolDone, fPadding2, 8613);

PELLORA_PIN_PACKET(PacketTellAuthenticateForPrintout);
PELLORA_PIN_FIELD(PacketTellAuthenticateForPrintout, fCaption, 16);
PELLORA_PIN_FIELD(PacketTellAuthenticateForPrintout, fText, 1040);
PELLORA_PIN_FIELD(PacketTellAuthenticateForPrintout, fDomains, 2064);

PELLORA_PIN_PACKET(PacketTellAuthenticateKerberosForPrintout);
PELLORA_PIN_FIELD(PacketTellAuthenticateKerberosForPrintout, fCaption, 16);
PELLORA_PIN_FIELD(PacketTellAuthenticateKerberosForPrintout, fText, 1040);
PELLORA_PIN_FIELD(PacketTellAuthenticateKerberosForPrintout, fRealm, 2064);
PELLORA_PIN_FIELD(PacketTellAuthenticateKerberosForPrintout, fService, 3088);

PELLORA_PIN_PACKET(PacketOpenWebPage);
PELLORA_PIN_FIELD(PacketOpenWebPage, fURL, 16);

PELLORA_PIN_PACKET(PacketDebugInstall);
PELLORA_PIN_FIELD(PacketDebugInstall, fPath, 16);

PELLORA_PIN_PACKET(PacketDebugPrint);
PELLORA_PIN_FIELD(PacketDebugPrint, fPath, 16);
PELLORA_PIN_FIELD(PacketDebugPrint, fAddress, 32784);
PELLORA_PIN_FIELD(PacketDebugPrint, fPort, 65552);
PELLORA_PIN_FIELD(PacketDebugPrint, fProtocol, 98320);

PELLORA_PIN_PACKET(PacketClientBillingDialog);
PELLORA_PIN_FIELD(PacketClientBillingDialog, fCaption, 16);
PELLORA_PIN_FIELD(PacketClientBillingDialog, fCodeText, 1040);
PELLORA_PIN_FIELD(PacketClientBillingDialog, fResultText, 2064);
PELLORA_PIN_FIELD(PacketClientBillingDialog, fTicketID, 3088);

PELLORA_PIN_PACKET(PacketSetBillingCode);
PELLORA_PIN_FIELD(PacketSetBillingCode, fCode, 16);
PELLORA_PIN_FIELD(PacketSetBillingCode, fTicketID, 1040);
PELLORA_PIN_FIELD(PacketSetBillingCode, fValidTime, 2064);
PELLORA_PIN_FIELD(PacketSetBillingCode, fOK, 3088);
PELLORA_PIN_FIELD(PacketSetBillingCode, fPadding, 3089);

PELLORA_PIN_PACKET(PacketSearchBillingCode);
PELLORA_PIN_FIELD(PacketSearchBillingCode, fSearchText, 16);

static_assert(PacketSizeForType(kPacketTypeNOP) == sizeof(PacketHeader));
static_assert(PacketSizeForType(4) == 0 && PacketSizeForType(29) == 0);
static_assert(PacketSizeForType(kPacketTypeCount) == 0);

#undef PELLORA_PIN_PACKET
#undef PELLORA_PIN_FIELD
