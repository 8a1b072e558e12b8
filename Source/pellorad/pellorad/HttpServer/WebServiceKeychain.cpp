/*
 * Makes the certificate authority and the localhost server certificate for local HTTPS by running
 * openssl, and loads the finished identity back from a PKCS#12 bundle. makeIdentityUnlessPresent
 * tries to load a bundle first; when that yields nothing, createNewIdentity has createNewCA make
 * and publish the authority, signs a server certificate with it and stores both key and
 * certificate as a bundle in the keychain folder. The steps share their state through files: fixed
 * names in the working folder, which are deleted at the end, and the pass phrase file, which must
 * exist before the bundle is exported and must stay unchanged for it to be opened again. A failed
 * openssl run is only logged, so success is judged by whether an identity can be loaded
 * afterwards.
 */
#include "pellorad/pellorad/HttpServer/WebServiceKeychain.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pkcs12.h>

#include "Common/AtomicFile.h"
#include "Common/Log.h"
#include "Platform/FdIo.h"
#include "Platform/ProcessRunner.h"
#include "Platform/UniqueFd.h"
#include "pellorad/pellorad/HttpServer/BrowserTrust.h"

namespace fs = std::filesystem;

namespace {

// Full paths, so which program runs does not depend on PATH.
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kUpdateCaCertificates = "/usr/sbin/update-ca-certificates";
constexpr const char* kKeyBits = "2048";
// About ten years, for the authority and the server certificate alike.
constexpr const char* kValidDays = "3650";
// The read limit for the bundles and also for the authority's PEM file.
constexpr size_t kMaxPkcs12Size = 1024 * 1024;

// The request configuration: every subject key padded so that "= " starts in column 21.
std::string RequestConfiguration()
{
    // The max keeps resize from cutting a key longer than 20 characters. "C" gets 19 spaces and
    // "distinguished_name", with 18 characters, gets 2, so both equals signs land in column 21.
    const auto line = [](const std::string& key, const std::string& value) {
        std::string text = key;
        text.resize(std::max<size_t>(key.size(), 20), ' ');
        return text + "= " + value + "\n";
    };
    // With "prompt = no", openssl takes the subject from the section below instead of asking for
    // it. The server certificate gets this subject; createNewCA overrides it with -subj.
    return "[ req ]\n" + line("distinguished_name", "req_distinguished_name") + line("prompt", "no") + "\n" +
           "[ req_distinguished_name ]\n" + line("C", "DE") + line("ST", "Berlin") + line("L", "Berlin") +
           line("O", "Pellora") + line("OU", "Pellora") + line("CN", "localhost") +
           line("emailAddress", "support@localhost");
}

// Extensions of the server certificate: a TLS server for the loopback names only.
constexpr const char kServerExtensions[] = "basicConstraints = critical,CA:FALSE\n"
                                           "keyUsage = critical,digitalSignature,keyEncipherment\n"
                                           "extendedKeyUsage = serverAuth\n"
                                           "subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1\n"
                                           "subjectKeyIdentifier = hash\n"
                                           "authorityKeyIdentifier = keyid\n";

// Every call goes through applicationTemporaryDirectory, so the folder is created or tightened
// again before a path in it is used.
std::string In(const char* name)
{
    return (fs::path(WebServiceKeychain::applicationTemporaryDirectory()) / name).string();
}

// Failure is logged and not returned: callers carry on, and a missing output file shows up when a
// later step reads it. The log shows the exit status, or the negated signal number for a program
// that was killed, such as -9 for SIGKILL.
void Run(const char* program, std::vector<std::string> arguments)
{
    platform::ProcessRunner runner(program, std::move(arguments));
    runner.errorOutput = platform::ProcessStream::Capture;
    runner.timeLimit = std::chrono::minutes(2);
    const platform::ProcessResult result = runner.run();
    if (!result.succeeded())
        Log(kLogWarning, "%s %s failed (%d): %s", program, runner.arguments.empty() ? "" : runner.arguments[0].c_str(),
            result.exited ? result.exitStatus : -result.signal, result.errorOutput.c_str());
}

bool WriteText(const std::string& path, const std::string& text)
{
    return WriteFileAtomically(path, text, 0600);
}

// O_NOFOLLOW makes open fail when the last path component is a symbolic link. After a failed open,
// errno still tells the reason, which passPhrase relies on to tell a missing file from an
// unreadable one.
std::optional<std::string> ReadSmallFile(const fs::path& path, size_t limit)
{
    const platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return std::nullopt;
    return platform::ReadAll(fd.get(), limit);
}

// The error from create_directories is ignored because lstat judges the result. lstat rather than
// stat, so a symbolic link to a folder is refused even though its target would pass.
bool EnsureOwnerOnlyFolder(const fs::path& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    return (info.st_mode & 0777) == 0700 || chmod(folder.c_str(), 0700) == 0;
}

// The PEM block of a certificate file that openssl wrote with its text form first.
std::string PemBlock(const std::string& text)
{
    const size_t begin = text.find("-----BEGIN CERTIFICATE-----");
    const std::string endMark = "-----END CERTIFICATE-----";
    // Searching from the begin mark skips an end mark that stands earlier in the text. Without a
    // begin mark the search starts at 0 merely to have a valid position; the next check then
    // returns an empty string.
    const size_t end = text.find(endMark, begin == std::string::npos ? 0 : begin);
    if (begin == std::string::npos || end == std::string::npos)
        return {};
    return text.substr(begin, end + endMark.size() - begin) + "\n";
}

// The format and item type are constants: 12 logs as kSecFormatPKCS12 and 0 as
// kSecItemTypeUnknown. Only the status and the items vary.
void LogImport(int status, const std::string& items)
{
    Log(kLogNotice, "OSStatus: %i", status);
    Log(kLogNotice, "SecExternalFormat: %s", WebServiceKeychain::stringForSecExternalFormat(12).c_str());
    Log(kLogNotice, "SecExternalItemType: %s", WebServiceKeychain::stringForSecExternalItemType(0).c_str());
    Log(kLogNotice, "outItems: %s", items.c_str());
}

// Lets unique_ptr release the parsed bundle on every path out of the loop in
// SSLIdentityAndCertificates, including each continue.
struct Pkcs12Free {
    void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};

} // namespace

std::string WebServiceKeychain::applicationTemporaryDirectory()
{
    // The parent comes first so that it gets mode 0700 too; creating the inner folder alone would
    // leave a new parent with default permissions.
    EnsureOwnerOnlyFolder(fs::path(kWorkingFolder).parent_path());
    EnsureOwnerOnlyFolder(kWorkingFolder);
    return kWorkingFolder;
}

// Returns the stored phrase, or makes and stores one when the file is missing or its first line is
// empty. Any other failure to open the file returns nothing rather than replacing the phrase,
// since existing bundles could not be opened with a new one.
std::optional<std::string> WebServiceKeychain::passPhrase()
{
    if (const auto text = ReadSmallFile(kPassPhraseFile, 4096)) {
        // Without a newline, find gives npos and substr takes the whole text.
        const std::string phrase = text->substr(0, text->find('\n'));
        if (!phrase.empty())
            return phrase;
    } else if (errno != ENOENT) {
        return std::nullopt;
    }
    std::array<unsigned char, 32> random{};
    // A short read counts as failure, so a phrase is never built from partly filled bytes.
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
        return std::nullopt;
    std::string phrase;
    static constexpr char kHex[] = "0123456789abcdef";
    // Two hex digits per byte, high half first: 0xA7 becomes "a7", and 32 bytes become 64
    // characters. Hex also keeps out the characters setPassPhrase refuses.
    for (const unsigned char byte : random) {
        phrase += kHex[byte >> 4];
        phrase += kHex[byte & 15];
    }
    // Stored before it is returned, because openssl reads the phrase from the file while
    // PKCS12_parse gets the returned string; both must be the same.
    if (!setPassPhrase(phrase))
        return std::nullopt;
    return phrase;
}

// The explicit length 3 makes the NUL part of the search set. A NUL inside the phrase would end it
// early where it is passed on as a C string.
bool WebServiceKeychain::setPassPhrase(const std::string& phrase)
{
    // openssl reads the first line of a "file:" pass phrase.
    if (phrase.empty() || phrase.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
        return false;
    return EnsureOwnerOnlyFolder(kKeychainFolder) && WriteFileAtomically(kPassPhraseFile, phrase + "\n", 0600);
}

// Returns the paths of the certificate and the key, in that order, which createNewIdentity uses as
// ca[0] and ca[1]. They come back even when a step failed. Both files must stay until the server
// certificate is signed, so the caller deletes them.
std::vector<std::string> WebServiceKeychain::createNewCA()
{
    const std::string key = In("rootCA.key"), certificate = In("rootCA.pem"), conf = In("req.conf");
    // The key must exist before the request below, which reads it with -key and signs the
    // authority's certificate with it.
    Run(kOpenssl, {"genrsa", "-out", key, kKeyBits});
    WriteText(conf, RequestConfiguration());
    // Its own name, and only the loopback names under it: a trusted authority that can
    // vouch for nothing else.
    Run(kOpenssl, {"req", "-new", "-x509", "-nodes", "-key", key, "-config", conf, "-out", certificate, "-text",
                   "-days", kValidDays, "-batch", "-subj", std::string("/O=Pellora/OU=Pellora/CN=") + kCAName,
                   "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign", "-addext",
                   "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
                   "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"});

    // Trust: the system's store of authorities takes the certificate; its key never
    // leaves the working folder and goes when the identity is made.
    const std::string pem = PemBlock(ReadSmallFile(certificate, kMaxPkcs12Size).value_or(""));
    // An error here needs no check of its own, as the write that follows fails without the folder.
    // The certificate must be in place before update-ca-certificates runs, because that program
    // collects what it finds there. Mode 0644 lets other users' programs read it.
    std::error_code error;
    fs::create_directories(fs::path(kTrustedCAFile).parent_path(), error);
    if (pem.empty() || !WriteFileAtomically(kTrustedCAFile, pem, 0644))
        Log(kLogWarning, "Error trusting the certificate authority: %s", pem.empty() ? "no certificate" : strerror(errno));
    else
        Run(kUpdateCaCertificates, {});
    // The browsers' trust: a record of what was made goes into the keychain folder.
    if (!pem.empty() && EnsureOwnerOnlyFolder(kKeychainFolder))
        TrustForBrowsers(pem);
    unlink(conf.c_str());
    return {certificate, key};
}

// Order matters: the authority first, then key, request, signature and bundle, each step reading
// files the earlier ones wrote. The file names are fixed, so two runs must not overlap.
void WebServiceKeychain::createNewIdentity()
{
    const std::vector<std::string> ca = createNewCA();
    const std::string key = In("private.pem"), conf = In("req.conf"), request = In("certificate.crs"),
                      certificate = In("certificate.crt"), bundle = In("certificate.p12"),
                      extensions = In("certificate.ext");
    // Called before the export also for its side effect: it creates the pass phrase file that
    // -passout names. Without a phrase no bundle is made and the import below fails.
    const std::optional<std::string> phrase = passPhrase();
    Run(kOpenssl, {"genrsa", "-out", key, kKeyBits});
    WriteText(conf, RequestConfiguration());
    Run(kOpenssl, {"req", "-new", "-config", conf, "-key", key, "-out", request});
    // The extensions are given at signing through -extfile, since the request carries none.
    WriteText(extensions, kServerExtensions);
    Run(kOpenssl, {"x509", "-req", "-in", request, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial", "-out",
                   certificate, "-days", kValidDays, "-extfile", extensions});
    // The pass phrase goes by file, never on a command line others can read.
    if (phrase)
        Run(kOpenssl, {"pkcs12", "-export", "-in", certificate, "-inkey", key, "-passout",
                       std::string("file:") + kPassPhraseFile, "-out", bundle, "-name", kIdentityLabel});

    // Import: the bundle joins the keychain folder.
    const fs::path imported = fs::path(kKeychainFolder) / (std::string(kIdentityLabel) + ".p12");
    const std::optional<std::string> bytes = phrase ? ReadSmallFile(bundle, kMaxPkcs12Size) : std::nullopt;
    // Zero means imported. An empty bundle counts as EINVAL, and a failed store that left errno at
    // zero becomes EIO, so it is not logged as a success.
    int status = 0;
    if (!bytes || bytes->empty())
        status = bytes ? EINVAL : errno;
    else if (!EnsureOwnerOnlyFolder(kKeychainFolder) || !WriteFileAtomically(imported, *bytes, 0600))
        status = errno ? errno : EIO;
    LogImport(status, status == 0 ? imported.string() : "(null)");

    // Removes both private keys along with the rest; from here on the server key lives only in the
    // bundle, and the authority can sign nothing more. rootCA.srl is the serial file that
    // -CAcreateserial writes beside the authority's certificate. Files that were never made just
    // make unlink fail, which is ignored.
    for (const std::string& leftover :
         {key, conf, request, certificate, bundle, extensions, ca[0], ca[1], In("rootCA.srl")})
        unlink(leftover.c_str());
}

// True when a usable identity exists at the end. createNewIdentity returns nothing, so the folder
// is searched again after it. With an identity already present the result is true whatever becomes
// of the browsers' trust.
bool WebServiceKeychain::makeIdentityUnlessPresent()
{
    if (SSLIdentityAndCertificates().empty()) {
        createNewIdentity();
        return !SSLIdentityAndCertificates().empty();
    }
    // Made by an earlier version: the browsers' trust takes today's form, and what that
    // version left of the making goes.
    const std::string pem = PemBlock(ReadSmallFile(kTrustedCAFile, kMaxPkcs12Size).value_or(""));
    if (!pem.empty())
        TrustForBrowsers(pem);
    for (const char* leftover : {"certificate.crs", "rootCA.srl"})
        unlink(In(leftover).c_str());
    return true;
}

// Returns at most one identity: the first bundle, in path order, that opens with the stored
// phrase, holds both key and certificate and has a label beginning with kIdentityLabel. Bundles
// that fail a test are skipped, so one damaged file does not hide a good one.
std::vector<WebServiceKeychain::Identity> WebServiceKeychain::SSLIdentityAndCertificates()
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(kKeychainFolder, error))
        if (entry.path().extension() == ".p12" && entry.is_regular_file(error) && !entry.is_symlink(error))
            files.push_back(entry.path());
    // Directory order is unspecified; sorting makes the choice the same on each run.
    std::sort(files.begin(), files.end());
    if (files.empty())
        return {};
    // Asked for only once a bundle is found, so looking into an empty folder does not create a
    // phrase.
    const std::optional<std::string> phrase = passPhrase();
    if (!phrase)
        return {};

    for (const fs::path& file : files) {
        const std::optional<std::string> bytes = ReadSmallFile(file, kMaxPkcs12Size);
        if (!bytes)
            continue;
        // d2i_PKCS12 moves the pointer it is given, so it gets a copy rather than the buffer's
        // own.
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes->data());
        const std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes->size())));
        if (!p12)
            continue;
        EVP_PKEY* key = nullptr;
        X509* certificate = nullptr;
        // On success the caller owns the key and the certificate. A bundle made under a different
        // phrase fails here and is skipped.
        if (PKCS12_parse(p12.get(), phrase->c_str(), &key, &certificate, nullptr) != 1)
            continue;
        // Ownership is taken before the null check, so if only one of the two was in the bundle,
        // it is still freed.
        Identity identity{std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free), std::shared_ptr<X509>(certificate, X509_free),
                          {}, file};
        if (!identity.key || !identity.certificate)
            continue;
        int length = 0;
        // PKCS12_parse stores the bundle's friendly name as the certificate's alias; this is what
        // createNewIdentity set with -name. The alias comes with a length, which assign uses
        // instead of relying on a terminator.
        if (const unsigned char* alias = X509_alias_get0(certificate, &length))
            identity.label.assign(reinterpret_cast<const char*>(alias), static_cast<size_t>(length));
        // rfind with position 0 can match only at the start, so this is a prefix test: a label
        // with more text after kIdentityLabel also passes.
        if (identity.label.rfind(kIdentityLabel, 0) == 0)
            return {identity};
    }
    return {};
}

// The number is the index into the table, so the order of the names must not change. Numbers from
// 14 up give "Unknown".
std::string WebServiceKeychain::stringForSecExternalFormat(uint32_t format)
{
    static constexpr const char* kNames[] = {
        "kSecFormatUnknown",      "kSecFormatOpenSSL",       "kSecFormatSSH",        "kSecFormatBSAFE",
        "kSecFormatRawKey",       "kSecFormatWrappedPKCS8",  "kSecFormatWrappedOpenSSL", "kSecFormatWrappedSSH",
        "kSecFormatWrappedLSH",   "kSecFormatX509Cert",      "kSecFormatPEMSequence", "kSecFormatPKCS7",
        "kSecFormatPKCS12",       "kSecFormatNetscapeCertSequence",
    };
    return format < std::size(kNames) ? kNames[format] : "Unknown";
}

// Indexed like the formats above; values from 6 up give "Unknown".
std::string WebServiceKeychain::stringForSecExternalItemType(uint32_t type)
{
    static constexpr const char* kNames[] = {
        "kSecItemTypeUnknown",    "kSecItemTypePrivateKey", "kSecItemTypePublicKey",
        "kSecItemTypeSessionKey", "kSecItemTypeCertificate", "kSecItemTypeAggregate",
    };
    return type < std::size(kNames) ? kNames[type] : "Unknown";
}

std::string WebServiceKeychain::stringForSecKeychainAttrType(uint32_t tag)
{
    // Attribute tags are four characters read as a big-endian number.
    static constexpr struct {
        // Four characters and the terminating NUL, which the comparison leaves out.
        char code[5];
        const char* name;
    } kNames[] = {
        {"cdat", "kSecCreationDateItemAttr"},     {"mdat", "kSecModDateItemAttr"},
        {"desc", "kSecDescriptionItemAttr"},      {"icmt", "kSecCommentItemAttr"},
        {"crtr", "kSecCreatorItemAttr"},          {"type", "kSecTypeItemAttr"},
        {"scrp", "kSecScriptCodeItemAttr"},       {"labl", "kSecLabelItemAttr"},
        {"invi", "kSecInvisibleItemAttr"},        {"nega", "kSecNegativeItemAttr"},
        {"cusi", "kSecCustomIconItemAttr"},       {"acct", "kSecAccountItemAttr"},
        {"svce", "kSecServiceItemAttr"},          {"gena", "kSecGenericItemAttr"},
        {"sdmn", "kSecSecurityDomainItemAttr"},   {"srvr", "kSecServerItemAttr"},
        {"atyp", "kSecAuthenticationTypeItemAttr"}, {"port", "kSecPortItemAttr"},
        {"path", "kSecPathItemAttr"},             {"vlme", "kSecVolumeItemAttr"},
        {"addr", "kSecAddressItemAttr"},          {"ssig", "kSecSignatureItemAttr"},
        {"ptcl", "kSecProtocolItemAttr"},         {"ctyp", "kSecCertificateType"},
        {"cenc", "kSecCertificateEncoding"},      {"crtp", "kSecCrlType"},
        {"crnc", "kSecCrlEncoding"},              {"alis", "kSecAlias"},
    };
    for (const auto& entry : kNames) {
        // Going through unsigned char keeps a character from being sign-extended into the higher
        // bytes. "labl" becomes 0x6C61626C, whatever the machine's byte order.
        const uint32_t code = static_cast<uint32_t>(static_cast<unsigned char>(entry.code[0])) << 24 |
                              static_cast<uint32_t>(static_cast<unsigned char>(entry.code[1])) << 16 |
                              static_cast<uint32_t>(static_cast<unsigned char>(entry.code[2])) << 8 |
                              static_cast<uint32_t>(static_cast<unsigned char>(entry.code[3]));
        if (code == tag)
            return entry.name;
    }
    return "Unknown";
}
