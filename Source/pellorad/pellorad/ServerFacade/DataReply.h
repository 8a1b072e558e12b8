// The property-list XML documents that the daemon sends in a PacketDataReply, and
// the filling of that packet.
//
// Every document fits the reply's text field (at most kDataReplyTextMax bytes) and
// stays well-formed: texts are XML-escaped and, where they would not fit, cut on a
// character boundary; search results are cut between whole <dict> elements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Common/LocalPackets.h"

// The head of every data-reply document, up to and including "<plist version=\"1.0\">\n".
inline constexpr std::string_view kDataReplyPrologue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\"\t"
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// `text` with &, <, >, " and ' replaced by their XML entities.
std::string XmlEscape(std::string_view text);

// Array form (search, billing-code search): the prologue, "<array>\n", the <dict>
// fragments as given, "</array>\n</plist>". Fragments that would overflow the reply
// are left out from the last whole "</dict>\n" on.
std::string DataReplyArrayDocument(std::string_view fragments);

// Set-code form (answer to a billing code): ticket id, text, code text, close flag.
std::string DataReplySetCodeDocument(std::string_view ticket, std::string_view text,
                                     std::string_view codeText, bool close);

// Active-billing form: caption, code text, result text.
std::string DataReplyActiveBillingDocument(std::string_view caption, std::string_view codeText,
                                           std::string_view resultText);

// Fills `reply` as the data reply to the request `requestID`: header (type 14, its
// full size, that id), zeroed unused word, and `document` as its NUL-terminated text.
// The packet is 327,696 bytes: keep it on the heap.
void FillDataReply(PacketDataReply& reply, uint32_t requestID, std::string_view document);
