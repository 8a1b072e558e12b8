// The Kerberos work of the tray application: the own credential cache, its ticket-
// granting ticket (from the cache, another cache of the user, or the password), and the
// service request (AP_REQ) for the print server. Every failure is a KerberosException.
#pragma once

#include "PelloraHelper/PelloraHelper/KerberosSupport.h"

#include <krb5/krb5.h>

#include <optional>
#include <string>

class KerberosClient {
public:
    // The application's own credential cache, shared by every client of the process:
    // KRB5CCNAME when set, else named after the default cache on first use.
    static char cache_name[1024];

    // Copies the service name; the own cache becomes KRB5CCNAME (when set) or unnamed.
    explicit KerberosClient(const char* service);
    // Copies the service name; the own cache becomes "FILE:/tmp/pellorakrb5_cc_<uid>".
    KerberosClient(const char* service, char);
    KerberosClient(const KerberosClient&) = delete;
    KerberosClient& operator=(const KerberosClient&) = delete;
    virtual ~KerberosClient();

    void init();
    // True when the own cache, or a cache it was refilled from, holds a valid initial TGT.
    bool tryAuthenticate(const char* unused = nullptr);
    // A new TGT by password into the own cache; false when the KDC refused the user or
    // the password.
    bool authenticate(const char* userName, const char* password);
    // The AP_REQ for this client's service on `host` (mutual authentication). The auth
    // context stays initialised; free it with freeKerberosAuthContext.
    KerberosMessage createServiceRequest(const char* host, KerberosAuthContext& authContext);
    // Verifies the server's AP_REP.
    void checkServiceReply(KerberosMessage& reply, KerberosAuthContext& authContext);
    void freeKerberosAuthContext(KerberosAuthContext& authContext);
    // Empties the own cache when it has a principal.
    void clearCache();
    bool copyFirstCredFromOtherCaches(const char* unused = nullptr);

    // CheckKerberosTicketTimes (KerberosSupport.h), which the cache scan shares.
    static krb5_error_code validate_times(krb5_context context, const krb5_ticket_times* times);
    // SetKerberosTimeOfDay: a fixed time for every ticket-time check (tests).
    static void setTimeOfDay(std::optional<krb5_timestamp> now);

    const std::string& service() const { return service_; }

private:
    void requireInit(const char* operation) const;
    // Resolves the own cache; names it after the default cache when it has no name yet.
    krb5_ccache openOwnCache();

    std::string service_;
    krb5_context context_ = nullptr;
};
