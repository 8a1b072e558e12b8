// Seeds of the local socket's decoders: the daemon's data-reply documents, the
// replies and pushes a client reads, and the requests the daemon reads.
#include "tests/fuzz/Seeds.h"

#include "Common/PacketText.h"
#include "Common/pqcl.h"
#include "pellorad/pellorad/ServerFacade/DataReply.h"
#include "Common/LocalPackets.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace seeds {

namespace {

// A zeroed record of type `type` with its own size and request id `id`.
template <typename Record>
std::unique_ptr<Record> Packet(uint32_t type, uint32_t id = 0)
{
    auto record = std::make_unique<Record>();
    // Bytes() copies the whole object, padding included, so every byte needs a set value for a
    // seed to come out the same on each run. The cast to void* tells the compiler that the raw
    // write over a struct is meant.
    std::memset(static_cast<void*>(record.get()), 0, sizeof(Record));
    InitPacketHeader(&record->fHeader, type, sizeof(Record), false);
    // Set after InitPacketHeader, which is not given the id, so nothing that call writes to the
    // header can replace it.
    record->fHeader.fID = id;
    return record;
}

// A bare header packet.
std::unique_ptr<PacketHeader> Header(uint32_t type, uint32_t id = 0)
{
    auto header = std::make_unique<PacketHeader>();
    InitPacketHeader(header.get(), type, sizeof(PacketHeader), false);
    header->fID = id;
    return header;
}

// Copies the record as it lies in memory: host byte order, compiler layout, full sizeof(Record)
// however short its texts are. It suits only flat structs, since a pointer member would put an
// address in the seed.
template <typename Record>
std::vector<uint8_t> Bytes(const Record& record)
{
    const auto* at = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(at, at + sizeof(Record));
}

// `more` must be a different vector from `out`: inserting a vector's own range into itself is
// undefined, as the growth may move the elements being read.
void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

// Takes the characters alone; no terminating NUL is added.
std::vector<uint8_t> Text(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Two dictionaries without an enclosing array, which DataReplyArrayDocument() is called to supply.
// The first goes through the value types, with an escaped ampersand and a negative integer inside
// an array. The second has multi-byte UTF-8, a nested dictionary and 18446744073709551615, which
// is 2^64 - 1 and fits only an unsigned 64-bit integer. When editing the text, note that a \x
// escape swallows every hex digit after it, so a letter from a to f there needs a split literal.
const char kSearchResults[] =
    "<dict>\n<key>printerName</key>\n<string>Floor 2 &amp; Lobby</string>\n"
    "<key>queueId</key>\n<string>q-1234</string>\n<key>status</key>\n<integer>3</integer>\n"
    "<key>ratio</key>\n<real>0.75</real>\n<key>color</key>\n<true/>\n"
    "<key>models</key>\n<array>\n<string>LaserJet 4</string>\n<integer>-7</integer>\n</array>\n"
    "<key>icon</key>\n<data>SGVsbG8=</data>\n<key>since</key>\n<date>2026-12-16T10:00:00Z</date>\n"
    "</dict>\n"
    "<dict>\n<key>printerName</key>\n<string>J\xc3\xb6rg's \xe2\x82\xac printer</string>\n"
    "<key>location</key>\n<dict>\n<key>floor</key>\n<integer>18446744073709551615</integer>\n</dict>\n"
    "<key>color</key>\n<false/>\n</dict>\n";

} // namespace

// These seeds are the bare documents, with no packet header and no fixed-size text field around
// them. The search-results document also goes into AddClientReplySeeds(), there wrapped in a
// PacketDataReply.
void AddDataReplySeeds(std::vector<Seed>& out)
{
    // The second argument holds the characters XML gives a meaning to, so the document has to
    // carry them in a form a parser turns back into the same text.
    out.push_back({"data_reply", "set-code",
                   Text(DataReplySetCodeDocument("T-1234", "Code <accepted> & \"kept\"", "Project 42", true))});
    out.push_back({"data_reply", "active-billing",
                   Text(DataReplyActiveBillingDocument("Choose a billing code", "Code:", "J\xc3\xb6rg's result"))});
    out.push_back({"data_reply", "search-results", Text(DataReplyArrayDocument(kSearchResults))});
    out.push_back({"data_reply", "empty-array", Text(DataReplyArrayDocument(""))});
}

// The replies come first and go straight to `out` with the request's id. The pushes after them
// keep id 0 and go through `add`, which also joins them into one stream, so a decoder is tried on
// single packets and on several back to back.
void AddClientReplySeeds(std::vector<Seed>& out)
{
    constexpr uint32_t kRequestID = 1;  // the id the target's request carries

    auto reply = Packet<PacketReply>(kPacketTypeReply, kRequestID);
    reply->fResult = 0;
    out.push_back({"client_replies", "reply", Bytes(*reply)});

    auto data = Packet<PacketDataReply>(kPacketTypeDataReply, kRequestID);
    // The record is already zeroed, so whatever follows the document in fText is zero unless
    // FillDataReply writes there. The strlen further down relies on the text being terminated
    // inside the field.
    FillDataReply(*data, kRequestID, DataReplyArrayDocument(kSearchResults));
    out.push_back({"client_replies", "data-reply", Bytes(*data)});
    // The same cut after its text's NUL: the client takes any size, and the fuzzer works
    // on short inputs.
    {
        std::vector<uint8_t> bytes = Bytes(*data);
        // Counts everything before the text, the text and its NUL: a document of 10 characters
        // gives offsetof(PacketDataReply, fText) + 11.
        const auto size = static_cast<uint32_t>(offsetof(PacketDataReply, fText) + std::strlen(data->fText) + 1);
        // The size in the header is rewritten to match the cut, so the packet stays consistent and
        // is merely short. Using PacketHeader's offset on the whole packet works because the
        // header stands at its start. The memcpy avoids writing through a cast pointer into a byte
        // buffer.
        std::memcpy(bytes.data() + offsetof(PacketHeader, fSize), &size, sizeof size);
        bytes.resize(size);
        out.push_back({"client_replies", "data-reply-short", std::move(bytes)});
    }

    std::vector<uint8_t> all;
    auto add = [&](const char* name, std::vector<uint8_t> bytes) {
        // Has to come before the push_back, which moves `bytes` away and would leave nothing to
        // append.
        Append(all, bytes);
        out.push_back({"client_replies", name, std::move(bytes)});
    };

    auto shout = Packet<PacketShout>(kPacketTypeShout);
    CopyPacketText(shout->fCaption, "Pellora");
    // The quotation marks are three UTF-8 bytes each, so the text has more bytes than characters.
    CopyPacketText(shout->fText, "Your job \xe2\x80\x9creport\xe2\x80\x9d was printed.");
    add("shout", Bytes(*shout));

    auto box = Packet<PacketMessageBox>(kPacketTypeMessageBox);
    CopyPacketText(box->fCaption, "Question");
    CopyPacketText(box->fText, "Print 120 pages in colour?");
    CopyPacketText(box->fMessageID, "msg-0042");
    box->fBoxType = 3;
    box->fAnswerRequired = 1;
    add("message-box", Bytes(*box));

    auto installed = Packet<PacketShoutDidInstallPrinterDriver>(kPacketTypeShoutDidInstallPrinterDriver);
    CopyPacketText(installed->fQueueID, "q-1234");
    CopyPacketText(installed->fPrinterName, "Floor 2");
    CopyPacketText(installed->fPPDPath, "/var/pellora/ppd/floor2.ppd");
    CopyPacketText(installed->fDriverID, "driver-7");
    installed->fStatus = 0;
    add("driver-installed", Bytes(*installed));

    // Accepted at any size: the name runs to the end of what arrived.
    auto removed = Packet<PacketShoutDidUninstallPrinterDriver>(kPacketTypeShoutDidUninstallPrinterDriver);
    CopyPacketText(removed->fPrinterName, "Floor_2");
    // Kept in a variable because it is used twice. `add` takes its argument by value, so the whole
    // packet is still here to be cut down after the first call.
    std::vector<uint8_t> removedBytes = Bytes(*removed);
    add("queue-removed", removedBytes);
    // "Floor_2" is 7 characters, so the packet ends on the '2' and the NUL is left out. A reader
    // must take the end of the name from the packet's size. The sum holds as long as fPrinterName
    // directly follows the header.
    const uint32_t shortSize = sizeof(PacketHeader) + 7;
    std::memcpy(removedBytes.data() + offsetof(PacketHeader, fSize), &shortSize, sizeof shortSize);
    removedBytes.resize(shortSize);
    add("queue-removed-short", removedBytes);

    auto login = Packet<PacketTellAuthenticateForPrintout>(kPacketTypeTellAuthenticateForPrintout);
    CopyPacketText(login->fCaption, "Log in");
    CopyPacketText(login->fText, "Log in to release your job.");
    // Two names in a single field, each closed by a semicolon, the last one too.
    CopyPacketText(login->fDomains, "EXAMPLE;LAB;");
    add("log-in", Bytes(*login));

    auto kerberos = Packet<PacketTellAuthenticateKerberosForPrintout>(kPacketTypeTellAuthenticateKerberosForPrintout);
    CopyPacketText(kerberos->fCaption, "Log in");
    CopyPacketText(kerberos->fText, "Kerberos ticket needed.");
    CopyPacketText(kerberos->fRealm, "PELLORA.TEST");
    CopyPacketText(kerberos->fService, "pellora/server.pellora.test");
    add("kerberos-log-in", Bytes(*kerberos));

    add("test-messages", Bytes(*Header(kPacketTypeTestMessages)));

    auto web = Packet<PacketOpenWebPage>(kPacketOpenWebPage);
    CopyPacketText(web->fURL, "server.example/pellora/selfservice");
    add("open-web-page", Bytes(*web));

    auto billing = Packet<PacketClientBillingDialog>(kPacketTypeClientBillingDialog);
    CopyPacketText(billing->fCaption, "Billing");
    CopyPacketText(billing->fCodeText, "Code:");
    CopyPacketText(billing->fResultText, "");
    CopyPacketText(billing->fTicketID, "T-1234");
    add("billing-dialog", Bytes(*billing));

    // Must stay behind the last `add`, which appends to `all` through a reference. The stream has
    // the pushes in the order of the calls above, both forms of queue-removed among them.
    out.push_back({"client_replies", "all-pushes", std::move(all)});
}

// Makes three groups: a session and a print job, each given as single packets and as one joined
// stream, and requests that stand alone. Packets that share a stream have different request ids (1
// to 13 in the session, 20 and 21 in the job), apart from those left at 0, so their replies can be
// told apart.
void AddDaemonPacketSeeds(std::vector<Seed>& out)
{
    std::vector<uint8_t> session;  // the menu-bar application's first exchanges
    auto add = [&](const char* name, std::vector<uint8_t> bytes, bool inSession) {
        // Appended first, as the push_back below moves the bytes out.
        if (inSession)
            Append(session, bytes);
        out.push_back({"daemon_packets", name, std::move(bytes)});
    };

    auto listen = Packet<PacketListen>(kPacketTypeListen, 1);
    // The connect packet below repeats this session id, which ties the two together within the
    // joined session.
    listen->fSessionID = 1;
    add("listen", Bytes(*listen), true);

    auto connect = Packet<PacketConnect>(kPacketTypeConnect, 2);
    CopyPacketWideText(connect->fDomain, L"EXAMPLE");
    CopyPacketWideText(connect->fUsername, L"j\u00f6rg");
    CopyPacketText(connect->fLanguage, "de");
    connect->fSessionID = 1;
    connect->fClientType = 1;
    add("connect", Bytes(*connect), true);

    add("nop", Bytes(*Header(kPacketTypeNOP, 3)), true);
    // Keeps id 0, as the goodbye packet does; the other packets of the session are numbered.
    add("nop-no-reply", Bytes(*Header(kPacketTypeNOPNoReply)), true);

    auto response = Packet<PacketMessageResponse>(kPacketTypeMessageResponse, 4);
    // The same id as in the message-box push of AddClientReplySeeds(), so the two seeds form a
    // question and its answer.
    CopyPacketText(response->fMessageID, "msg-0042");
    response->fResponse = 1;
    response->fAnswerRequired = 1;
    add("message-response", Bytes(*response), true);

    add("open-self-service", Bytes(*Header(kPacketTypeOpenSelfService, 5)), true);
    add("test-messages", Bytes(*Header(kPacketTypeTestMessages, 6)), true);

    auto search = Packet<PacketSearch>(kPacketTypeSearch, 7);
    CopyPacketWideText(search->fSearchText, L"Floor 2");
    add("search", Bytes(*search), true);

    auto billing = Packet<PacketSearchBillingCode>(kPacketTypeSearchBillingCode, 8);
    CopyPacketText(billing->fSearchText, "Proj");
    add("search-billing-code", Bytes(*billing), true);
    add("is-client-billing-enabled", Bytes(*Header(kPacketTypeIsClientBillingEnabled, 9)), true);
    add("get-active-client-billing", Bytes(*Header(kPacketTypeGetActiveClientBilling, 10)), true);

    auto code = Packet<PacketSetBillingCode>(kPacketTypeSetBillingCode, 11);
    CopyPacketText(code->fCode, "P-42");
    // Matches the ticket id in the client's billing-dialog push.
    CopyPacketText(code->fTicketID, "T-1234");
    CopyPacketText(code->fValidTime, "2026-12-31");
    code->fOK = 1;
    add("set-billing-code", Bytes(*code), true);

    auto authenticate = Packet<PacketAuthenticate>(kPacketTypeAuthenticate, 12);
    CopyPacketWideText(authenticate->fDomain, L"EXAMPLE");
    CopyPacketWideText(authenticate->fUsername, L"alice");
    CopyPacketWideText(authenticate->fPassword, L"not-a-secret");
    add("authenticate", Bytes(*authenticate), true);
    add("logout", Bytes(*Header(kPacketTypeLogout, 13)), true);

    auto goodbye = Packet<PacketGoodbye>(kPacketTypeGoodbye);
    CopyPacketText(goodbye->fText, "Process 4242 signing off");
    add("goodbye", Bytes(*goodbye), true);
    // The stream runs from listen to goodbye. It is moved out here, so a packet added to the
    // session has to be added above this line.
    out.push_back({"daemon_packets", "menu-bar-session", std::move(session)});

    // The backend's exchange for one job.
    std::vector<uint8_t> job;
    auto request = Packet<PacketPrintRequest>(kPacketTypePrintRequest, 20);
    CopyPacketText(request->fSpoolFileName, "Pellora-3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    CopyPacketWideText(request->fDocumentName, L"Quarterly report.pdf");
    CopyPacketText(request->fQueueID, "q-1234");
    CopyPacketText(request->fDriverID, "driver-7");
    CopyPacketWideText(request->fUsername, L"alice");
    // Each of the job's packets is serialised twice, once for the joined stream and once for a
    // seed of its own.
    Append(job, Bytes(*request));
    out.push_back({"daemon_packets", "print-request", Bytes(*request)});
    auto done = Packet<PacketPrintSpoolDone>(kPacketTypePrintSpoolDone, 21);
    // Queue, user, document, spool file and driver repeat the values of the print request, so in
    // the joined stream both packets speak of the same job. Change them in both places.
    CopyPacketText(done->fQueueID, "q-1234");
    CopyPacketWideText(done->fUsername, L"alice");
    CopyPacketWideText(done->fDocumentName, L"Quarterly report.pdf");
    CopyPacketText(done->fSpoolFileName, "Pellora-3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    CopyPacketText(done->fDriverID, "driver-7");
    done->fJobSize = 48213;
    done->fPages = 3;
    done->fCopies = 1;
    done->fPaper = 9;
    done->fDuplex = 1;
    done->fColor = 1;
    Append(job, Bytes(*done));
    out.push_back({"daemon_packets", "print-spool-done", Bytes(*done)});
    out.push_back({"daemon_packets", "print-job", std::move(job)});

    // Administration requests (root or lpadmin only).
    auto configuration = Packet<PacketWriteConfiguration>(kPacketTypeWriteConfiguration, 30);
    CopyPacketText(configuration->fServer, "127.0.0.1");
    configuration->fServerPort = 5000;
    configuration->fListenerPort = 5001;
    out.push_back({"daemon_packets", "write-configuration", Bytes(*configuration)});

    auto download = Packet<PacketDownloadDriver>(kPacketTypeDownloadDriver, 31);
    CopyPacketText(download->fPrinterName, "Floor 2");
    CopyPacketText(download->fQueueID, "q-1234");
    CopyPacketText(download->fModel, "LaserJet 4");
    out.push_back({"daemon_packets", "download-driver", Bytes(*download)});

    auto upload = Packet<PacketUploadDriver>(kPacketTypeUploadDriver, 32);
    CopyPacketText(upload->fPackagePath, "/var/pellora/tmp/missing.deb");
    CopyPacketText(upload->fPPDPath, "/var/pellora/tmp/missing.ppd");
    CopyPacketText(upload->fUsername, "admin");
    out.push_back({"daemon_packets", "upload-driver", Bytes(*upload)});

    auto kerberos = Packet<PacketAuthenticateKerberos>(kPacketTypeAuthenticateKerberos, 33);
    const uint8_t apReq[] = {0x6E, 0x82, 0x01, 0x00, 0x30, 0x81, 0xFC};
    std::memcpy(kerberos->fAPReq, apReq, sizeof apReq);
    // Seven bytes, the size of the array above; the rest of fAPReq stays zero. sizeof gives the
    // byte count here only because apReq is an array and not a pointer.
    kerberos->fLength = sizeof apReq;
    kerberos->fStatus = 0;
    out.push_back({"daemon_packets", "authenticate-kerberos", Bytes(*kerberos)});

    // Two packets cut in the middle of the second one's header.
    std::vector<uint8_t> cut = Bytes(*Header(kPacketTypeNOP, 40));
    Append(cut, Bytes(*Header(kPacketTypeNOP, 41)));
    // Takes 9 bytes off two bare headers, leaving 2 * sizeof(PacketHeader) - 9. The first packet
    // is whole and the second stops inside its header, provided a header is longer than 9 bytes.
    cut.resize(cut.size() - 9);
    out.push_back({"daemon_packets", "cut-header", std::move(cut)});
}

} // namespace seeds
