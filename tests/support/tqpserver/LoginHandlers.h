// Log-in commands of the test server: public key (58), password log-in (56),
// unauthentication (57), Kerberos data (36), Kerberos data request (42) and
// PIN reply (61).
#pragma once

#include "tests/support/tqpserver/ScriptSupport.h"
#include "tests/support/tqpserver/Commands.h"
#include "common/trans/CTQPCommClass/ClientExchangeTypes.h"
#include "common/trans/CTQPCommClass/TqpCrypto.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tqpserver {

struct Arrival;

// A DER RSA key pair (PKCS#1).
struct LoginKeys {
    TqpBytes publicKey;
    TqpBytes privateKey;
};

// The process's key pair, made on first use; throws std::runtime_error when
// no key can be made.
const LoginKeys& processLoginKeys();

// Answer to command 58: the public key of `keys`, which 56 and 61 decrypt
// with (unset: the process's pair). Arrival value: PublicKeyArrival.
struct PublicKeyAnswer {
    AnswerMode mode = AnswerMode::Reply;
    std::optional<LoginKeys> keys;
};
struct PublicKeyArrival {};

// Answer to command 56. Arrival value: PasswordLoginArrival.
struct PasswordLoginAnswer {
    AnswerMode mode = AnswerMode::Reply;
    trans::ClientLoginResult result{};
    std::wstring text;
};

// The decrypted texts with their UTF-16 units joined into characters.
struct PasswordLoginArrival {
    char flag = 0;
    std::string token;
    std::array<uint32_t, 3> blockSizes{};
    std::wstring userName;
    std::wstring password;
    std::wstring domain;
};

// Answer to command 57. Arrival value: UnauthenticationArrival.
struct UnauthenticationAnswer {
    AnswerMode mode = AnswerMode::Reply;
    bool result = true;
};
struct UnauthenticationArrival {
    std::string token;
};

// Answer to command 36 with status 5 (other statuses get none). Arrival
// value: KerberosDataArrival.
struct KerberosDataAnswer {
    AnswerMode mode = AnswerMode::Reply;
    std::wstring text;
    bool result = true;
};
struct KerberosDataArrival {
    std::wstring token;
    trans::KerbStat status{};
    std::vector<uint8_t> apReq;
    std::string peer;
};

// Answer to command 42. Arrival value: KerberosDataRequestArrival.
struct KerberosDataRequestAnswer {
    AnswerMode mode = AnswerMode::Reply;
    std::string first;
    std::string second;
};
struct KerberosDataRequestArrival {};

// Answer to command 61. Arrival value: PinReplyArrival, with the texts in the
// server half's order (the workstation's first, third and second block).
struct PinReplyAnswer {
    AnswerMode mode = AnswerMode::Reply;
    char value = 0;
    std::wstring text;
};
struct PinReplyArrival {
    char value = 0;
    std::string token;
    std::string second;
    std::wstring wide1;
    std::wstring wide2;
    std::wstring wide3;
};

// Text of pellora-test-server's line for an arrival of this family (names and
// sizes only, never a password, token, key or AP_REQ byte); empty for others.
std::string describeLoginArrival(const Arrival& arrival);

} // namespace tqpserver
