// The Kerberos client against a private MIT KDC (realm PELLORA.TEST): TGTs by password,
// the own cache and its refill from the user's other caches, the service request with
// its retries, and host name handling. Each test runs in a sandbox of its own.
#include "PelloraHelper/PelloraHelper/KerberosClient.h"
#include "tests/support/kdc/PrivateKdc.h"
#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mount.h>

using testsupport::PrivateKdc;

namespace {

// The principal a cache holds, "" when none.
std::string CachePrincipal(const std::string& cacheName)
{
    krb5_context context = nullptr;
    // "?" keeps a library that does not start apart from a cache without a principal, so a test
    // that expects "" cannot pass by accident.
    if (krb5_init_context(&context) != 0)
        return "?";
    std::string text;
    krb5_ccache cache = nullptr;
    krb5_principal principal = nullptr;
    // Resolving a name makes a handle and succeeds for a file that does not exist yet; reading the
    // principal is the step that fails then, and the text stays "".
    if (krb5_cc_resolve(context, cacheName.c_str(), &cache) == 0) {
        if (krb5_cc_get_principal(context, cache, &principal) == 0) {
            char* name = nullptr;
            krb5_unparse_name(context, principal, &name);
            text = name;
            krb5_free_unparsed_name(context, name);
            krb5_free_principal(context, principal);
        }
        krb5_cc_close(context, cache);
    }
    krb5_free_context(context);
    return text;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// gtest builds a new fixture object for each test, so each one gets a KDC of its own in kdc_, and
// folder_ lies inside that KDC's folder.
class KerberosKdcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A private mount namespace: one test mounts over /etc/hosts.
        ASSERT_NE(std::getenv("PELLORA_SANDBOX"), nullptr) << "run this test in the sandbox";
        kdc_.useInThisProcess();
        // The library reads KRB5_TRACE when a context is made, so an inherited value would trace
        // the clients of every test here. Tests that read a log call traceToFile() before they
        // make the client.
        unsetenv("KRB5_TRACE");
        folder_ = kdc_.folder() + "/caches";
        std::filesystem::create_directories(folder_);
        // KerberosClient takes its cache name from KRB5CCNAME in its constructor, so the variable
        // must be set before a test makes its client. The folder exists, the file "own" does not:
        // a test starts without a ticket.
        setenv("KRB5CCNAME", ("FILE:" + folder_ + "/own").c_str(), 1);
    }

    // Gets `user`'s TGT into the cache `cacheName` with a client of its own.
    void kinit(const std::string& user, const std::string& cacheName)
    {
        // This stays set after the return. A caller that goes on with another cache sets
        // KRB5CCNAME again before it makes its own client.
        setenv("KRB5CCNAME", cacheName.c_str(), 1);
        KerberosClient client(PrivateKdc::kService);
        client.init();
        ASSERT_TRUE(client.authenticate(user.c_str(), PrivateKdc::Password(user).c_str()));
    }

    // Sends library traces of clients made from now on to a file.
    std::string traceToFile()
    {
        const std::string path = kdc_.folder() + "/trace.log";
        setenv("KRB5_TRACE", path.c_str(), 1);
        return path;
    }

    PrivateKdc kdc_;
    std::string folder_;
};

TEST_F(KerberosKdcTest, AlicesPasswordPutsHerTgtInTheOwnCache)
{
    KerberosClient client(PrivateKdc::kService);
    client.init();
    // The same call gives false here and true after the password log-in, with nothing but the
    // cache changed in between.
    EXPECT_FALSE(client.tryAuthenticate());
    ASSERT_TRUE(client.authenticate("alice", PrivateKdc::Password("alice").c_str()));
    EXPECT_EQ(CachePrincipal(KerberosClient::cache_name), "alice@PELLORA.TEST");
    EXPECT_TRUE(client.tryAuthenticate());
}

TEST_F(KerberosKdcTest, RefusedPasswordsAndUsersGiveFalse)
{
    KerberosClient client(PrivateKdc::kService);
    client.init();
    // A wrong password, an empty one and an unknown user are answers from the KDC and end in
    // false; an exception is left for the case that no answer comes, as in StoppedKdcThrows.
    const std::pair<const char*, const char*> refused[] = {
        {"alice", "wrong-password"},
        {"bob", ""},
        {"nobody", "whatever"},
    };
    for (const auto& [user, password] : refused)
        EXPECT_FALSE(client.authenticate(user, password)) << user;
    // A cache set up for the user before the KDC had agreed would show a principal here.
    EXPECT_EQ(CachePrincipal(KerberosClient::cache_name), "");
}

TEST_F(KerberosKdcTest, StoppedKdcThrows)
{
    kdc_.stop();
    KerberosClient client(PrivateKdc::kService);
    client.init();
    try {
        client.authenticate("alice", PrivateKdc::Password("alice").c_str());
        FAIL() << "no exception";
    } catch (const KerberosException& e) {
        EXPECT_NE(std::string(e.Message()).find("while getting initial credentials (TGT)"), std::string::npos)
            << e.Message();
    }
}

TEST_F(KerberosKdcTest, ServiceRequestPassesTheServerAndItsReplyIsAccepted)
{
    KerberosClient client(PrivateKdc::kService);
    client.init();
    ASSERT_TRUE(client.authenticate("alice", PrivateKdc::Password("alice").c_str()));
    // The context ties the reply to its request: createServiceRequest fills it, checkServiceReply
    // needs the same one, and freeKerberosAuthContext ends its use.
    KerberosAuthContext clientAuth;
    KerberosMessage request = client.createServiceRequest("localhost", clientAuth);
    ASSERT_GT(request.Length(), 0u);
    ASSERT_TRUE(clientAuth.held());

    // The print server's side: the keytab of pellora/localhost.
    const testsupport::ServiceRequestCheck server = kdc_.checkServiceRequest(request.Data(), request.Length());
    ASSERT_TRUE(server.accepted()) << server.errorText;
    // Without this flag in the request a Kerberos server sends no AP_REP, and the client would
    // have no reply to check.
    EXPECT_TRUE(server.mutualRequired);
    EXPECT_EQ(server.client, "alice@PELLORA.TEST");
    EXPECT_EQ(server.server, "pellora/localhost@PELLORA.TEST");

    KerberosMessage replyMessage(server.reply.data(), static_cast<unsigned>(server.reply.size()));
    EXPECT_NO_THROW(client.checkServiceReply(replyMessage, clientAuth));
    // Another reply's bytes are refused.
    KerberosMessage garbage("\x6f\x03\x02\x01\x00", 5);
    EXPECT_THROW(client.checkServiceReply(garbage, clientAuth), KerberosException);
    client.freeKerberosAuthContext(clientAuth);
    EXPECT_FALSE(clientAuth.held());
}

TEST_F(KerberosKdcTest, WithoutKrb5ccnameTheOwnCacheIsTheDefault)
{
    unsetenv("KRB5CCNAME");
    KerberosClient client(PrivateKdc::kService);
    client.init();
    // The name is still empty after init(). The tryAuthenticate below fills in the library's
    // default cache, although it finds no ticket there and returns false.
    EXPECT_STREQ(KerberosClient::cache_name, "");
    EXPECT_FALSE(client.tryAuthenticate());
    EXPECT_EQ(std::string(KerberosClient::cache_name), kdc_.defaultCache());
}

TEST_F(KerberosKdcTest, EmptyOwnCacheIsRefilledFromAnotherCacheOfTheCollection)
{
    const std::string collection = folder_ + "/dir";
    std::filesystem::create_directories(collection);
    // "DIR::" names a single cache file, whose name must begin with "tkt"; "DIR:" names the whole
    // directory and stands for its primary cache. Bob's ticket goes to tktbob, so the primary,
    // tkt, is still missing when the client below looks for it.
    kinit("bob", "DIR::" + collection + "/tktbob");

    setenv("KRB5CCNAME", ("DIR:" + collection).c_str(), 1);
    KerberosClient client(PrivateKdc::kService);
    client.init();
    ASSERT_TRUE(client.tryAuthenticate());
    // The own cache (the collection's primary) now holds bob's TGT.
    EXPECT_EQ(CachePrincipal("DIR:" + collection), "bob@PELLORA.TEST");
    KerberosAuthContext auth;
    EXPECT_GT(client.createServiceRequest("localhost", auth).Length(), 0u);
    client.freeKerberosAuthContext(auth);
}

TEST_F(KerberosKdcTest, UnresolvableHostGives241)
{
    KerberosClient client(PrivateKdc::kService);
    client.init();
    // With a valid TGT in the cache, the host name is the one thing left that can fail.
    ASSERT_TRUE(client.authenticate("alice", PrivateKdc::Password("alice").c_str()));
    KerberosAuthContext auth;
    try {
        client.createServiceRequest("no-such-host.invalid", auth);
        FAIL() << "no exception";
    } catch (const KerberosException& e) {
        EXPECT_EQ(e.ErrorCode(), 241);
        EXPECT_STREQ(e.Message(), "Unknown service hostname: no-such-host.invalid");
    }
    EXPECT_FALSE(auth.held());
}

TEST_F(KerberosKdcTest, CanonicalHostNameIsLowerCased)
{
    // A private /etc/hosts (this test's own mount namespace) names the host.
    const std::string hosts = kdc_.folder() + "/hosts";
    // The first name after the address is the canonical one and the second an alias, so
    // "printhost" resolves to PRINT.Example.COM, which must become print.example.com in the
    // principal.
    testutil::WriteFile(hosts, "127.0.0.1 PRINT.Example.COM printhost\n");
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    // The destructor also runs when an ASSERT leaves the test early, and MNT_DETACH takes the
    // mount away even while the file is in use. It is declared after the mount has succeeded, so
    // it does not undo a mount that was not made.
    struct Unmount {
        ~Unmount() { umount2("/etc/hosts", MNT_DETACH); }
    } unmount;

    KerberosClient client(PrivateKdc::kService);
    client.init();
    ASSERT_TRUE(client.authenticate("alice", PrivateKdc::Password("alice").c_str()));
    // Tracing starts after the log-in, so the log holds just the second client's work; that client
    // uses the TGT the first one left in the cache.
    const std::string trace = traceToFile();
    KerberosClient traced(PrivateKdc::kService);
    traced.init();
    KerberosAuthContext auth;
    try {
        traced.createServiceRequest("printhost", auth);
        FAIL() << "no exception";
    } catch (const KerberosException& e) {
        // Code 7 is the KDC's answer for an unknown service. It is expected, as the KDC has no key
        // for this host: the test is after the name that was asked for.
        EXPECT_EQ(e.ErrorCode(), 7) << e.Message();
    }
    const std::string log = testutil::ReadFile(trace);
    EXPECT_NE(log.find("pellora/print.example.com@"), std::string::npos) << log;
    EXPECT_EQ(log.find("PRINT.Example.COM"), std::string::npos);
}

TEST_F(KerberosKdcTest, UnknownServiceTriesEveryOtherTgtThenThrows)
{
    const std::string collection = folder_ + "/dir";
    std::filesystem::create_directories(collection);
    // With the primary below this makes four caches for three users: alice's ticket lies in
    // tktalice and in tkt.
    for (const char* user : {"alice", "bob", "carol"})
        kinit(user, "DIR::" + collection + "/tkt" + user);
    kinit("alice", "DIR::" + collection + "/tkt");  // the collection's primary: the own cache

    setenv("KRB5CCNAME", ("DIR:" + collection).c_str(), 1);
    const std::string trace = traceToFile();
    KerberosClient client("nosuchservice");
    client.init();
    ASSERT_TRUE(client.tryAuthenticate());
    KerberosAuthContext auth;
    try {
        client.createServiceRequest("localhost", auth);
        FAIL() << "no exception";
    } catch (const KerberosException& e) {
        EXPECT_EQ(e.ErrorCode(), 7) << e.Message();
        EXPECT_NE(std::string(e.Message()).find("while preparing service request (AP_REQ)"), std::string::npos);
    }
    EXPECT_FALSE(auth.held());
    const std::string log = testutil::ReadFile(trace);
    // One try with the own cache and one with each of the three others make four. Alice is asked
    // for twice because the caches are counted, not the users.
    EXPECT_EQ(Count(log, "Getting credentials "), 4u) << log;
    for (const char* user : {"alice", "bob", "carol"})
        EXPECT_NE(log.find(std::string("Getting credentials ") + user + "@PELLORA.TEST -> nosuchservice/localhost"),
                  std::string::npos)
            << user << "\n" << log;
}

} // namespace
