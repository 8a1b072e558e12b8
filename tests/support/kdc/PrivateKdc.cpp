/*
 * Builds a throwaway Kerberos realm in a temporary folder: writes its configuration, creates the
 * database, users and service key with the admin tools, then runs krb5kdc as a child process until
 * stop(). The tools and the server find the realm through environment variables naming the files
 * in folder_, so the folder and port are settled before anything runs. checkServiceRequest() plays
 * the service's side with the exported keytab and does not talk to the KDC. A positive pid_ means
 * there is a child that stop() must end and wait for.
 */
#include "tests/support/kdc/PrivateKdc.h"

#include "Platform/ProcessRunner.h"
#include "Platform/UniqueFd.h"
#include "tests/support/testutil/Spawn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <krb5/krb5.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {
namespace {

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. The socket closes on return so that krb5kdc can bind the port itself.
int FreeLoopbackPort()
{
    platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("PrivateKdc: no free port: ") + std::strerror(errno));
    return ntohs(address.sin_port);
}

// Probes with a real connection that is closed again on return; a refused one simply gives false.
bool Accepts(int port)
{
    platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void Write(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("PrivateKdc: cannot write " + path);
}

} // namespace

PrivateKdc::PrivateKdc()
{
    // An array and not a literal, because mkdtemp writes the chosen name over the X characters.
    char templ[] = "/tmp/pellora-kdc-XXXXXX";
    if (mkdtemp(templ) == nullptr)
        throw std::runtime_error("PrivateKdc: mkdtemp failed");
    folder_ = templ;
    port_ = FreeLoopbackPort();
    const std::string port = std::to_string(port_);

    // The DNS settings keep realm and host lookups off the network. With udp_preference_limit at 1
    // the library tries TCP first, the transport that start() waits for.
    Write(krb5Conf(),
          "[libdefaults]\n"
          " default_realm = PELLORA.TEST\n"
          " dns_lookup_kdc = false\n"
          " dns_lookup_realm = false\n"
          " dns_canonicalize_hostname = false\n"
          " rdns = false\n"
          " udp_preference_limit = 1\n"
          " default_ccache_name = " + defaultCache() + "\n"
          "[realms]\n"
          " PELLORA.TEST = {\n"
          "  kdc = 127.0.0.1:" + port + "\n"
          " }\n");
    Write(kdcConf(),
          "[kdcdefaults]\n"
          " kdc_ports = " + port + "\n"
          " kdc_tcp_ports = " + port + "\n"
          "[realms]\n"
          " PELLORA.TEST = {\n"
          "  database_name = " + folder_ + "/principal\n"
          "  key_stash_file = " + folder_ + "/stash\n"
          "  acl_file = " + folder_ + "/kadm5.acl\n"
          "  kdc_ports = " + port + "\n"
          "  kdc_tcp_ports = " + port + "\n"
          " }\n"
          "[logging]\n"
          " kdc = FILE:" + folder_ + "/kdc.log\n");
    Write(folder_ + "/kadm5.acl", "");

    // The destructor does not run when a constructor throws, so the child and the folder are
    // cleaned up here.
    try {
        // The order matters: the database must exist before principals are added, and the service
        // principal before its key is exported. -s stashes the master key in a file, so krb5kdc
        // can start without asking for it.
        run("/usr/sbin/kdb5_util", {"-r", kRealm, "create", "-s", "-P", "master-Secret1"});
        for (const char* user : {"alice", "bob", "carol"})
            kadmin("addprinc -pw " + Password(user) + " " + user);
        kadmin("addprinc -randkey pellora/localhost");
        // ktadd gives the principal a new random key as it writes the keytab, so tickets issued
        // before a second export would no longer match the current key.
        kadmin("ktadd -k " + keytab() + " pellora/localhost");
        start();
    } catch (...) {
        stop();
        std::filesystem::remove_all(folder_);
        throw;
    }
}

PrivateKdc::~PrivateKdc()
{
    // The KDC goes first because it works on files in the folder. The error_code overload then
    // keeps a failed removal from throwing out of the destructor.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void PrivateKdc::useInThisProcess() const
{
    // Existing values are overwritten and not restored. Changing the environment can race with
    // other threads reading it, so call this before they start.
    setenv("KRB5_CONFIG", krb5Conf().c_str(), 1);
    setenv("KRB5_KDC_PROFILE", kdcConf().c_str(), 1);
    setenv("KRB5RCACHETYPE", "none", 1);
}

namespace {

// The server side's handles, freed in one place whatever the outcome.
struct ServerSide {
    krb5_context context = nullptr;
    krb5_keytab keytab = nullptr;
    krb5_auth_context auth = nullptr;
    krb5_ticket* ticket = nullptr;

    ServerSide() = default;
    ServerSide(const ServerSide&) = delete;
    ServerSide& operator=(const ServerSide&) = delete;
    ~ServerSide()
    {
        // The other handles are released through the context, so it is freed last, and without one
        // there is nothing to release. A null member was never obtained.
        if (context == nullptr)
            return;
        if (ticket != nullptr)
            krb5_free_ticket(context, ticket);
        if (auth != nullptr)
            krb5_auth_con_free(context, auth);
        if (keytab != nullptr)
            krb5_kt_close(context, keytab);
        krb5_free_context(context);
    }

    std::string name(krb5_const_principal principal) const
    {
        char* text = nullptr;
        // A name that cannot be formatted comes back empty rather than as an error.
        if (krb5_unparse_name(context, principal, &text) != 0)
            return "";
        std::string copy = text;
        krb5_free_unparsed_name(context, text);
        return copy;
    }
};

} // namespace

ServiceRequestCheck PrivateKdc::checkServiceRequest(const void* data, std::size_t length) const
{
    ServiceRequestCheck check;
    ServerSide side;
    check.error = krb5_init_context(&side.context);
    if (check.error != 0) {
        check.errorText = "krb5_init_context failed";
        return check;
    }
    check.error = krb5_kt_resolve(side.context, ("FILE:" + keytab()).c_str(), &side.keytab);
    if (check.error == 0) {
        krb5_data in {};
        in.data = const_cast<char*>(static_cast<const char*>(data));
        in.length = static_cast<unsigned int>(length);
        krb5_flags options = 0;
        // side.auth is still null, so krb5_rd_req creates the auth context that krb5_mk_rep needs
        // below. The null server argument accepts a ticket for any principal in the keytab.
        check.error = krb5_rd_req(side.context, &side.auth, &in, nullptr, side.keytab, &options, &side.ticket);
        check.mutualRequired = (options & AP_OPTS_MUTUAL_REQUIRED) != 0;
    }
    krb5_data reply {};
    if (check.error == 0) {
        // enc_part2 is there only once the ticket has been decrypted, so the names are read only
        // after success.
        check.client = side.name(side.ticket->enc_part2->client);
        check.server = side.name(side.ticket->server);
        // The reply is built whether or not the client asked for one. If this fails the check
        // counts as refused, although client and server are already filled in.
        check.error = krb5_mk_rep(side.context, side.auth, &reply);
    }
    if (check.error != 0) {
        const char* text = krb5_get_error_message(side.context, check.error);
        check.errorText = text;
        krb5_free_error_message(side.context, text);
        return check;
    }
    // The reply is binary and may contain zero bytes, so it is copied by length.
    check.reply.assign(reply.data, reply.length);
    krb5_free_data_contents(side.context, &reply);
    return check;
}

void PrivateKdc::kadmin(const std::string& query) const
{
    // The whole query is one argument; kadmin.local splits it into words itself.
    run("/usr/sbin/kadmin.local", {"-r", kRealm, "-q", query});
}

void PrivateKdc::run(const std::string& program, const std::vector<std::string>& arguments) const
{
    platform::ProcessRunner runner(program, arguments);
    // Whatever cache the test process points at is not the admin tools' business.
    runner.environment = {{"KRB5_CONFIG", krb5Conf()}, {"KRB5_KDC_PROFILE", kdcConf()}, {"KRB5CCNAME", "MEMORY:kadmin"},
                          {"KRB5_TRACE", "/dev/null"}};
    runner.output = platform::ProcessStream::Capture;
    // Error output joins the captured output, so the exception below carries the tool's own
    // message.
    runner.errorOutput = platform::ProcessStream::ToOutput;
    runner.timeLimit = std::chrono::seconds(60);
    const platform::ProcessResult result = runner.run();
    if (!result.succeeded())
        throw std::runtime_error("PrivateKdc: " + program + " failed: " + result.output);
}

void PrivateKdc::start()
{
    const std::string config = "KRB5_CONFIG=" + krb5Conf();
    const std::string profile = "KRB5_KDC_PROFILE=" + kdcConf();
    // None of the test's own KRB5* settings reach the server.
    try {
        // -n keeps krb5kdc in the foreground, so pid_ is the server itself and not a parent that
        // exits after forking.
        pid_ = testutil::Spawn({"/usr/sbin/krb5kdc", "-r", kRealm, "-n"}, {config, profile}, {}, {},
                               {.droppedEnv = {"KRB5"}});
    } catch (const std::runtime_error& error) {
        pid_ = -1;
        throw std::runtime_error(std::string("PrivateKdc: ") + error.what());
    }
    // Ready once it takes connections on its TCP port.
    switch (testutil::WaitStarted(pid_, [this] { return Accepts(port_); })) {
    case testutil::Started::Ready:
        return;
    case testutil::Started::Exited:
        // Cleared so that stop() does not signal a process that has already ended.
        pid_ = -1;
        throw std::runtime_error("PrivateKdc: krb5kdc ended at start");
    case testutil::Started::TimedOut:
        // pid_ is kept here: the child still runs, and the constructor's handler ends it through
        // stop().
        throw std::runtime_error("PrivateKdc: krb5kdc did not start listening");
    }
}

void PrivateKdc::stop()
{
    // kill() takes 0 as the caller's process group and -1 as every process it may signal, so
    // neither value may get past this check.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait; trying again makes sure the child is gone before its folder
    // is removed.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

} // namespace testsupport
