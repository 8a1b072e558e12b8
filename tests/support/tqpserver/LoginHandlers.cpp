/*
 * Plays the server's side of the log-in commands: it hands out a public key, reads password and
 * PIN log-ins with the matching private key, and takes unauthentication and Kerberos data. The key
 * pair comes from the scripted public key answer or, without one, from a pair shared by the whole
 * process. Handlers record what they read before they consult the answer's mode, so an arrival is
 * kept even when dropped ends the exchange without a reply. describeLoginArrival turns the stored
 * values into log text.
 */
#include "tests/support/tqpserver/LoginHandlers.h"

#include "tests/support/tqpserver/Handlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/ClientToken.h"

#include <mutex>
#include <sstream>
#include <stdexcept>

namespace tqpserver {

namespace {

// UTF-16 units (one per wide character) joined into characters: a high
// surrogate followed by a low one becomes one character.
std::wstring joinUtf16(const std::wstring& units)
{
    std::wstring out;
    for (size_t i = 0; i < units.size(); ++i) {
        const auto high = static_cast<uint32_t>(units[i]);
        // The last unit has no successor, so the length test keeps the look at i + 1 within the
        // string.
        if (high >= 0xD800 && high <= 0xDBFF && i + 1 < units.size()) {
            const auto low = static_cast<uint32_t>(units[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each surrogate carries 10 bits above the 0x10000 base. For D83D DE00 the high
                // part gives 0x3D << 10 = 0xF400 and the low part 0x200, together 0x1F600. The
                // result needs a wchar_t wider than 16 bits.
                out += static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
                // Skips the low surrogate, which is already part of the joined character.
                ++i;
                continue;
            }
        }
        // Ordinary characters and surrogates without a partner pass through unchanged.
        out += units[i];
    }
    return out;
}

LoginKeys keysOf(const TestServer& server)
{
    // Both halves must come from the same source: the client encrypts with the public key it was
    // given, and the log-in handlers read with the private key found here. Changing the scripted
    // keys between the two commands breaks the pair.
    const auto answer = server.answer<PublicKeyAnswer>(kCmdPublicKey);
    return answer.keys ? *answer.keys : processLoginKeys();
}

void publicKey(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    // The request carries no fields to keep, so an empty marker is stored. Its type alone tells a
    // test and describeLoginArrival what arrived.
    arrival.value = PublicKeyArrival{};
    if (dropped(server.answer<PublicKeyAnswer>(kCmdPublicKey).mode, connection))
        return;
    arrival.parseResult = connection.getSendPTPublicKey(keysOf(server).publicKey);
}

void passwordLogin(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    PasswordLoginArrival received;
    std::wstring first;
    std::wstring second;
    std::wstring third;
    arrival.parseResult = connection.getPTRequest(&received.flag, keysOf(server).privateKey, &received.token,
                                                  &first, &second, &third, &received.blockSizes);
    if (arrival.parseResult != 0)
        return;
    // Wire order: user name, password, domain.
    received.userName = joinUtf16(first);
    received.password = joinUtf16(second);
    received.domain = joinUtf16(third);
    arrival.value = received;
    const auto answer = server.answer<PasswordLoginAnswer>(kCmdPasswordLogin);
    if (dropped(answer.mode, connection))
        return;
    connection.getPTRequestSendResult(answer.result, answer.text);
}

void unauthentication(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    UnauthenticationArrival received;
    arrival.parseResult = connection.getUnauthentication(&received.token);
    if (arrival.parseResult != 0)
        return;
    arrival.value = received;
    const auto answer = server.answer<UnauthenticationAnswer>(kCmdUnauthentication);
    if (dropped(answer.mode, connection))
        return;
    connection.getUnauthenticationSendResult(answer.result);
}

void kerberosData(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    KerberosDataArrival received;
    common::ClientToken token;
    std::unique_ptr<uint8_t[]> buffer;
    unsigned int length = 0;
    arrival.parseResult = connection.getKerberosData(&received.peer, &token, &buffer, &length, &received.status);
    if (arrival.parseResult != 0)
        return;
    // The arrival outlives this call, so the token value and the buffer's bytes are copied out of
    // the local objects.
    received.token = token.token();
    if (buffer)
        received.apReq.assign(buffer.get(), buffer.get() + length);
    arrival.value = received;
    // Only this status is answered. With any other one the data is recorded and the connection
    // gets no reply from here.
    if (received.status != trans::KERB_STAT_DATA_WAIT)
        return;
    const auto answer = server.answer<KerberosDataAnswer>(kCmdKerberosData);
    if (dropped(answer.mode, connection))
        return;
    connection.sendKerberosDataResult(answer.text, answer.result);
}

void kerberosDataRequest(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    arrival.value = KerberosDataRequestArrival{};
    const auto answer = server.answer<KerberosDataRequestAnswer>(kCmdKerberosDataRequest);
    if (dropped(answer.mode, connection))
        return;
    // There is nothing to read for this command, so parseResult holds the result of sending the
    // two scripted values.
    arrival.parseResult = connection.sendTokenKerbData(answer.first, answer.second);
}

void pinReply(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    PinReplyArrival received;
    // Uses the same private key as the password log-in, so the client must have the public key
    // from the same pair.
    arrival.parseResult = connection.getPINRequest(&received.value, keysOf(server).privateKey, &received.token,
                                                   &received.wide1, &received.wide2, &received.wide3,
                                                   &received.second);
    if (arrival.parseResult != 0)
        return;
    arrival.value = received;
    const auto answer = server.answer<PinReplyAnswer>(kCmdPinReply);
    if (dropped(answer.mode, connection))
        return;
    connection.getPINRequestSendResult(answer.value, answer.text);
}

} // namespace

const LoginKeys& processLoginKeys()
{
    static std::once_flag once;
    static LoginKeys keys;
    // The pair is made on first use, and simultaneous first callers wait for the one making it. If
    // the lambda throws, the flag stays unset and the next call tries again. The returned
    // reference stays valid because the keys are static.
    std::call_once(once, [] {
        TqpKeyMaker maker;
        if (!maker.MakeKey())
            throw std::runtime_error("tqpserver: no RSA key could be made");
        keys = LoginKeys{maker.GetPublicKey(), maker.GetPrivateKey()};
    });
    return keys;
}

// The type held in the arrival's value picks the text. An arrival of another kind, or one whose
// read failed and left no value, gives an empty string.
std::string describeLoginArrival(const Arrival& arrival)
{
    std::ostringstream line;
    if (std::any_cast<PublicKeyArrival>(&arrival.value) != nullptr) {
        line << ": public key";
    } else if (const auto* p = std::any_cast<PasswordLoginArrival>(&arrival.value)) {
        // User and domain are shown but the password is left out. The flag goes through int so
        // that a character type prints as a number.
        line << ": password log-in user \"" << printable(p->userName) << "\" domain \"" << printable(p->domain)
             << "\" flag " << int(p->flag);
    } else if (std::any_cast<UnauthenticationArrival>(&arrival.value) != nullptr) {
        line << ": unauthentication";
    } else if (const auto* k = std::any_cast<KerberosDataArrival>(&arrival.value)) {
        // Only the size of the AP_REQ is printed, not its bytes.
        line << ": kerberos data status " << int(k->status) << " AP_REQ " << k->apReq.size() << " bytes";
    } else if (std::any_cast<KerberosDataRequestArrival>(&arrival.value) != nullptr) {
        line << ": kerberos data request";
    } else if (const auto* n = std::any_cast<PinReplyArrival>(&arrival.value)) {
        line << ": PIN reply value " << int(n->value);
    }
    return line.str();
}

void registerLoginHandlers(TestServer& server)
{
    // Each of the six commands gets a default answer, since their handlers look one up on every
    // successful read.
    server.setAnswer(kCmdPublicKey, PublicKeyAnswer());
    server.setAnswer(kCmdPasswordLogin, PasswordLoginAnswer());
    server.setAnswer(kCmdUnauthentication, UnauthenticationAnswer());
    server.setAnswer(kCmdKerberosData, KerberosDataAnswer());
    server.setAnswer(kCmdKerberosDataRequest, KerberosDataRequestAnswer());
    server.setAnswer(kCmdPinReply, PinReplyAnswer());
    server.setHandler(kCmdPublicKey, publicKey);
    server.setHandler(kCmdPasswordLogin, passwordLogin);
    server.setHandler(kCmdUnauthentication, unauthentication);
    server.setHandler(kCmdKerberosData, kerberosData);
    server.setHandler(kCmdKerberosDataRequest, kerberosDataRequest);
    server.setHandler(kCmdPinReply, pinReply);
}

} // namespace tqpserver
