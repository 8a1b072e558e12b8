// The web service's TLS identity made with the real openssl program and trusted through
// update-ca-certificates, under private copies of the system's certificate folders.
#include "Common/Log.h"
#include "pellorad/pellorad/HttpServer/BrowserTrust.h"
#include "pellorad/pellorad/HttpServer/WebServiceKeychain.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/PrivateTrustStores.h"
#include "tests/support/testutil/StderrCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Returned as a set, so comparisons don't depend on the order the directory yields. A missing
// folder makes the iterator throw and the test fail, so it is never mistaken for an empty one.
std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// lstat reports on a link itself, not its target. The mask drops the file type and keeps the
// permission and special bits, so a regular file's 0100600 gives 0600. If lstat fails, the failure
// is recorded and the zeroed struct gives 0.
mode_t ModeOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Gives the first subject entry of that kind, cut to 255 characters. When the subject has no such
// entry the call leaves the zeroed buffer alone, and the result is an empty string.
std::string SubjectEntry(X509* certificate, int nid)
{
    char text[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), nid, text, sizeof text);
    return text;
}

class Keychain : public ::testing::Test {
protected:
    // Runs before each test. A failed assertion here skips the test body, so no identity is made
    // while the private trust stores are not in place.
    void SetUp() override
    {
        InitializeLog("pellorad", 7);
        // The sandbox gives /var/pellora fresh; the trust stores and the browsers' policies
        // get private copies here, and update-ca-certificates runs without the hooks of other
        // packages (a Java keystore, say).
        ASSERT_TRUE(testutil::MakeTrustStoresPrivate());
        // Both folders go, so a pass phrase, bundle or working file of one test cannot reach the
        // next. Tests that need the keychain folder must make it again, directly or through a call
        // that does. Removing a missing folder is no error.
        fs::remove_all("/var/pellora/keychain");
        fs::remove_all("/var/pellora/tmp");
    }
};

TEST_F(Keychain, NameTablesGiveTheConstantsNamesAndUnknownOutside)
{
    EXPECT_EQ(WebServiceKeychain::stringForSecExternalFormat(0), "kSecFormatUnknown");
    EXPECT_EQ(WebServiceKeychain::stringForSecExternalFormat(12), "kSecFormatPKCS12");
    // 13 is the last format with a name and 14 the first without, so these two lines fix the end
    // of the table. The item types are checked the same way at 5 and 6.
    EXPECT_EQ(WebServiceKeychain::stringForSecExternalFormat(13), "kSecFormatNetscapeCertSequence");
    EXPECT_EQ(WebServiceKeychain::stringForSecExternalFormat(14), "Unknown");
    EXPECT_EQ(WebServiceKeychain::stringForSecExternalFormat(99), "Unknown");
    EXPECT_EQ(WebServiceKeychain::stringForSecExternalItemType(4), "kSecItemTypeCertificate");
    EXPECT_EQ(WebServiceKeychain::stringForSecExternalItemType(5), "kSecItemTypeAggregate");
    EXPECT_EQ(WebServiceKeychain::stringForSecExternalItemType(6), "Unknown");
    EXPECT_EQ(WebServiceKeychain::stringForSecKeychainAttrType(0x6c61626c), "kSecLabelItemAttr"); // 'labl'
    EXPECT_EQ(WebServiceKeychain::stringForSecKeychainAttrType(0x61636374), "kSecAccountItemAttr"); // 'acct'
    EXPECT_EQ(WebServiceKeychain::stringForSecKeychainAttrType(0), "Unknown");
}

TEST_F(Keychain, ThePassPhraseIsARandomSettingOfRootsAlone)
{
    // The keychain folder is gone at this point, so this first call has to make the folder, the
    // phrase and its file.
    const auto first = WebServiceKeychain::passPhrase();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 64u);
    // A second call must read the stored phrase back and not make another: a bundle locked with
    // the first would no longer open.
    EXPECT_EQ(WebServiceKeychain::passPhrase(), first);
    EXPECT_EQ(ModeOf(WebServiceKeychain::kPassPhraseFile), 0600u);
    EXPECT_EQ(ModeOf(WebServiceKeychain::kKeychainFolder), 0700u);

    EXPECT_TRUE(WebServiceKeychain::setPassPhrase("chosen phrase"));
    EXPECT_EQ(WebServiceKeychain::passPhrase(), "chosen phrase");
    // openssl reads one line of a pass-phrase file: a line end would cut it.
    EXPECT_FALSE(WebServiceKeychain::setPassPhrase("two\nlines"));
    EXPECT_FALSE(WebServiceKeychain::setPassPhrase(""));
    // A refused phrase leaves the stored one in force, so bundles made with it still open.
    EXPECT_EQ(WebServiceKeychain::passPhrase(), "chosen phrase");
}

TEST_F(Keychain, ANewIdentityServesLocalhostIsTrustedAndLeavesNothingOfTheMaking)
{
    // Looking for an identity in an empty keychain finds none and makes none; that is left to
    // createNewIdentity.
    EXPECT_TRUE(WebServiceKeychain::SSLIdentityAndCertificates().empty());

    testutil::StderrCapture log;
    WebServiceKeychain::createNewIdentity();
    const std::string logged = log.finish();

    const auto identities = WebServiceKeychain::SSLIdentityAndCertificates();
    ASSERT_EQ(identities.size(), 1u) << logged;
    const auto& identity = identities[0];
    EXPECT_EQ(identity.label, "PelloraNavigator");
    EXPECT_EQ(identity.file, fs::path("/var/pellora/keychain/PelloraNavigator.p12"));
    // Borrowed from the identity, which keeps ownership: the pointer is good while identities
    // lives, here to the end of the test.
    X509* certificate = identity.certificate.get();
    EXPECT_EQ(X509_check_private_key(certificate, identity.key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(identity.key.get()), 2048);
    EXPECT_EQ(X509_get_version(certificate), 2); // v3
    EXPECT_EQ(SubjectEntry(certificate, NID_commonName), "localhost");
    EXPECT_EQ(SubjectEntry(certificate, NID_organizationName), "Pellora");
    EXPECT_EQ(SubjectEntry(certificate, NID_organizationalUnitName), "Pellora");
    EXPECT_EQ(X509_check_host(certificate, "localhost", 0, 0, nullptr), 1);
    // An IP address is matched against the certificate's alternative names and not its common
    // name, so these two lines need address entries beside the name localhost.
    EXPECT_EQ(X509_check_ip_asc(certificate, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(certificate, "::1", 0), 1);
    // The check gives 1 for a match, 0 for none and a negative number for an error, hence the
    // comparison with 1.
    EXPECT_NE(X509_check_host(certificate, "example.com", 0, 0, nullptr), 1);
    EXPECT_TRUE(X509_get_extended_key_usage(certificate) & XKU_SSL_SERVER);

    // Import lines as the keychain wrote them; no secret in the log.
    EXPECT_NE(logged.find("OSStatus: 0"), std::string::npos) << logged;
    EXPECT_NE(logged.find("SecExternalFormat: kSecFormatPKCS12"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(*WebServiceKeychain::passPhrase()), std::string::npos);

    // The working folder itself stays, closed to other users, but the keys, requests and
    // certificates made in it must be gone.
    EXPECT_EQ(Names("/var/pellora/tmp/PelloraNavigator"), std::set<std::string>{});
    EXPECT_EQ(ModeOf("/var/pellora/tmp/PelloraNavigator"), 0700u);
    // The Firefox policy the daemon made is recorded beside the identity, so purge removes
    // only its own.
    EXPECT_EQ(Names("/var/pellora/keychain"),
              (std::set<std::string>{"PelloraNavigator.p12", "firefox-policies.json", "passphrase"}));
    EXPECT_EQ(ModeOf("/var/pellora/keychain/PelloraNavigator.p12"), 0600u);

    // The authority is in the system's store, which now verifies the server certificate.
    ASSERT_TRUE(fs::exists(WebServiceKeychain::kTrustedCAFile));
    {
        // The inner block closes the file, and so flushes it, before openssl reads it below. With
        // the stream still open, the certificate could be sitting in the buffer and the file be
        // empty.
        const std::unique_ptr<FILE, int (*)(FILE*)> out(fopen("/var/tmp/server.pem", "w"), fclose);
        ASSERT_TRUE(out);
        PEM_write_X509(out.get(), certificate);
    }
    // With -CApath openssl finds the issuer through links named by hash, so success needs the
    // store's folder to have been rebuilt, not just the authority's file to be in place.
    const int verified = std::system("openssl verify -CApath /etc/ssl/certs -purpose sslserver "
                                     "-verify_hostname localhost /var/tmp/server.pem >/dev/null 2>&1");
    EXPECT_EQ(verified, 0);
    // The same certificate under another name must fail, which shows that the name is really
    // checked in the run above.
    const int stranger = std::system("openssl verify -CApath /etc/ssl/certs -verify_hostname example.com "
                                     "/var/tmp/server.pem >/dev/null 2>&1");
    EXPECT_NE(stranger, 0);
}

TEST_F(Keychain, TheLookupTakesTheFirstFileInNameOrderWhoseLabelBeginsWithTheIdentityLabel)
{
    // Called for its effect: it makes the keychain folder and the pass-phrase file, which the
    // openssl commands below read and write into.
    ASSERT_TRUE(WebServiceKeychain::passPhrase());
    const std::string work = "/var/tmp/keys";
    fs::create_directories(work);
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + work +
                           "/k.pem -out " + work + "/c.pem 2>/dev/null")
                              .c_str()),
              0);
    // One key and certificate serve every bundle, since the lookup is tested on file names and
    // labels alone. The -name option sets the label inside the bundle.
    const auto bundle = [&](const std::string& file, const std::string& name) {
        const std::string command = "openssl pkcs12 -export -in " + work + "/c.pem -inkey " + work +
                                    "/k.pem -passout file:/var/pellora/keychain/passphrase -name " + name + " -out " +
                                    "/var/pellora/keychain/" + file;
        // An assertion in a lambda leaves the lambda and not the test, and it needs a void return,
        // so this one cannot give a result back.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    bundle("a-other.p12", "Other");
    bundle("b-second.p12", "PelloraNavigatorX");
    bundle("c-third.p12", "PelloraNavigator");
    // Sorts before the others, so the lookup meets it first and must pass over it instead of
    // giving up.
    std::ofstream("/var/pellora/keychain/0-broken.p12") << "not a bundle";

    // In name order: 0-broken.p12 is no bundle, a-other.p12 has the label Other, and b-second.p12
    // has PelloraNavigatorX, which begins with PelloraNavigator and is taken. The exact label in
    // c-third.p12 comes too late.
    const auto identities = WebServiceKeychain::SSLIdentityAndCertificates();
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities[0].label, "PelloraNavigatorX");
    EXPECT_EQ(identities[0].file.filename(), "b-second.p12");

    // A bundle made with another pass phrase does not open.
    fs::remove("/var/pellora/keychain/b-second.p12");
    fs::remove("/var/pellora/keychain/c-third.p12");
    // The bundle command reads the phrase from the file at the moment it runs, so d-fourth.p12 is
    // locked with this phrase. After the next change its label would still match, but it cannot be
    // opened, and the lookup gives an empty list.
    ASSERT_TRUE(WebServiceKeychain::setPassPhrase("another"));
    bundle("d-fourth.p12", "PelloraNavigator");
    ASSERT_TRUE(WebServiceKeychain::setPassPhrase("the first"));
    EXPECT_TRUE(WebServiceKeychain::SSLIdentityAndCertificates().empty());
}

// The policy file Firefox reads names the one authority file to install, and no module
// that trusts the whole store: made new, added to an administrator's own, rewritten over
// the module an earlier version added. Made twice, it names the authority once.
TEST_F(Keychain, TheFirefoxPolicyInstallsTheOneAuthorityFile)
{
    const std::string kModule = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";
    // In these braces a list whose elements are all pairs beginning with a string becomes a JSON
    // object, and other lists become arrays. So {"Install", {file}} gives a member Install holding
    // an array of one.
    const json kOldDevice = {{"SecurityDevices", {{"Add", {{kFirefoxTrustDevice, kModule}}}}}};
    struct Case {
        const char* name;
        std::optional<json> before; // the policy file, when there is one
        bool madeBefore;            // ... as an earlier run recorded it
        json after;                 // its "policies"
        bool madeAfter;             // recorded as ours, so purge removes the file
    };
    // Paths of the test's own, so the cases touch neither the system's policy files nor its
    // authority file.
    const BrowserTrustPaths paths{"/var/tmp/chromium/policy.json", "/var/tmp/firefox/policies.json",
                                  "/var/pellora/keychain/firefox-policies.json", "/var/tmp/authority.crt"};
    const json kInstall = {{"Install", {paths.authorityFile}}};
    // An existing Install list keeps its entries and gets the authority at its end. The earlier
    // module moves from Add to Delete, while another device such as Card stays. Whoever owned the
    // file before still owns it: a new file counts as ours, an administrator's does not, even with
    // the earlier module in it.
    const Case cases[] = {
        {"none", std::nullopt, false, {{"Certificates", kInstall}}, true},
        {"an administrator's",
         json{{"policies", {{"DisableTelemetry", true}, {"Certificates", {{"Install", {"other.crt"}}}}}}},
         false,
         {{"DisableTelemetry", true}, {"Certificates", {{"Install", {"other.crt", paths.authorityFile}}}}},
         false},
        {"an earlier version's", json{{"policies", kOldDevice}}, true,
         {{"SecurityDevices", {{"Delete", {kFirefoxTrustDevice}}}}, {"Certificates", kInstall}}, true},
        {"an administrator's with the earlier module",
         json{{"policies",
               {{"SecurityDevices", {{"Add", {{kFirefoxTrustDevice, kModule}, {"Card", "/usr/lib/card.so"}}}}}}}},
         false,
         {{"SecurityDevices", {{"Add", {{"Card", "/usr/lib/card.so"}}}, {"Delete", {kFirefoxTrustDevice}}}},
          {"Certificates", kInstall}},
         false},
    };
    const std::string pem = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
    for (const Case& c : cases) {
        fs::remove_all("/var/tmp/firefox");
        fs::create_directories("/var/pellora/keychain");
        // A record left by the previous case would make the next case's file look like ours.
        // Removing one that isn't there is no error.
        fs::remove(paths.firefoxPolicyMade);
        if (c.before) {
            fs::create_directories("/var/tmp/firefox");
            testutil::WriteFile(paths.firefoxPolicy, c.before->dump(2) + "\n");
            // The record is an exact copy of the policy file; without it, the same content counts
            // as an administrator's.
            if (c.madeBefore)
                testutil::WriteFile(paths.firefoxPolicyMade, c.before->dump(2) + "\n");
        }
        TrustForBrowsers(pem, paths);
        // The second call starts from the first one's result, so an authority or a deleted device
        // added twice would show up as a second entry in its list.
        TrustForBrowsers(pem, paths);
        const std::string text = testutil::ReadFile(paths.firefoxPolicy);
        // Parsing without exceptions turns unreadable text into a discarded value, which equals no
        // expected policy, so the case fails with the text printed and the loop goes on.
        EXPECT_EQ(json::parse(text, nullptr, false), (json{{"policies", c.after}})) << c.name << "\n" << text;
        // Ours means that the record exists and equals the policy byte for byte. The existence
        // test comes first, so a missing record is not read.
        EXPECT_EQ(fs::exists(paths.firefoxPolicyMade) && testutil::ReadFile(paths.firefoxPolicyMade) == text,
                  c.madeAfter)
            << c.name;
    }
    // A file Firefox could not read either is left as it is.
    testutil::WriteFile(paths.firefoxPolicy, "{ broken");
    // Nothing is merged into text that doesn't parse: overwriting it could lose an administrator's
    // settings.
    TrustForBrowsers(pem, paths);
    EXPECT_EQ(testutil::ReadFile(paths.firefoxPolicy), "{ broken");
}

// The package's installation makes the identity; run again (an upgrade) it makes none, and
// what an earlier version left goes: its Firefox module and the leftovers of its making.
TEST_F(Keychain, AtInstallAnIdentityIsMadeOnceAndAnEarlierVersionsTrustIsRenewed)
{
    ASSERT_TRUE(WebServiceKeychain::makeIdentityUnlessPresent());
    const fs::path bundle = "/var/pellora/keychain/PelloraNavigator.p12";
    ASSERT_TRUE(fs::exists(bundle));
    // The bundle's bytes are kept for comparison: a bundle made again would have a new key, and so
    // other bytes.
    const std::string made = testutil::ReadFile(bundle);
    const json kInstall = {{"Install", {WebServiceKeychain::kTrustedCAFile}}};
    EXPECT_EQ(json::parse(testutil::ReadFile("/etc/firefox/policies/policies.json"), nullptr, false),
              (json{{"policies", {{"Certificates", kInstall}}}}));

    // As an earlier version left it.
    const std::string earlier =
        json{{"policies",
              {{"SecurityDevices",
                {{"Add", {{kFirefoxTrustDevice, "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so"}}}}}}}}
            .dump(2) +
        "\n";
    testutil::WriteFile("/etc/firefox/policies/policies.json", earlier);
    // The same text as the policy, so the file counts as the daemon's own and may be rewritten as
    // such.
    testutil::WriteFile("/var/pellora/keychain/firefox-policies.json", earlier);
    testutil::WriteFile("/var/pellora/tmp/PelloraNavigator/certificate.crs", "request");
    testutil::WriteFile("/var/pellora/tmp/PelloraNavigator/rootCA.srl", "01");

    // Capture starts after the first run, whose import lines would otherwise be found by the check
    // below.
    testutil::StderrCapture log;
    // True also when the identity is already there: the result tells that there is one, not that
    // it was just made.
    EXPECT_TRUE(WebServiceKeychain::makeIdentityUnlessPresent());
    EXPECT_EQ(log.finish().find("OSStatus"), std::string::npos);
    EXPECT_EQ(testutil::ReadFile(bundle), made);
    const std::string policy = testutil::ReadFile("/etc/firefox/policies/policies.json");
    EXPECT_EQ(
        json::parse(policy, nullptr, false),
        (json{{"policies", {{"SecurityDevices", {{"Delete", {kFirefoxTrustDevice}}}}, {"Certificates", kInstall}}}}))
        << policy;
    // The record has to follow the rewritten policy; left at the earlier text it would differ, and
    // the file would no longer count as the daemon's own.
    EXPECT_EQ(testutil::ReadFile("/var/pellora/keychain/firefox-policies.json"), policy);
    // The two planted leftovers are cleared although this run makes no identity, so the cleaning
    // does not depend on the making.
    EXPECT_EQ(Names("/var/pellora/tmp/PelloraNavigator"), std::set<std::string>{});
}

} // namespace
