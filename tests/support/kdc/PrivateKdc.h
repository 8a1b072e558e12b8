// A private MIT KDC for one test process: realm PELLORA.TEST in a fresh folder with its
// own krb5.conf and kdc.conf, the users alice, bob and carol, the service
// pellora/localhost in a keytab, and krb5kdc in the foreground on a free loopback port.
// Run it inside the sandbox (its own network namespace).
#pragma once

#include <cstddef>
#include <string>
#include <vector>
#include <sys/types.h>

namespace testsupport {

// What the print server makes of a service request (an AP-REQ) with the keytab of
// pellora/localhost.
struct ServiceRequestCheck {
    int error = -1;              // krb5_rd_req's code: 0 when the request is accepted
    std::string errorText;       // the library's text for a refused request
    std::string client;          // the ticket's client, "alice@PELLORA.TEST"
    std::string server;          // the ticket's service, "pellora/localhost@PELLORA.TEST"
    bool mutualRequired = false; // the client asks for the server's reply
    std::string reply;           // the server's AP-REP to an accepted request (krb5_mk_rep)

    bool accepted() const { return error == 0; }
};

class PrivateKdc {
public:
    static constexpr const char* kRealm = "PELLORA.TEST";
    static constexpr const char* kService = "pellora";

    // Builds the database and starts the KDC; throws std::runtime_error when it cannot.
    PrivateKdc();
    // Stops the KDC and removes the folder.
    ~PrivateKdc();
    PrivateKdc(const PrivateKdc&) = delete;
    PrivateKdc& operator=(const PrivateKdc&) = delete;

    // Each user's password.
    static std::string Password(const std::string& user) { return user + "-Secret1"; }

    const std::string& folder() const { return folder_; }
    std::string krb5Conf() const { return folder_ + "/krb5.conf"; }
    std::string kdcConf() const { return folder_ + "/kdc.conf"; }
    // Holds the key of pellora/localhost.
    std::string keytab() const { return folder_ + "/pellora.keytab"; }
    // The default credential cache that krb5.conf names.
    std::string defaultCache() const { return "FILE:" + folder_ + "/krb5cc_default"; }
    int port() const { return port_; }

    // Points this process's Kerberos library at the KDC (KRB5_CONFIG, KRB5_KDC_PROFILE,
    // no replay cache); later library contexts see it.
    void useInThisProcess() const;

    // Reads a service request as the print server does, in a Kerberos context of its
    // own; an accepted one is answered with an AP-REP for the client to check.
    ServiceRequestCheck checkServiceRequest(const void* data, std::size_t length) const;

    // Runs kadmin.local with one query; throws when it fails.
    void kadmin(const std::string& query) const;

    // Stops the KDC (waits for it); safe to call again.
    void stop();

private:
    void run(const std::string& program, const std::vector<std::string>& arguments) const;
    void start();

    std::string folder_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace testsupport
