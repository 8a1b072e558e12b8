// Log-in of a client session: the server's public key (command 58), password
// log-in with encrypted credentials (56), withdrawing the authentication (57),
// Kerberos data (36, 42) and the PIN reply (61), both halves, and the plain
// log-in request's server half.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/ClientToken.h"
#include "common/trans/CTQPCommClass/MessageSerialisation.h"
#include "common/trans/CTQPCommClass/TqpCrypto.h"
#include "common/trans/CTQPCommClass/Utils.h"

#include <array>
#include <initializer_list>
#include <string.h>
#include <utility>

namespace trans {

namespace {

// A byte string that may hold a plaintext: zeroed before its memory goes.
class WipedBytes {
public:
    // Holds one plaintext buffer for encryptCredential. The destructor runs on the normal return
    // and on a throw alike, so the bytes are cleared on both paths.
    WipedBytes() = default;
    ~WipedBytes() { wipe(); }
    // Copying is forbidden because a copy would be a second plaintext buffer with a lifetime of
    // its own.
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    TqpBytes& get() { return m_bytes; }
    // explicit_bzero is used because a plain memset just before the memory is freed may be
    // optimised away. It clears size() bytes, not the capacity, so code that fills the buffer
    // should append to it and not shorten it before the wipe.
    void wipe() { explicit_bzero(m_bytes.data(), m_bytes.size()); }

private:
    TqpBytes m_bytes;
};

// The ciphertext of one credential; the plaintext is wiped once encrypted. An
// empty result throws the text naming only the field.
TqpBytes encryptCredential(TqpEncrypter& encrypter, const std::wstring& text, const TqpBytes& key,
                           const char* failure)
{
    // Declared before the encryption, so its destructor also runs when Encrypt throws or when the
    // empty result below does.
    WipedBytes plain;
    // Room for the longest form, so that no copy of the plaintext is left behind
    // by a growing buffer.
    plain.get().reserve(text.size() * 4);
    // One character gives at most a surrogate pair, two units of two bytes, so the four bytes per
    // character reserved above are enough even on a platform with a 32-bit wchar_t.
    CTQPCommClass::wstr2ustr(plain.get(), text);
    TqpBytes cipher = encrypter.Encrypt(plain.get(), key);
    // The thrown value is the bare C string. The log-in method catches it with catch (...) and
    // hands it to exceptionResult, so no credential text gets into the message.
    if (cipher.empty())
        throw failure;
    return cipher;
}

// Three credential blocks of at most kMaxCredentialBlockBytes each, taken in
// the wide form (two bytes one character) and decrypted with `privateKey` into
// `outs` in block order (a null one drops its text). False, with nothing
// written, when a block does not arrive or is too large.
bool receiveCredentials(CTrans& transport, const TqpBytes& privateKey, const std::array<std::wstring*, 3>& outs,
                        std::array<uint32_t, 3>* sizes)
{
    // All three ciphertexts are collected before the first one is decrypted. A missing second or
    // third block therefore leaves the caller's texts as they were.
    std::array<std::wstring, 3> ciphers;
    std::array<uint32_t, 3> received{};
    for (size_t i = 0; i < ciphers.size(); ++i) {
        std::unique_ptr<uint8_t[]> block;
        // The limit goes into the receive call, so an oversized block is refused there and not
        // after it has been stored. received[i] then gives the byte count used to build the wide
        // ciphertext.
        if (!transport.receiveData(block, received[i], kMaxCredentialBlockBytes))
            return false;
        ciphers[i] = TqpBytesToWide(TqpBytes(block.get(), received[i]));
    }
    TqpDecrypter decrypter;
    for (size_t i = 0; i < ciphers.size(); ++i) {
        // Skipping a null target also skips its decryption, but the block has already been taken
        // from the connection, so the later blocks stay in step.
        if (outs[i] != nullptr)
            *outs[i] = decrypter.Decrypt(ciphers[i], privateKey);
    }
    // The sizes are the byte counts of the encrypted blocks as received, in wire order, not the
    // lengths of the decrypted texts.
    if (sizes != nullptr)
        *sizes = received;
    return true;
}

// Raw-data blocks after a batch, in order; false when one is not received.
bool sendBlocks(CTrans& transport, std::initializer_list<const TqpBytes*> blocks)
{
    // Stops at the first block that fails, so the peer gets none of the later ones. The list holds
    // pointers, so the byte strings must outlive the call.
    for (const TqpBytes* block : blocks) {
        if (!transport.sendData(block->data(), static_cast<uint32_t>(block->size())))
            return false;
    }
    return true;
}

// Server halves of this family read version 1 only and throw "Protocol not
// supported" for any other.
Accepted versionOne()
{
    // The handlers that use this can ignore the version argument, because only version 1 reaches
    // them.
    Accepted how;
    how.minVersion = 1;
    how.maxVersion = 1;
    return how;
}

} // namespace

// Appends the text to `out` as UTF-16 with the low byte first and adds neither a length nor a
// terminator. Existing content of `out` is kept. An empty text adds nothing.
void CTQPWorkstationSends::wstr2ustr(TqpBytes& out, const std::wstring& text)
{
    auto unit = [&out](uint32_t value) {
        out += static_cast<unsigned char>(value & 0xFF);
        out += static_cast<unsigned char>((value >> 8) & 0xFF);
    };
    for (wchar_t c : text) {
        uint32_t codePoint = static_cast<uint32_t>(c);
        // A value beyond the Unicode range, which includes a negative wchar_t after the cast,
        // becomes the replacement character. Without this the surrogate arithmetic below would
        // give units outside the surrogate ranges.
        if (codePoint > 0x10FFFF)
            codePoint = 0xFFFD;
        if (codePoint >= 0x10000) {
            // Splits a character above U+FFFF into a surrogate pair. For U+1F600 the remainder is
            // 0xF600; its upper bits give 0xD800 + 0x3D = 0xD83D and its lower ten bits 0xDC00 +
            // 0x200 = 0xDE00, so the bytes are 3D D8 00 DE.
            codePoint -= 0x10000;
            unit(0xD800 + (codePoint >> 10));
            unit(0xDC00 + (codePoint & 0x3FF));
        } else {
            // On a platform with a 16-bit wchar_t, surrogates already in the text take this path
            // and go out unchanged, which is also valid UTF-16.
            unit(codePoint);
        }
    }
}

// ---- workstation half ----

int CTQPWorkstationSends::getPTPublicKey(TqpBytes* key)
{
    // The request has no record of its own. The reply is a record followed by one raw block with
    // the key, which is why the reader takes the transport as well.
    Exchange how;
    how.operation = "getPTPublicKey";
    return requestReply(
        kCmdPublicKey, 1, how, [] { return std::unique_ptr<CTQPMessage>(); },
        [&](CTQPMessage& reply, CTrans& transport) {
            reply.getString(); // "key"
            reply.getsInteger(); // sum of the key bytes
            std::unique_ptr<uint8_t[]> block;
            uint32_t size = 0;
            // The block is read even when `key` is null, so a caller can run the exchange without
            // keeping the key. A block that does not arrive or exceeds the limit gives 2 and
            // leaves `key` unchanged.
            if (!transport.receiveData(block, size, kMaxPublicKeyBytes))
                return 2;
            if (key != nullptr)
                key->assign(block.get(), size);
            return 0;
        });
}

int CTQPWorkstationSends::sendPTAuthentication(char flag, const std::string& token, const std::wstring& userName,
                                        const std::wstring& domain, const std::wstring& password,
                                        const TqpBytes& key, std::wstring* text, ClientLoginResult* result)
{
    // Declared outside the try block because the handler at the end needs it to report the
    // operation.
    Exchange how;
    how.operation = "sendPTAuthentication";
    try {
        // Prepares the library for the encryption; gone when the method returns.
        TqpKeyMaker keyMaker;
        // All three credentials are encrypted before requestReply is called. If one of them fails,
        // the method ends in the handler below and the request is never started.
        TqpEncrypter encrypter;
        const TqpBytes user =
            encryptCredential(encrypter, userName, key, "sendPTAuthentication libtomcrypt encryption error (username)");
        const TqpBytes domainBlock =
            encryptCredential(encrypter, domain, key, "sendPTAuthentication libtomcrypt encryption error (domain)");
        const TqpBytes passwordBlock = encryptCredential(
            encrypter, password, key, "sendPTAuthentication libtomcrypt encryption error (password)");
        // The wire order differs from the parameters': user, password, domain.
        how.afterSend = [&](CTrans& transport) {
            // The callback refers to the local blocks, which works because requestReply is called
            // while they are still in scope. The server's getPTRequest relies on this order to
            // assign its three texts.
            return sendBlocks(transport, {&user, &passwordBlock, &domainBlock});
        };
        return requestReply(
            kCmdPasswordLogin, 1, how,
            [&] {
                return buildRecord(1, [&](CTQPMessage& r) {
                    r.addChar(static_cast<uint8_t>(flag));
                    r.addString(token);
                });
            },
            [&](CTQPMessage& reply) {
                // Both values are read into locals before either output is set, so a reply that
                // breaks off in the middle changes neither.
                const auto login = static_cast<ClientLoginResult>(reply.getsShort());
                std::wstring answer = reply.getWString();
                if (result != nullptr)
                    *result = login;
                if (text != nullptr)
                    *text = std::move(answer);
                return 0;
            });
    } catch (...) {
        return exceptionResult(how, std::current_exception());
    }
}

int CTQPWorkstationSends::sendUnauthenticationRequest(const std::string& token, bool* result)
{
    // Cleared before the exchange, so every failure leaves the answer as "not withdrawn" and not
    // as whatever the caller had in the variable.
    if (result != nullptr)
        *result = false;
    Exchange how;
    how.operation = "sendUnauthenticationRequest";
    return requestReply(
        kCmdUnauthentication, 1, how, [&] { return message::createMessage(token); },
        [&](CTQPMessage& reply) {
            const bool withdrawn = reply.getChar() != 0;
            if (result != nullptr)
                *result = withdrawn;
            return 0;
        });
}

int CTQPWorkstationSends::sendKerberosData(const std::string& token, const unsigned char* apReq, unsigned int length,
                                    KerbStat status)
{
    // getKerberosData on the server takes an empty token as the sign of a record it could not
    // read, so such a request is turned down here with 1.
    if (token.empty())
        return 1;
    // A null pointer is allowed only with length 0. Any other length would make the send below
    // read from it.
    if (apReq == nullptr && length != 0)
        return 2;
    Exchange how;
    how.operation = "sendKerberosData";
    how.connectFailure = 1;
    // With length 0 no raw block is sent at all, not even an empty one, and the step counts as
    // successful. The server recognises this case by the absent block.
    how.afterSend = [&](CTrans& transport) { return length == 0 || transport.sendData(apReq, length); };
    return sendOnly(kCmdKerberosData, 1, how, [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            r.addString(token);
            r.addChar(status);
        });
    });
}

// Reads the record that sendKerberosDataResult writes, over the connection this object still
// holds. It belongs after a sendKerberosData call with status KERB_STAT_DATA_WAIT, because for the
// other statuses the server drops the connection after reading.
int CTQPWorkstationSends::getKerberosDataResult(std::wstring* text, bool* result)
{
    // Shared ending for a missing connection, a missing record and an exception. It releases the
    // connection and gives both outputs defined values, so the caller can show the text without
    // checking the code first.
    auto noReply = [&] {
        releaseKept();
        if (result != nullptr)
            *result = false;
        if (text != nullptr)
            *text = L"Error reading reply from server ";
        return 2;
    };
    try {
        if (!m_transport)
            return noReply();
        m_transport->getMessages(StatusCallback(), nullptr);
        std::unique_ptr<CTQPMessage> reply = m_transport->getMessageIX(1);
        if (!reply)
            return noReply();
        // The text comes before the flag on the wire. Both are read before the connection is
        // released and the outputs are set, so an exception while reading still ends in noReply.
        std::wstring answer = reply->getWString();
        const bool value = reply->getChar() != 0;
        releaseKept();
        if (text != nullptr)
            *text = std::move(answer);
        if (result != nullptr)
            *result = value;
        return 0;
    } catch (...) {
        return noReply();
    }
}

int CTQPWorkstationSends::requestTokenKerbData(std::string* first, std::string* second)
{
    Exchange how;
    how.operation = "requestTokenKerbData";
    how.connectFailure = 1;
    how.sendFailureEnds = false;
    how.receiveFailureEnds = false;
    how.catchExceptions = false;
    return requestReply(
        kCmdKerberosDataRequest, 1, how, [] { return std::unique_ptr<CTQPMessage>(); },
        [&](CTQPMessage& reply) {
            // The two strings are told apart by position alone, in the order sendTokenKerbData
            // writes them. Neither output changes unless both could be read.
            std::string one = reply.getString();
            std::string two = reply.getString();
            if (first != nullptr)
                *first = std::move(one);
            if (second != nullptr)
                *second = std::move(two);
            return 0;
        });
}

int CTQPWorkstationSends::sendPinReply(const std::string& first, const std::string& second, const std::wstring& wide1,
                                const std::wstring& wide2, const std::wstring& wide3, const TqpBytes& key,
                                char value, char* answer, std::wstring* text)
{
    // Follows the same plan as sendPTAuthentication: encrypt everything, send the record, then the
    // three raw blocks, then read a one-byte answer and a text.
    Exchange how;
    how.operation = "sendPinReply";
    try {
        TqpKeyMaker keyMaker;
        TqpEncrypter encrypter;
        std::array<TqpBytes, 3> blocks;
        const std::wstring* plain[3] = {&wide1, &wide2, &wide3};
        for (size_t i = 0; i < blocks.size(); ++i) {
            // This Encrypt call takes and returns wide text, so the ciphertext is converted to
            // bytes for the raw block. The server does the reverse with TqpBytesToWide before it
            // decrypts.
            blocks[i] = TqpWideToBytes(encrypter.Encrypt(*plain[i], key));
            if (blocks[i].empty())
                throw "sendPinReply encryption error";
        }
        how.afterSend = [&](CTrans& transport) {
            // The blocks go out in parameter order: wide1, wide2, wide3.
            return sendBlocks(transport, {&blocks[0], &blocks[1], &blocks[2]});
        };
        return requestReply(
            kCmdPinReply, 1, how,
            [&] {
                return buildRecord(1, [&](CTQPMessage& r) {
                    r.addChar(static_cast<uint8_t>(value));
                    r.addString(first);
                    r.addString(second);
                });
            },
            [&](CTQPMessage& reply) {
                // The byte is read first and the text second, matching getPINRequestSendResult.
                const auto received = static_cast<char>(reply.getChar());
                std::wstring received2 = reply.getWString();
                if (answer != nullptr)
                    *answer = received;
                if (text != nullptr)
                    *text = std::move(received2);
                return 0;
            });
    } catch (...) {
        return exceptionResult(how, std::current_exception());
    }
}

// ---- server half ----

int CTQPServerSide::getSendPTPublicKey(const TqpBytes& key)
{
    if (!m_transport)
        return 2;
    // The sum is formed from unsigned bytes, so values above 127 add up as positive numbers. For
    // the bytes 01 FF 10 it is 1 + 255 + 16 = 272.
    uint32_t sum = 0;
    for (unsigned char byte : key)
        sum += byte;
    m_transport->setMessage(buildRecord(1, [&](CTQPMessage& r) {
        r.addString("key");
        r.addInteger(sum);
    }));
    m_transport->sendMessages(StatusCallback());
    // The raw key must follow the record, since getPTPublicKey reads the name and the sum before
    // it asks for the block.
    m_transport->sendData(key.data(), static_cast<uint32_t>(key.size()));
    releaseKept();
    return 0;
}

int CTQPServerSide::getPTRequest(char* flag, const TqpBytes& privateKey, std::string* token, std::wstring* first,
                                std::wstring* second, std::wstring* third, std::array<uint32_t, 3>* blockSizes)
{
    return readAccepted(versionOne(), [&](CTQPMessage& record, uint16_t) {
        const auto value = static_cast<char>(record.getChar());
        std::string received = record.getString();
        // For a request from sendPTAuthentication the three texts are the user name, the password
        // and the domain, in that order. If the blocks fail, the method returns 2 before the flag
        // and the token are set.
        if (!receiveCredentials(*m_transport, privateKey, {first, second, third}, blockSizes))
            return 2;
        if (flag != nullptr)
            *flag = value;
        if (token != nullptr)
            *token = std::move(received);
        return 0;
    });
}

int CTQPServerSide::getPTRequestSendResult(ClientLoginResult result, const std::wstring& text)
{
    // The answer has a version 1 layout only, so the check comes before anything is built.
    requireProtocol(m_version == 1);
    return answerAccepted(buildRecord(1, [&](CTQPMessage& r) {
        // The cast keeps the bit pattern and the workstation reads the field as signed. A result
        // of -1 travels as 0xFFFF and arrives as -1 again.
        r.addShort(static_cast<uint16_t>(result));
        r.addWString(text);
    }));
}

int CTQPServerSide::getSendClientLoginRequest(std::string* token, std::wstring* userName, std::wstring* domain,
                                             std::wstring* password)
{
    return readAccepted(versionOne(), [&](CTQPMessage& record, uint16_t) {
        // The record's order is user name, password, domain, token, which is not the order of the
        // parameters. Swapping two of the wide reads would compile and silently mix up the fields.
        std::wstring user = record.getWString();
        std::wstring secret = record.getWString();
        std::wstring domainText = record.getWString();
        std::string received = record.getString();
        if (userName != nullptr)
            *userName = std::move(user);
        if (password != nullptr)
            *password = std::move(secret);
        if (domain != nullptr)
            *domain = std::move(domainText);
        if (token != nullptr)
            *token = std::move(received);
        return 0;
    });
}

int CTQPServerSide::getSendClientLoginRequestSendResult(ClientLoginResult result)
{
    requireProtocol(m_version == 1);
    // Unlike the answer to the encrypted log-in, this one has only the result code and no text.
    return answerAccepted(buildRecord(1, [&](CTQPMessage& r) { r.addShort(static_cast<uint16_t>(result)); }));
}

int CTQPServerSide::getUnauthentication(std::string* token)
{
    return readAccepted(versionOne(), [&](CTQPMessage& record, uint16_t) {
        std::string received = record.getString();
        if (token != nullptr)
            *token = std::move(received);
        return 0;
    });
}

int CTQPServerSide::getUnauthenticationSendResult(bool result)
{
    requireProtocol(m_version == 1);
    // The bool overload must produce the single byte that sendUnauthenticationRequest reads with
    // getChar.
    return answerAccepted(message::createMessage(result));
}

int CTQPServerSide::getKerberosData(std::string* peerAddress, common::ClientToken* token,
                                   std::unique_ptr<uint8_t[]>* buffer, unsigned int* length, KerbStat* status)
{
    // The buffer is the one output that must be given, because it takes over ownership of the
    // received block.
    if (buffer == nullptr)
        return 1;
    Accepted how;
    how.minVersion = 0; // other versions read nothing and end as an empty token
    return readAccepted(how, [&](CTQPMessage& record, uint16_t version) {
        std::string received;
        KerbStat state = KERB_STAT_DATA;
        if (version == 1) {
            received = record.getString();
            state = static_cast<KerbStat>(record.getChar());
        }
        // Covers both a version that was not read and a version 1 record with an empty token. The
        // connection is released and no output has been touched.
        if (received.empty()) {
            releaseKept();
            return 1;
        }
        std::unique_ptr<uint8_t[]> block;
        uint32_t size = 0;
        // Only these two statuses announce a block. Waiting for one after the other statuses would
        // wait for data that the sender does not announce.
        if (state == KERB_STAT_DATA || state == KERB_STAT_DATA_WAIT) {
            if (!m_transport->receiveData(block, size, kMaxApReqBytes)) {
                // A sender with an empty AP_REQ sends no block at all; one that
                // is cut or too large is a failure.
                if (size != 0 || m_transport->getTotalBytes() > kMaxApReqBytes) {
                    releaseKept();
                    return 2;
                }
                block.reset();
                size = 0;
            }
        }
        if (token != nullptr)
            token->token() = common::utils::toWIDE(received);
        if (status != nullptr)
            *status = state;
        *buffer = std::move(block);
        if (length != nullptr)
            *length = size;
        if (peerAddress != nullptr)
            *peerAddress = getClientIp();
        // Status 5 waits for sendKerberosDataResult on this connection.
        if (state != KERB_STAT_DATA_WAIT)
            releaseKept();
        return 0;
    });
}

int CTQPServerSide::sendKerberosDataResult(const std::wstring& text, bool result)
{
    // Text first, then the flag, as getKerberosDataResult reads them. It needs the connection that
    // getKerberosData leaves open for status 5.
    return answerAccepted(buildRecord(1, [&](CTQPMessage& r) {
        r.addWString(text);
        r.addBool(result);
    }));
}

int CTQPServerSide::sendTokenKerbData(const std::string& first, const std::string& second)
{
    // A pair is written as its two members in turn, which requestTokenKerbData reads back as two
    // strings.
    return answerAccepted(message::createMessage(std::make_pair(first, second)));
}

int CTQPServerSide::getPINRequest(char* value, const TqpBytes& privateKey, std::string* token, std::wstring* wide1,
                                 std::wstring* wide2, std::wstring* wide3, std::string* second)
{
    return readAccepted(versionOne(), [&](CTQPMessage& record, uint16_t) {
        // The byte and both strings come from the record, the three texts from the raw blocks
        // behind it. The byte and the strings are handed out only once the blocks have arrived.
        const auto received = static_cast<char>(record.getChar());
        std::string receivedToken = record.getString();
        std::string receivedSecond = record.getString();
        // The blocks fill the first, third and second text.
        if (!receiveCredentials(*m_transport, privateKey, {wide1, wide3, wide2}, nullptr))
            return 2;
        if (value != nullptr)
            *value = received;
        if (token != nullptr)
            *token = std::move(receivedToken);
        if (second != nullptr)
            *second = std::move(receivedSecond);
        return 0;
    });
}

int CTQPServerSide::getPINRequestSendResult(char value, const std::wstring& text)
{
    // Any version from 1 upwards passes here, although getPINRequest itself accepts only version
    // 1. The record is always built as version 1.
    requireProtocol(m_version > 0);
    return answerAccepted(buildRecord(1, [&](CTQPMessage& r) {
        r.addChar(static_cast<uint8_t>(value));
        r.addWString(text);
    }));
}

} // namespace trans
