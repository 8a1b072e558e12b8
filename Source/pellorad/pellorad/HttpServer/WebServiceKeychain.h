// The TLS identity of the local web service's HTTPS side: a private key and a
// certificate for "localhost", signed by a certificate authority made for it alone and
// trusted by the system. Identities are PKCS#12 files in the keychain folder; the one
// whose friendly name begins with kIdentityLabel serves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

class WebServiceKeychain {
public:
    static constexpr const char* kIdentityLabel = "PelloraNavigator";
    static constexpr const char* kKeychainFolder = "/var/pellora/keychain";
    static constexpr const char* kPassPhraseFile = "/var/pellora/keychain/passphrase";
    static constexpr const char* kWorkingFolder = "/var/pellora/tmp/PelloraNavigator";
    static constexpr const char* kTrustedCAFile = "/usr/local/share/ca-certificates/pellora-local-ca.crt";
    static constexpr const char* kCAName = "Pellora Local CA";

    struct Identity {
        std::shared_ptr<EVP_PKEY> key;
        std::shared_ptr<X509> certificate;
        std::string label; // the PKCS#12 friendly name
        std::filesystem::path file;
    };

    // At most one identity: the first PKCS#12 file of the keychain folder, in name order,
    // that opens with the pass phrase and whose friendly name begins with kIdentityLabel.
    static std::vector<Identity> SSLIdentityAndCertificates();

    // Makes a new certificate authority and a server identity signed by it, imports the
    // identity into the keychain folder and trusts the authority.
    static void createNewIdentity();

    // At install, before any browser asks: a new identity when there is none, else the
    // browsers' trust in its authority renewed. False when there is still none.
    static bool makeIdentityUnlessPresent();

    // Makes and trusts a new certificate authority; {certificate path, key path}.
    static std::vector<std::string> createNewCA();

    // The working folder (owner only), made when missing.
    static std::string applicationTemporaryDirectory();

    // Names of the keychain constants for log lines; "Unknown" outside each table.
    static std::string stringForSecExternalFormat(uint32_t format);
    static std::string stringForSecExternalItemType(uint32_t type);
    static std::string stringForSecKeychainAttrType(uint32_t tag);

    // The pass phrase of the PKCS#12 files: the setting kPassPhraseFile (root's alone),
    // made with random text on first use. None when it can be neither read nor made.
    static std::optional<std::string> passPhrase();
    static bool setPassPhrase(const std::string& passPhrase);
};
