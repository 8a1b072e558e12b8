// The daemon's pushes on the listener connection, turned into notifications of the
// program (or a web page opened).
#include "Common/Client/PelloraDaemonProxy.h"

#include "Common/Client/ClientHooks.h"
#include "Common/Client/ClientText.h"
#include "Common/Log.h"
#include "Platform/RunLoop.h"
#include "Common/LocalPackets.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Pushes are copied into aligned storage before they reach us (Connection.cpp), so the
// fixed-size records can be read in place once their size is checked.
template <class Record>
const Record& As(const PacketHeader& packet)
{
    // Checks nothing itself: for a packet shorter than Record, reading the fields would run past
    // the copied bytes.
    return *reinterpret_cast<const Record*>(&packet);
}

// Every push but 17 and 25 must have exactly its size and no request id. `word` names
// the push in the complaint.
bool CheckPush(const PacketHeader& packet, uint32_t size, const char* word)
{
    // The size must match exactly, so a longer packet is refused like a shorter one. False travels
    // back through handlePush to ConnectionGotData, which then shuts the listener down: one
    // malformed push ends the connection.
    if (packet.fSize != size) {
        std::fprintf(stderr, "GotPacket: Server sent us a %s with the wrong size (%u).\n", word, packet.fSize);
        return false;
    }
    // Ids tie replies to requests, and a push answers no request.
    if (packet.fID != 0) {
        std::fprintf(stderr, "GotPacket: Server sent us a %s with the wrong size (%d).\n", word,
                     static_cast<int>(packet.fID));
        return false;
    }
    return true;
}

// The domains text lists each domain followed by ";": the piece after the last ";" is
// not a domain.
ValueArray SplitDomains(const std::string& text)
{
    // "one;two;" gives two entries, "one;two" gives only "one", and a text without ";" gives an
    // empty array. Two semicolons in a row produce an empty entry.
    ValueArray domains;
    std::size_t start = 0;
    for (std::size_t semicolon; (semicolon = text.find(';', start)) != std::string::npos; start = semicolon + 1)
        domains.emplace_back(text.substr(start, semicolon - start));
    return domains;
}

} // namespace

// Static entry point that fits ConnectionPacketCallback. `context` is cast without a check, so the
// listener must be registered with a pointer to the proxy, which has to outlive the registration.
bool PelloraDaemonProxy::GotPacket(ConnectionState*, const PacketHeader* packet, void* context)
{
    auto* proxy = static_cast<PelloraDaemonProxy*>(context);
    if (packet == nullptr) {
        // The daemon closed the listener: whoever waits on the loop learns it now.
        proxy->runLoop_.stop();
        // For a null packet the result has no effect, because ConnectionGotData shuts the
        // connection down regardless.
        return true;
    }
    return proxy->handlePush(*packet);
}

// Picks the case by packet type, checks the packet where its fields need it, and passes the
// contents on. True keeps the listener open and false ends it. The packet is valid only during
// this call, so texts are copied into strings before they are posted; FieldText also makes them
// UTF-8 when the bytes were Latin-1.
bool PelloraDaemonProxy::handlePush(const PacketHeader& packet)
{
    switch (packet.fType) {
    case kPacketTypeShout: {
        if (!CheckPush(packet, kPacketShoutSize, "Shout"))
            return false;
        const auto& shout = As<PacketShout>(packet);
        const std::string caption = FieldText(shout.fCaption);
        const std::string body = FieldText(shout.fText);
        Log(kLogInfo, "Default shouting message sent by pellorad.");
        Log(kLogInfo, "Recieved notification from pellorad %s.", body.c_str());
        center_.post(DisplayPelloraNotification, std::nullopt, ValueDictionary {{"caption", caption}, {"body", body}});
        return true;
    }
    case kPacketTypeMessageBox: {
        if (!CheckPush(packet, kPacketMessageBoxSize, "Message box"))
            return false;
        const auto& box = As<PacketMessageBox>(packet);
        const std::string title = FieldText(box.fCaption);
        const std::string body = FieldText(box.fText);
        Log(kLogInfo, "Pellorad requested messagebox with title \"%s\", body \"%s\" and type %d.", title.c_str(),
            body.c_str(), box.fBoxType);
        // The box type is widened to a 64-bit integer, and the answer flag becomes a boolean that
        // is true for any value but 0.
        center_.post(DisplayMessageBoxNotification, std::nullopt,
                     ValueDictionary {
                         {"title", title},
                         {"body", body},
                         {"messageId", FieldText(box.fMessageID)},
                         {"type", static_cast<std::int64_t>(box.fBoxType)},
                         {"answerRequired", box.fAnswerRequired != 0},
                     });
        return true;
    }
    case kPacketTypeShoutDidInstallPrinterDriver: {
        if (!CheckPush(packet, kPacketShoutDidInstallPrinterDriverSize, "PacketTypeShoutDidInstallPrinterDriver"))
            return false;
        const auto& installed = As<PacketShoutDidInstallPrinterDriver>(packet);
        // fStatus is passed on without being looked at, so this path is the same for each status
        // value.
        sendPrinterInstallNotification(FieldText(installed.fQueueID), FieldText(installed.fPrinterName),
                                       FieldText(installed.fPPDPath), FieldText(installed.fDriverID),
                                       installed.fStatus);
        return true;
    }
    case kPacketTypeShoutDidUninstallPrinterDriver: {
        // Any size: the name runs to its NUL or to the end of what arrived.
        const auto* bytes = reinterpret_cast<const char*>(&packet);
        // The comparison keeps the unsigned subtraction from wrapping round when the packet ends
        // before the name. If the name began at offset 16, a packet of 40 bytes would leave 24 for
        // it, and one of 16 would leave none.
        const std::size_t available = packet.fSize > offsetof(PacketShoutDidUninstallPrinterDriver, fPrinterName)
                                          ? packet.fSize - offsetof(PacketShoutDidUninstallPrinterDriver, fPrinterName)
                                          : 0;
        // Uses the pointer and width form because the array form would take the declared field
        // size, which may be more than what arrived.
        const std::string name =
            FieldText(bytes + offsetof(PacketShoutDidUninstallPrinterDriver, fPrinterName), available);
        Log(kLogInfo, "Recieved uninstall notification from pellorad %s.", name.c_str());
        sendPrinterUninstallNotification(name);
        return true;
    }
    case kPacketTypeTellAuthenticateForPrintout: {
        if (!CheckPush(packet, kPacketTellAuthenticateForPrintoutSize, "kPacketTypeTellAuthenticateForPrintout"))
            return false;
        const auto& tell = As<PacketTellAuthenticateForPrintout>(packet);
        // The values go in the second argument of post here, whereas the shout and message box
        // cases leave that empty and use the third. A receiver has to look in the matching place.
        center_.post(PelloraNotificationWillAuthenticateForPrintout,
                     PlistValue(ValueDictionary {
                         {"domains", SplitDomains(FieldText(tell.fDomains))},
                         {"caption", FieldText(tell.fCaption)},
                         {"text", FieldText(tell.fText)},
                     }));
        return true;
    }
    case kPacketTypeTellAuthenticateKerberosForPrintout: {
        if (!CheckPush(packet, kPacketTellAuthenticateKerberosForPrintoutSize,
                       "PacketTellAuthenticateKerberosForPrintout"))
            return false;
        const auto& tell = As<PacketTellAuthenticateKerberosForPrintout>(packet);
        // Posted under the same name as the case above, so a receiver tells the two apart by their
        // keys: `domains` there, `service` and `realm` here.
        center_.post(PelloraNotificationWillAuthenticateForPrintout,
                     PlistValue(ValueDictionary {
                         {"service", FieldText(tell.fService)},
                         {"realm", FieldText(tell.fRealm)},
                         {"caption", FieldText(tell.fCaption)},
                         {"text", FieldText(tell.fText)},
                     }));
        return true;
    }
    // Needs no size or id check, since nothing but the type is read from this packet.
    case kPacketTypeTestMessages:
        RunTestMessagesHook();
        return true;
    case kPacketOpenWebPage: {
        if (!CheckPush(packet, kPacketOpenWebPageSize, "kPacketOpenWebPage"))
            return false;
        std::string url = FieldText(As<PacketOpenWebPage>(packet).fURL);
        if (url.rfind("http", 0) != 0)
            url = "http://" + url;
        (void)OpenURL(url);
        // True even when the opener reported an error, so a local failure to show the page does
        // not cost the listener its connection.
        return true;
    }
    case kPacketTypeClientBillingDialog: {
        if (!CheckPush(packet, kPacketClientBillingDialogSize, "Shout"))
            return false;
        const auto& dialog = As<PacketClientBillingDialog>(packet);
        const std::string caption = FieldText(dialog.fCaption);
        Log(kLogInfo, "Default cb message sent by pellorad.");
        Log(kLogInfo, "Recieved notification from pellorad %s.", caption.c_str());
        // Fills both arguments of post: a fixed text in the second and the values in the third.
        // The keys differ in case from the other pushes, with "Caption" here and "caption" there.
        center_.post(DisplayClientBillingNotification, PlistValue("Got CB request"),
                     ValueDictionary {
                         {"clientBillingTicketId", FieldText(dialog.fTicketID)},
                         {"Caption", caption},
                         {"CodeText", FieldText(dialog.fCodeText)},
                         {"ResultText", FieldText(dialog.fResultText)},
                     });
        return true;
    }
    default:
        Log(kLogInfo, "Pellorad sent PelloraHelper a packet with an unexpected type (%.4s).",
            reinterpret_cast<const char*>(&packet.fType));
        // An unknown type is treated like a malformed push, and the connection is closed rather
        // than the packet skipped.
        return false;
    }
}
