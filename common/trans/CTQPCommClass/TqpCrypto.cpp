/*
 * Makes 2048-bit RSA key pairs and encrypts or decrypts short messages with keys given as DER. The
 * library has to be prepared before a key is made or imported, so the TqpKeyMaker constructor and
 * both byte-level operations call prepareLibrary first. Those operations then import the key for
 * the length of one call and pass the data through padding and the RSA step in stack buffers. The
 * wide-character overloads only convert around the byte versions. Apart from the constructor,
 * which throws, failures show as false or an empty result.
 */
#include "common/trans/CTQPCommClass/TqpCrypto.h"

#include <tomcrypt.h>

#include <array>
#include <cstdio>
#include <mutex>

namespace {

// The padding is always made for a 2048-bit modulus, so a key of any other size
// would give ciphertext that the server cannot decrypt.
constexpr int kModulusBits = 2048;
// Large enough for a 256-byte RSA block and for the DER form of a 2048-bit private key, which runs
// to about 1200 bytes.
constexpr size_t kBufferSize = 4096;

// Registers the random source, the big-number library and SHA-1 once per process;
// libtomcrypt's tables are process-wide.
bool prepareLibrary()
{
    // Concurrent first callers wait in call_once and then read the settled result. A failed
    // preparation is not tried again in this process.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        const bool prng = register_prng(&sprng_desc) >= 0;
        ltc_mp = ltm_desc;
        const bool hash = register_hash(&sha1_desc) >= 0;
        ready = prng && hash;
    });
    return ready;
}

// A buffer that may hold plaintext: wiped when it goes.
struct WipedBuffer {
    std::array<unsigned char, kBufferSize> bytes {};
    ~WipedBuffer() { zeromem(bytes.data(), bytes.size()); }
};

// A key imported from DER, freed on every path.
class ImportedKey {
public:
    explicit ImportedKey(const TqpBytes& der)
    {
        // libtomcrypt aborts the process on an empty input instead of failing.
        m_loaded = !der.empty() && rsa_import(der.data(), der.size(), &m_key) == CRYPT_OK;
    }
    ~ImportedKey()
    {
        // Only a successful import leaves numbers to free.
        if (m_loaded)
            rsa_free(&m_key);
    }
    // A copy would free the same key numbers twice.
    ImportedKey(const ImportedKey&) = delete;
    ImportedKey& operator=(const ImportedKey&) = delete;

    // The modulus may be measured only after a successful import, hence the order of the two
    // tests.
    bool usable() { return m_loaded && ltc_mp.count_bits(m_key.N) == kModulusBits; }
    rsa_key* get() { return &m_key; }

private:
    rsa_key m_key {};
    bool m_loaded = false;
};

void wipe(TqpBytes& bytes)
{
    zeromem(bytes.data(), bytes.size());
}

TqpBytes exportKey(rsa_key* key, int type)
{
    WipedBuffer out;
    // The length goes in as the buffer's capacity and comes back as the number of bytes written;
    // the calls below use their lengths the same way.
    unsigned long length = out.bytes.size();
    if (rsa_export(out.bytes.data(), &length, type, key) != CRYPT_OK)
        return {};
    return TqpBytes(out.bytes.data(), length);
}

} // namespace

struct TqpKeyMaker::Key {
    rsa_key key {};
};

TqpKeyMaker::TqpKeyMaker()
    : m_key(std::make_unique<Key>())
{
    // The thrown object is a const char*, so a handler for std::exception does not catch it.
    if (!prepareLibrary())
        throw "error";
}

TqpKeyMaker::~TqpKeyMaker()
{
    if (m_made)
        rsa_free(&m_key->key);
}

bool TqpKeyMaker::MakeKey()
{
    const int prng = find_prng("sprng");
    if (prng < 0)
        return false;
    // The old key is freed before the new one is made. If generation then fails, m_made stays
    // false and both getters return empty.
    if (m_made) {
        rsa_free(&m_key->key);
        m_made = false;
    }
    // sprng draws from the system's random source and keeps nothing in the state, so a zeroed one
    // is enough.
    prng_state state {};
    if (rsa_make_key(&state, prng, kModulusBits / 8, 65537, &m_key->key) != CRYPT_OK)
        return false;
    m_made = true;
    return true;
}

TqpBytes TqpKeyMaker::GetPrivateKey()
{
    return m_made ? exportKey(&m_key->key, PK_PRIVATE) : TqpBytes();
}

TqpBytes TqpKeyMaker::GetPublicKey()
{
    return m_made ? exportKey(&m_key->key, PK_PUBLIC) : TqpBytes();
}

TqpBytes TqpEncrypter::Encrypt(const TqpBytes& message, const TqpBytes& derKey)
{
    // The big-number library must be selected before a key can be imported.
    if (!prepareLibrary())
        return {};
    ImportedKey key(derKey);
    if (!key.usable())
        return {};
    const int prng = find_prng("sprng");
    if (prng < 0)
        return {};
    std::fputs("encoding\n", stdout);

    WipedBuffer padded;
    unsigned long paddedLength = padded.bytes.size();
    prng_state state {};
    // The padding takes at least 11 of the 256 bytes, which leaves 256 - 11 = 245 for the message;
    // a longer one fails here.
    if (pkcs_1_v1_5_encode(message.data(), message.size(), LTC_PKCS_1_EME, kModulusBits, &state, prng,
                           padded.bytes.data(), &paddedLength) != CRYPT_OK)
        return {};

    std::array<unsigned char, kBufferSize> out {};
    unsigned long outLength = out.size();
    if (rsa_exptmod(padded.bytes.data(), paddedLength, out.data(), &outLength, key.get()->type, key.get())
        != CRYPT_OK)
        return {};
    return TqpBytes(out.data(), outLength);
}

std::wstring TqpEncrypter::Encrypt(const std::wstring& message, const TqpBytes& derKey)
{
    // Two bytes per character limit the text to 122 characters (244 bytes). The 256-byte
    // ciphertext comes back as 128 characters. The byte copy of the plaintext is wiped once it has
    // been encrypted.
    TqpBytes plain = TqpWideToBytes(message);
    const TqpBytes cipher = Encrypt(plain, derKey);
    wipe(plain);
    return TqpBytesToWide(cipher);
}

TqpBytes TqpDecrypter::Decrypt(const TqpBytes& cipher, const TqpBytes& derKey)
{
    if (!prepareLibrary())
        return {};
    ImportedKey key(derKey);
    if (!key.usable())
        return {};

    WipedBuffer padded;
    unsigned long paddedLength = padded.bytes.size();
    if (rsa_exptmod(cipher.data(), cipher.size(), padded.bytes.data(), &paddedLength, key.get()->type, key.get())
        != CRYPT_OK)
        return {};

    WipedBuffer message;
    unsigned long messageLength = message.bytes.size();
    int valid = 0;
    // The verdict on the padding comes back in valid, separately from the return code, so both
    // have to be checked.
    if (pkcs_1_v1_5_decode(padded.bytes.data(), paddedLength, LTC_PKCS_1_EME, kModulusBits,
                           message.bytes.data(), &messageLength, &valid) != CRYPT_OK
        || !valid)
        return {};
    return TqpBytes(message.bytes.data(), messageLength);
}

std::wstring TqpDecrypter::Decrypt(const std::wstring& cipher, const TqpBytes& derKey)
{
    TqpBytes plain = Decrypt(TqpWideToBytes(cipher), derKey);
    // The conversion has to come before the wipe, which zeroes the bytes it reads.
    std::wstring out = TqpBytesToWide(plain);
    wipe(plain);
    return out;
}

TqpBytes TqpWideToBytes(const std::wstring& text)
{
    TqpBytes out;
    out.reserve(text.size() * 2);
    for (wchar_t c : text) {
        // Taken as an unsigned 32-bit value, the euro sign 0x20AC gives the bytes AC 20.
        const auto unit = static_cast<char32_t>(c);
        out += static_cast<unsigned char>(unit & 0xFF);
        out += static_cast<unsigned char>((unit >> 8) & 0xFF);
    }
    return out;
}

std::wstring TqpBytesToWide(const TqpBytes& bytes)
{
    std::wstring out;
    out.reserve(bytes.size() / 2);
    // The bound keeps i + 1 inside the string and also copes with empty input. AC 20 gives 172 +
    // 256 * 32 = 8364, which is 0x20AC again.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out += static_cast<wchar_t>(bytes[i] + 256 * bytes[i + 1]);
    return out;
}
