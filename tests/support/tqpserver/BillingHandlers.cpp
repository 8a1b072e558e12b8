/*
 * Plays the server's side of the client-billing commands. registerBillingHandlers installs the
 * default answers and the handlers; a handler then reads its request from the connection, records
 * the parse result and the parsed value in the Arrival, and sends the configured answer unless its
 * mode drops it. The code search filters the configured codes first and records how many it found.
 * describeBillingArrival later turns the recorded value into a log line, so the type a handler
 * stores must be one it looks for.
 */
#include "tests/support/tqpserver/BillingHandlers.h"

#include "tests/support/tqpserver/Handlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include <locale>
#include <sstream>
#include <stdexcept>

namespace tqpserver {

namespace {

// Lower case by the Unicode tables of C.UTF-8, whatever locale the process runs in.
std::wstring lowered(const std::wstring& text)
{
    // Built once, on the first call, and reused, since looking up a named locale is costly.
    static const std::locale unicode = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::runtime_error&) {
            // Without C.UTF-8 on the machine the search still works, but letters beyond ASCII may
            // then match only in their own case.
            return std::locale::classic();
        }
    }();
    std::wstring out = text;
    // Works in place, one wide character for one, so the length never changes.
    std::use_facet<std::ctype<wchar_t>>(unicode).tolower(out.data(), out.data() + out.size());
    return out;
}

// The request is stored before the answer is looked up, so it stays on record even when the reply
// is dropped. After a failed parse only parseResult is set and nothing is sent.
void active(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    BillingTokenArrival received;
    arrival.parseResult = connection.cbGetActive(received.token);
    if (arrival.parseResult != 0)
        return;
    arrival.value = received;
    const auto answer = server.answer<BillingActiveAnswer>(kCmdBillingActive);
    if (!dropped(answer.mode, connection))
        connection.cbGetActiveSendResult(answer.active, answer.text, answer.flag);
}

// Stores the same value type as active does, so only the command number tells the two arrivals
// apart afterwards.
void caption(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    BillingTokenArrival received;
    arrival.parseResult = connection.cbGetGetCaption(received.token);
    if (arrival.parseResult != 0)
        return;
    arrival.value = received;
    const auto answer = server.answer<BillingCaptionAnswer>(kCmdBillingCaption);
    if (!dropped(answer.mode, connection))
        connection.cbSendGetCaption(answer.caption);
}

void setBillingCode(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    trans::SetClientBillingCode received;
    arrival.parseResult = connection.cbGetSetBillingCode(received);
    if (arrival.parseResult != 0)
        return;
    arrival.value = received;
    const auto answer = server.answer<SetBillingCodeAnswer>(kCmdSetBillingCode);
    if (!dropped(answer.mode, connection))
        connection.cbSendGetSetBillingCode(answer.reply);
}

// This command gets no reply: the handler only records the request, which is why it needs no
// server and has no answer registered.
void cancelOrOk(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    BillingCancelOrOkArrival received;
    arrival.parseResult = connection.cbGetSendCancelOrOk(received.token, received.ticketId, received.confirmed);
    if (arrival.parseResult == 0)
        arrival.value = received;
}

void search(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    BillingSearchArrival received;
    arrival.parseResult =
        connection.cbGetSearchBillingCode(received.token, received.flag, received.searchText, received.maximum);
    if (arrival.parseResult != 0)
        return;
    // The answer is needed before the arrival can be stored, because the number of matches is part
    // of what is recorded.
    const auto answer = server.answer<BillingSearchAnswer>(kCmdSearchBillingCode);
    std::vector<trans::CTQPBillingCodeBillingCode> found =
        searchBillingCodes(answer.codes, received.searchText, received.maximum);
    // Counted before sending, so the arrival tells what the search matched even when the reply is
    // dropped.
    received.found = found.size();
    arrival.value = received;
    if (!dropped(answer.mode, connection))
        connection.cbSearchBillingCodeSendResult(&found);
}

} // namespace

// Keeps the order of `codes`, so a limit cuts off the later matches: with a maximum of 2 and three
// matching codes, the first two are returned.
std::vector<trans::CTQPBillingCodeBillingCode> searchBillingCodes(
    const std::vector<trans::CTQPBillingCodeBillingCode>& codes, const std::wstring& text, unsigned int maximum)
{
    // Both sides are lowered, so "AB" finds "cab"; the wanted text is lowered once, outside the
    // loop.
    const std::wstring wanted = lowered(text);
    std::vector<trans::CTQPBillingCodeBillingCode> found;
    for (const auto& code : codes) {
        // Tested before the next code is looked at; 0 has to be excluded here, or it would end the
        // search at once with no results.
        if (maximum != 0 && found.size() >= maximum)
            break;
        // An empty search text is found at position 0 of any string, so it matches every code.
        if (lowered(code.code).find(wanted) != std::wstring::npos ||
            lowered(code.name).find(wanted) != std::wstring::npos)
            found.push_back(code);
    }
    return found;
}

std::string describeBillingArrival(const Arrival& arrival)
{
    std::ostringstream line;
    // The token type is shared by two commands, so the command is compared as well; the other
    // branches can go by the type alone. The pointer form of any_cast gives null instead of
    // throwing when the value is empty or of another type.
    if (arrival.command == kCmdBillingActive && std::any_cast<BillingTokenArrival>(&arrival.value) != nullptr) {
        line << ": billing active";
    } else if (arrival.command == kCmdBillingCaption &&
               std::any_cast<BillingTokenArrival>(&arrival.value) != nullptr) {
        line << ": billing caption";
    } else if (const auto* s = std::any_cast<trans::SetClientBillingCode>(&arrival.value)) {
        line << ": set billing code \"" << printable(s->billingCode) << "\" ticket \"" << printable(s->ticketId)
             << "\"";
    } else if (const auto* c = std::any_cast<BillingCancelOrOkArrival>(&arrival.value)) {
        line << ": billing " << (c->confirmed ? "OK" : "cancel") << " ticket \"" << printable(c->ticketId) << "\"";
    } else if (const auto* f = std::any_cast<BillingSearchArrival>(&arrival.value)) {
        line << ": search billing code \"" << printable(f->searchText) << "\" maximum " << f->maximum << " -> "
             << f->found << " found";
    }
    // Still empty when no branch matched, as for a billing request that failed to parse and stored
    // no value.
    return line.str();
}

void registerBillingHandlers(TestServer& server)
{
    // Each answer set here has the type that the handler of the same command asks for in
    // server.answer; the two must change together.
    server.setAnswer(kCmdBillingActive, BillingActiveAnswer());
    server.setAnswer(kCmdBillingCaption, BillingCaptionAnswer());
    server.setAnswer(kCmdSetBillingCode, SetBillingCodeAnswer());
    server.setAnswer(kCmdSearchBillingCode, BillingSearchAnswer());
    server.setHandler(kCmdBillingActive, active);
    server.setHandler(kCmdBillingCaption, caption);
    server.setHandler(kCmdSetBillingCode, setBillingCode);
    server.setHandler(kCmdBillingCancelOrOk, cancelOrOk);
    server.setHandler(kCmdSearchBillingCode, search);
}

} // namespace tqpserver
