// RSA (PKCS#1 v1.5 encryption padding) of log-in credentials, over libtomcrypt.
// Only 2048-bit keys are used; any other key size gives an empty result.
#pragma once

#include "common/trans/CTQPCommClass/TqpBytes.h"

#include <memory>
#include <string>

// Prepares the crypto library (random source "sprng", libtommath, SHA-1) once per
// process and can make a 2048-bit key pair.
class TqpKeyMaker {
public:
    // Throws the plain text "error" when the library cannot be prepared.
    TqpKeyMaker();
    ~TqpKeyMaker();
    TqpKeyMaker(const TqpKeyMaker&) = delete;
    TqpKeyMaker& operator=(const TqpKeyMaker&) = delete;

    // A new 2048-bit key with public exponent 65537; false when the library fails.
    bool MakeKey();
    // The made key as DER (PKCS#1); empty without a key or on failure.
    TqpBytes GetPrivateKey();
    TqpBytes GetPublicKey();

private:
    struct Key;
    std::unique_ptr<Key> m_key;
    bool m_made = false;
};

class TqpEncrypter {
public:
    // The message padded and put through the RSA operation of the DER key's kind
    // (public operation for a public key): 256 bytes. Empty on any failure, for a
    // message over 245 bytes and for a key that is not 2048 bits.
    TqpBytes Encrypt(const TqpBytes& message, const TqpBytes& derKey);
    // The message as two bytes per character (low byte first); the ciphertext packed
    // back two bytes per character (byte 2i + 256 * byte 2i+1). Empty on failure.
    std::wstring Encrypt(const std::wstring& message, const TqpBytes& derKey);
};

class TqpDecrypter {
public:
    // The inverse of TqpEncrypter::Encrypt; empty when the key is not a 2048-bit DER
    // RSA key or the padding is not valid.
    TqpBytes Decrypt(const TqpBytes& cipher, const TqpBytes& derKey);
    std::wstring Decrypt(const std::wstring& cipher, const TqpBytes& derKey);
};

// The wide form of messages and ciphertexts: two bytes per character, low byte
// first (characters past U+FFFF keep their low 16 bits); and back, character i
// = byte 2i + 256 * byte 2i+1 (an odd last byte is dropped).
TqpBytes TqpWideToBytes(const std::wstring& text);
std::wstring TqpBytesToWide(const TqpBytes& bytes);
