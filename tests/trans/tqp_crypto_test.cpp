/*
 * Checks RSA encryption and decryption under 2048-bit keys with PKCS#1 v1.5 padding, using the
 * openssl command as an independent judge. Keys come either from openssl, by way of a temporary
 * directory, or from TqpKeyMaker in memory; a ciphertext then goes back through TqpDecrypter,
 * openssl pkeyutl or both. Failures are expected as empty results rather than exceptions, so a bad
 * key, a wrong key size and an overlong message are each checked with empty(). The wide-string
 * forms carry the same bytes, two to a character.
 */
#include "tests/trans/OpensslKeys.h"

#include "common/trans/CTQPCommClass/TqpCrypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

using keytest::makeOpensslKey;
using keytest::openssl;
using keytest::OpensslKey;
using keytest::readFile;
using keytest::TempDir;
using keytest::writeFile;

// What `openssl pkeyutl` makes of a ciphertext under a private key (PKCS#1 v1.5).
TqpBytes opensslDecrypt(const TempDir& dir, const TqpBytes& cipher, const std::string& keyFile,
                        const char* keyForm)
{
    // The names are fixed, so calls that share a directory must follow one another and not
    // overlap.
    const std::string in = dir / "cipher.bin";
    const std::string out = dir / "plain.bin";
    // If openssl failed, a plaintext left by an earlier call would otherwise be read as the result
    // of this one.
    fs::remove(out);
    writeFile(in, cipher);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_EQ(openssl({"pkeyutl", "-decrypt", "-inkey", keyFile, "-keyform", keyForm, "-in", in, "-out", out,
                       "-pkeyopt", "rsa_padding_mode:pkcs1"}),
              0);
    return readFile(out);
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated. n must be at least
// 1, since the first byte is overwritten.
TqpBytes randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    TqpBytes out(n, 0);
    for (auto& b : out)
        b = static_cast<unsigned char>(gen());
    out[0] = 0; // zero bytes must survive, at the front too
    return out;
}

} // namespace

TEST(TqpCrypto, CiphertextDecryptsWithOpenssl)
{
    const TempDir dir;
    const OpensslKey key = makeOpensslKey(dir, 2048);
    // 245 bytes is the longest message: the 256-byte block of a 2048-bit key less the 11 bytes
    // that PKCS#1 v1.5 padding needs at least.
    const TqpBytes message = randomBytes(245, 1);

    TqpEncrypter encrypter;
    // Both DER forms of the public key, with and without the algorithm header, must be accepted
    // and belong to the same private key.
    for (const TqpBytes* publicKey : {&key.publicSpki, &key.publicPkcs1}) {
        const TqpBytes first = encrypter.Encrypt(message, *publicKey);
        const TqpBytes second = encrypter.Encrypt(message, *publicKey);
        ASSERT_EQ(first.size(), 256u);
        ASSERT_EQ(second.size(), 256u);
        EXPECT_NE(first, second) << "random padding";
        EXPECT_EQ(opensslDecrypt(dir, first, key.pem, "PEM"), message);
        EXPECT_EQ(opensslDecrypt(dir, second, key.pem, "PEM"), message);
        EXPECT_EQ(TqpDecrypter().Decrypt(first, key.privateDer), message);
    }
    // The empty message is a valid plaintext too.
    const TqpBytes empty = encrypter.Encrypt(TqpBytes(), key.publicSpki);
    // Even a message of no bytes fills a whole block. An empty ciphertext would mean failure, so
    // the size is checked before decrypting.
    ASSERT_EQ(empty.size(), 256u);
    EXPECT_EQ(opensslDecrypt(dir, empty, key.pem, "PEM"), TqpBytes());
}

TEST(TqpCrypto, MessageOverPaddingLimitGivesEmpty)
{
    const TempDir dir;
    const OpensslKey key = makeOpensslKey(dir, 2048);
    TqpEncrypter encrypter;
    // One byte over the limit of 245, then far over it.
    EXPECT_TRUE(encrypter.Encrypt(randomBytes(246, 2), key.publicSpki).empty());
    EXPECT_TRUE(encrypter.Encrypt(randomBytes(1000, 3), key.publicSpki).empty());
    // Wide texts take two bytes a character: 122 fit, 123 do not.
    EXPECT_EQ(encrypter.Encrypt(std::wstring(122, L'x'), key.publicSpki).size(), 128u);
    // 123 characters make 246 bytes, one too many. The 122 above make 244 and come back as 256
    // bytes packed into 128 characters.
    EXPECT_TRUE(encrypter.Encrypt(std::wstring(123, L'x'), key.publicSpki).empty());
}

TEST(TqpCrypto, InvalidKeysGiveEmpty)
{
    TqpKeyMaker maker;
    ASSERT_TRUE(maker.MakeKey());
    const TqpBytes good = maker.GetPublicKey();
    const TqpBytes goodPrivate = maker.GetPrivateKey();
    const TqpBytes message = randomBytes(16, 4);

    // No key at all, two blobs that are not DER (randomBytes starts with 0, not with the 0x30 of a
    // sequence), a public key short of its last byte and half a private key. Both directions must
    // refuse each of them.
    const std::vector<TqpBytes> bad = {
        TqpBytes(),
        TqpBytes(300, 0xFF),
        randomBytes(270, 5),
        good.substr(0, good.size() - 1),
        goodPrivate.substr(0, goodPrivate.size() / 2),
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(TqpEncrypter().Encrypt(message, bad[i]).empty());
        EXPECT_TRUE(TqpEncrypter().Encrypt(std::wstring(L"secret"), bad[i]).empty());
        EXPECT_TRUE(TqpDecrypter().Decrypt(TqpBytes(256, 1), bad[i]).empty());
    }
}

TEST(TqpCrypto, KeySizesOtherThan2048GiveEmpty)
{
    const TempDir dir;
    for (int bits : {1024, 4096}) {
        SCOPED_TRACE(bits);
        const OpensslKey key = makeOpensslKey(dir, bits);
        // 64 bytes fit even the 1024-bit key, whose limit is 128 - 11 = 117, so the refusal comes
        // from the key size and not from the message.
        const TqpBytes message = randomBytes(64, 6);
        EXPECT_TRUE(TqpEncrypter().Encrypt(message, key.publicSpki).empty());
        EXPECT_TRUE(TqpEncrypter().Encrypt(message, key.publicPkcs1).empty());
        EXPECT_TRUE(TqpEncrypter().Encrypt(std::wstring(L"password"), key.publicSpki).empty());
        // The ciphertext is as long as the key's own block, 128 or 512 bytes, so its length is no
        // reason to refuse it.
        EXPECT_TRUE(TqpDecrypter().Decrypt(TqpBytes(bits / 8, 1), key.privateDer).empty());
    }
}

TEST(TqpCrypto, KeyMakerKeysRoundTrip)
{
    TqpKeyMaker maker;
    EXPECT_TRUE(maker.GetPublicKey().empty()) << "no key made yet";
    EXPECT_TRUE(maker.GetPrivateKey().empty());
    ASSERT_TRUE(maker.MakeKey());
    // Held by value, so these stay the first pair when MakeKey runs again at the end.
    const TqpBytes publicKey = maker.GetPublicKey();
    const TqpBytes privateKey = maker.GetPrivateKey();
    ASSERT_FALSE(publicKey.empty());
    ASSERT_FALSE(privateKey.empty());
    EXPECT_NE(publicKey, privateKey);

    const TqpBytes message = randomBytes(245, 7);
    const TqpBytes cipher = TqpEncrypter().Encrypt(message, publicKey);
    ASSERT_EQ(cipher.size(), 256u);
    EXPECT_EQ(TqpDecrypter().Decrypt(cipher, privateKey), message);

    // The exported private key is standard PKCS#1 DER: openssl reads it.
    const TempDir dir;
    writeFile(dir / "made.der", privateKey);
    EXPECT_EQ(opensslDecrypt(dir, cipher, dir / "made.der", "DER"), message);

    // A second key replaces the first.
    ASSERT_TRUE(maker.MakeKey());
    EXPECT_NE(maker.GetPublicKey(), publicKey);
}

TEST(TqpCrypto, CiphertextsThatAreNotPaddedMessagesGiveEmpty)
{
    TqpKeyMaker maker;
    ASSERT_TRUE(maker.MakeKey());
    const TqpBytes privateKey = maker.GetPrivateKey();
    TqpDecrypter decrypter;
    // Zero raised to the private exponent is still zero, so the block lacks the 00 02 that opens a
    // padded message.
    EXPECT_TRUE(decrypter.Decrypt(TqpBytes(256, 0), privateKey).empty());
    EXPECT_TRUE(decrypter.Decrypt(TqpBytes(256, 0xFF), privateKey).empty()) << "larger than the modulus";
    EXPECT_TRUE(decrypter.Decrypt(TqpBytes(300, 0x11), privateKey).empty());
    EXPECT_TRUE(decrypter.Decrypt(TqpBytes(), privateKey).empty());
}

TEST(TqpCrypto, WideFormPacksTwoBytesPerCharacter)
{
    TqpKeyMaker maker;
    ASSERT_TRUE(maker.MakeKey());
    const TqpBytes publicKey = maker.GetPublicKey();
    const TqpBytes privateKey = maker.GetPrivateKey();

    // Ten characters where wchar_t has 32 bits: one beyond Latin-1 and one beyond U+FFFF, which
    // shows what the two-byte packing cuts off.
    const std::wstring text = L"p\u00E4ss\u20ACword\U0001F600";
    const std::wstring cipher = TqpEncrypter().Encrypt(text, publicKey);
    ASSERT_EQ(cipher.size(), 128u);
    for (wchar_t c : cipher)
        ASSERT_LE(static_cast<unsigned>(c), 0xFFFFu);

    // Same bytes as the byte form: low byte first.
    TqpBytes cipherBytes;
    // Unpacks 0x1234 as 34 12. The range check above guarantees that the high part fits one byte.
    for (wchar_t c : cipher) {
        cipherBytes += static_cast<unsigned char>(c & 0xFF);
        cipherBytes += static_cast<unsigned char>(c >> 8);
    }
    const TqpBytes plain = TqpDecrypter().Decrypt(cipherBytes, privateKey);
    // U+20AC lies as AC 20. U+1F600 is cut to F600 and lies as 00 F6.
    const TqpBytes expected = {'p', 0, 0xE4, 0, 's', 0, 's', 0, 0xAC, 0x20, 'w', 0, 'o', 0, 'r', 0, 'd', 0, 0x00, 0xF6};
    EXPECT_EQ(plain, expected);

    // Characters past U+FFFF keep their low 16 bits.
    EXPECT_EQ(TqpDecrypter().Decrypt(cipher, privateKey), L"p\u00E4ss\u20ACword\uF600");
    EXPECT_TRUE(TqpDecrypter().Decrypt(std::wstring(), privateKey).empty());
}

TEST(TqpCrypto, ConcurrentFirstUse)
{
    // Each test runs in a process of its own: here the library is prepared by
    // several threads at once.
    TqpBytes publicKey;
    TqpBytes privateKey;
    // Sized before the threads start, so each thread writes its own element without a lock.
    std::vector<TqpBytes> results(4);
    std::vector<std::thread> threads;
    std::thread maker([&] {
        TqpKeyMaker m;
        // A failed ASSERT leaves only this lambda; the keys then stay empty and the round trips
        // further down fail.
        ASSERT_TRUE(m.MakeKey());
        publicKey = m.GetPublicKey();
        privateKey = m.GetPrivateKey();
    });
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] { results[i] = TqpEncrypter().Encrypt(TqpBytes(8, 1), TqpBytes(5, 0)); });
    // The join makes the keys written by that thread visible here, so the workers below may read
    // them without a lock.
    maker.join();
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_TRUE(r.empty());

    std::vector<std::thread> workers;
    std::vector<TqpBytes> plains(4);
    for (size_t i = 0; i < plains.size(); ++i) {
        workers.emplace_back([&, i] {
            // Length and fill both follow i, from 10 bytes of 0 to 13 bytes of 3, so results
            // swapped between threads would show.
            const TqpBytes message(10 + i, static_cast<unsigned char>(i));
            plains[i] = TqpDecrypter().Decrypt(TqpEncrypter().Encrypt(message, publicKey), privateKey);
        });
    }
    for (auto& t : workers)
        t.join();
    for (size_t i = 0; i < plains.size(); ++i)
        EXPECT_EQ(plains[i], TqpBytes(10 + i, static_cast<unsigned char>(i)));
}
