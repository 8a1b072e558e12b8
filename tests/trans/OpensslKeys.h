// Keys made by the openssl program for the credential-encryption and log-in
// tests, and the files they pass through.
#pragma once

#include "common/trans/CTQPCommClass/TqpCrypto.h"
#include "tests/support/testutil/Spawn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace keytest {

namespace fs = std::filesystem;

// A private folder for key and data files, removed at the end of the test.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "tqpcrypto-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

// Runs the openssl program with an argument vector; its exit status (-1 when it could not run).
inline int openssl(std::vector<std::string> args)
{
    args.insert(args.begin(), "openssl");
    return testutil::RunToExit(args, {}, {}, "/usr/bin/openssl");
}

inline TqpBytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return TqpBytes(data.begin(), data.end());
}

inline void writeFile(const std::string& path, const TqpBytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A key pair made by the openssl program: PEM private key, DER public keys in
// SubjectPublicKeyInfo and PKCS#1 form, DER private key in PKCS#1 form.
struct OpensslKey {
    std::string pem;
    TqpBytes publicSpki;
    TqpBytes publicPkcs1;
    TqpBytes privateDer;
};

inline OpensslKey makeOpensslKey(const TempDir& dir, int bits)
{
    const std::string base = dir / ("key" + std::to_string(bits));
    OpensslKey key;
    key.pem = base + ".pem";
    EXPECT_EQ(openssl({"genrsa", "-out", key.pem, std::to_string(bits)}), 0);
    EXPECT_EQ(openssl({"rsa", "-in", key.pem, "-pubout", "-outform", "DER", "-out", base + ".spki.der"}), 0);
    EXPECT_EQ(openssl({"rsa", "-in", key.pem, "-RSAPublicKey_out", "-outform", "DER", "-out", base + ".pub.der"}), 0);
    EXPECT_EQ(openssl({"rsa", "-in", key.pem, "-traditional", "-outform", "DER", "-out", base + ".der"}), 0);
    key.publicSpki = readFile(base + ".spki.der");
    key.publicPkcs1 = readFile(base + ".pub.der");
    key.privateDer = readFile(base + ".der");
    EXPECT_FALSE(key.publicSpki.empty());
    EXPECT_FALSE(key.publicPkcs1.empty());
    EXPECT_FALSE(key.privateDer.empty());
    return key;
}

} // namespace keytest
