/*
 * Keeps a valid ticket-granting ticket in the application's own credential cache and turns it into
 * service requests. After init, tryAuthenticate looks for a usable ticket and authenticate fetches
 * one by password, both leaving it in the cache that openOwnCache resolves. createServiceRequest
 * reads that cache and fills an auth context, which checkServiceReply needs for the server's
 * answer and freeKerberosAuthContext releases. The static cache name ties this together: all
 * instances share it, and the scan of other caches uses it to skip the own one.
 */
#include "PelloraHelper/PelloraHelper/KerberosClient.h"

#include "PelloraHelper/PelloraHelper/KerberosCCache.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

char KerberosClient::cache_name[1024] = {};

namespace {

// The longest canonical host name kept (a DNS name has at most 255 bytes).
constexpr std::size_t kHostNameMax = 255;

void SetCacheName(const char* name)
{
    // A name longer than 1023 characters is cut, and the array stays terminated.
    std::snprintf(KerberosClient::cache_name, sizeof KerberosClient::cache_name, "%s", name);
}

void SetFallbackCacheName()
{
    std::snprintf(KerberosClient::cache_name, sizeof KerberosClient::cache_name, "FILE:/tmp/pellorakrb5_cc_%d",
                  static_cast<int>(getuid()));
}

// Credentials the client failed to get because the KDC refused the user or password:
// the user is asked again.
bool IsRefusal(krb5_error_code code)
{
    // Codes outside this list make authenticate throw instead of returning false. The integrity
    // error belongs here because a reply that does not decrypt with the key made from the typed
    // password can fail with it.
    return code == KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN || code == KRB5KDC_ERR_CLIENT_REVOKED ||
           code == KRB5KDC_ERR_KEY_EXP || code == KRB5KDC_ERR_PREAUTH_FAILED || code == KRB5KRB_AP_ERR_BAD_INTEGRITY;
}

} // namespace

// Clears the shared name before reading the environment, so a new client also renames the cache
// for clients that already exist. An unset or empty KRB5CCNAME leaves the name empty until
// openOwnCache fills it in.
KerberosClient::KerberosClient(const char* service) : service_(service != nullptr ? service : "")
{
    cache_name[0] = '\0';
    if (const char* env = std::getenv("KRB5CCNAME"))
        SetCacheName(env);
}

// The unnamed char only selects this overload; its value is ignored, and KRB5CCNAME is not
// consulted.
KerberosClient::KerberosClient(const char* service, char) : service_(service != nullptr ? service : "")
{
    SetFallbackCacheName();
}

KerberosClient::~KerberosClient()
{
    // Auth contexts made with this library context have to be released before this point, because
    // freeing them needs it.
    if (context_ != nullptr)
        krb5_free_context(context_);
}

void KerberosClient::init()
{
    if (context_ != nullptr)
        return;
    if (const krb5_error_code code = krb5_init_context(&context_)) {
        // Keeping the pointer null after a failure lets requireInit go on rejecting calls and lets
        // init be tried again.
        context_ = nullptr;
        throw KerberosException(code, "while initializing krb5");
    }
}

void KerberosClient::requireInit(const char* operation) const
{
    if (context_ != nullptr)
        return;
    throw KerberosException("KerberosClient.init() must be called before KerberosClient.%s()!", operation);
}

void KerberosClient::setTimeOfDay(std::optional<krb5_timestamp> now)
{
    SetKerberosTimeOfDay(now);
}

krb5_error_code KerberosClient::validate_times(krb5_context context, const krb5_ticket_times* times)
{
    return CheckKerberosTicketTimes(context, times);
}

krb5_ccache KerberosClient::openOwnCache()
{
    krb5_ccache cache = nullptr;
    if (cache_name[0] != '\0') {
        if (const krb5_error_code code = krb5_cc_resolve(context_, cache_name, &cache))
            throw KerberosException(code, "while getting ccache");
        return cache;
    }
    if (const krb5_error_code code = krb5_cc_default(context_, &cache))
        throw KerberosException(code, "while getting ccache");
    char* fullName = nullptr;
    // Recording the full name makes later calls resolve the cache by name and gives the scan a
    // name to exclude.
    if (krb5_cc_get_full_name(context_, cache, &fullName) == 0 && fullName != nullptr && fullName[0] != '\0')
        SetCacheName(fullName);
    else
        SetFallbackCacheName();
    krb5_free_string(context_, fullName);
    return cache;
}

// A usable cache passes three checks: it has a principal, it holds a ticket flagged initial, and
// that ticket's times are valid. A miss at any of them returns the result of
// copyFirstCredFromOtherCaches, while failing to set the flag or to start the iteration throws.
bool KerberosClient::tryAuthenticate(const char*)
{
    requireInit("tryAuthenticate");
    KerberosCachePtr cache(openOwnCache(), KerberosCacheCloser {context_});

    KerberosTrace::Trace("Get default principal from cache if one exists!");
    krb5_principal principal = nullptr;
    if (krb5_cc_get_principal(context_, cache.get(), &principal) != 0) {
        // Closed first, because the copy may rewrite this same cache through saveTgt.
        cache.reset();
        KerberosTrace::Trace("Default principal NOT found in cache, trying OS-cache...");
        return copyFirstCredFromOtherCaches();
    }
    krb5_free_principal(context_, principal);

    // Only flags and times are read below, so the cache may leave out the ticket data.
    if (const krb5_error_code code = krb5_cc_set_flags(context_, cache.get(), KRB5_TC_NOTICKET))
        throw KerberosException(code, "while setting KRB5_TC_NOTICKET flag");
    krb5_cc_cursor cursor = nullptr;
    if (const krb5_error_code code = krb5_cc_start_seq_get(context_, cache.get(), &cursor))
        throw KerberosException(code, "while initiating the cred sequence of ccache");

    bool found = false;
    krb5_ticket_times times {};
    krb5_creds credentials;
    // Stops at the first initial ticket; a later one is not examined even if this one proves
    // expired. A read error ends the loop just as the end of the cache does.
    while (!found && krb5_cc_next_cred(context_, cache.get(), &cursor, &credentials) == 0) {
        if ((credentials.ticket_flags & TKT_FLG_INITIAL) != 0) {
            found = true;
            // Copied out because the credentials are freed right after.
            times = credentials.times;
        }
        krb5_free_cred_contents(context_, &credentials);
    }
    krb5_cc_end_seq_get(context_, cache.get(), &cursor);
    krb5_cc_set_flags(context_, cache.get(), 0);
    cache.reset();

    if (!found) {
        KerberosTrace::Trace("Initial Ticket Getting Tickets are not available in cache, trying OS-cache...");
        return copyFirstCredFromOtherCaches();
    }
    KerberosTrace::Trace("Found initial ticket, checking experiation times...");
    if (validate_times(context_, &times) == 0)
        return true;
    KerberosTrace::Trace("Initial ticket no longer valid, trying OS-cache...");
    return copyFirstCredFromOtherCaches();
}

bool KerberosClient::copyFirstCredFromOtherCaches(const char*)
{
    KerberosTicket ticket;
    KerberosCCache scanner(context_, cache_name);
    if (scanner.findValidTgts(&ticket, 1) == 0)
        return false;
    scanner.saveTgt(ticket);
    return true;
}

// The ticket is obtained before the cache is touched, so a refused or failed login leaves the
// earlier cache content in place.
bool KerberosClient::authenticate(const char* userName, const char* password)
{
    requireInit("authenticate");
    krb5_principal principal = nullptr;
    if (const krb5_error_code code = krb5_parse_name(context_, userName, &principal))
        throw KerberosException(code, "when parsing name %s", userName);
    const std::unique_ptr<std::remove_pointer_t<krb5_principal>, std::function<void(krb5_principal)>> principalGuard(
        principal, [this](krb5_principal p) { krb5_free_principal(context_, p); });

    KerberosTrace::Trace("Get TGT");
    krb5_creds credentials {};
    // Without a prompter the library cannot ask the user anything itself, and without a service
    // name it requests a ticket-granting ticket.
    const krb5_error_code code = krb5_get_init_creds_password(context_, &credentials, principal, password, nullptr,
                                                              nullptr, 0, nullptr, nullptr);
    if (code != 0) {
        if (IsRefusal(code))
            return false;
        throw KerberosException(code, "while getting initial credentials (TGT)");
    }
    struct CredsFree {
        krb5_context context;
        krb5_creds* creds;
        ~CredsFree() { krb5_free_cred_contents(context, creds); }
    } credsGuard {context_, &credentials};

    KerberosCachePtr cache(openOwnCache(), KerberosCacheCloser {context_});
    // Initialising empties the cache and sets its principal, so it has to precede the store.
    if (const krb5_error_code initCode = krb5_cc_initialize(context_, cache.get(), principal))
        throw KerberosException(initCode, "when initializing cache");
    if (const krb5_error_code storeCode = krb5_cc_store_cred(context_, cache.get(), &credentials))
        throw KerberosException(storeCode, "while storing credentials");
    return true;
}

// When the KDC does not know the service or the ticket has expired, the request is retried with
// the tickets of the other caches in turn: at most eleven attempts, one with the own cache and ten
// with found tickets. Each retry replaces the own cache's content, so the last ticket tried stays
// there. Pass an auth context that holds nothing, since initialisation overwrites its pointer.
KerberosMessage KerberosClient::createServiceRequest(const char* host, KerberosAuthContext& authContext)
{
    requireInit("createServiceRequest");
    KerberosTrace::Trace("Prepare KRB_AP_REQ");

    addrinfo hints {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host == nullptr || getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        KerberosException unknown("Unknown service hostname: %s", host);
        // The text is already composed, so this changes only the numbers: the table base is
        // 0x96C73A00 as an unsigned value, and ErrorCode() therefore gives 0xF1, or 241.
        unknown.setErrorCode(static_cast<int>(0x96C73AF1u));
        throw unknown;
    }
    // Copied before the list is freed, since ai_canonname points into it.
    std::string canonical = found->ai_canonname != nullptr ? found->ai_canonname : host;
    freeaddrinfo(found);
    if (canonical.size() > kHostNameMax)
        canonical.resize(kHostNameMax);
    KerberosTrace::TraceLine("gethostbyname() returned '%s'", canonical.c_str());
    for (char& c : canonical)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    KerberosTrace::TraceLine("Converted hostname '%s'", canonical.c_str());

    KerberosTicket tickets[10];
    // The scanner keeps a pointer to the name, so it sees the one openOwnCache may write later,
    // before the scan runs.
    KerberosCCache scanner(context_, cache_name);
    // -1 means not scanned yet and 0 means nothing found, so the scan runs at most once.
    int filled = -1;
    int next = 0;
    for (;;) {
        if (const krb5_error_code code = krb5_auth_con_init(context_, authContext.getAuthContext()))
            throw KerberosException(code, "while initializing authorization context");
        krb5_ccache rawCache = nullptr;
        try {
            rawCache = openOwnCache();
        } catch (const KerberosException&) {
            authContext.free(context_);
            throw;
        }
        KerberosCachePtr cache(rawCache, KerberosCacheCloser {context_});

        krb5_data applicationData {};
        applicationData.data = const_cast<char*>(host);
        applicationData.length = static_cast<unsigned>(std::strlen(host));
        krb5_data request {};
        const krb5_error_code code = krb5_mk_req(context_, authContext.getAuthContext(), AP_OPTS_MUTUAL_REQUIRED,
                                                 service_.c_str(), canonical.c_str(), &applicationData, cache.get(),
                                                 &request);
        cache.reset();
        if (code == 0) {
            KerberosTrace::TraceLine("Got credentials for %s.", service_.c_str());
            KerberosMessage message(request.data, request.length);
            krb5_free_data_contents(context_, &request);
            return message;
        }
        // The next round initialises a new auth context in the same holder, and a throw must not
        // leave one held.
        authContext.free(context_);
        if (code == KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN || code == KRB5KRB_AP_ERR_TKT_EXPIRED) {
            if (filled < 0)
                filled = scanner.findValidTgts(tickets, 10);
            if (next < filled) {
                scanner.saveTgt(tickets[next++]);
                continue;
            }
        }
        throw KerberosException(code, "while preparing service request (AP_REQ)");
    }
}

// Needs the auth context filled by the matching createServiceRequest, which holds the key and the
// time the reply must echo. Only success matters, so the decrypted part is freed unread.
void KerberosClient::checkServiceReply(KerberosMessage& reply, KerberosAuthContext& authContext)
{
    requireInit("checkServiceReply");
    krb5_data data {};
    data.data = const_cast<char*>(reply.Data());
    data.length = reply.Length();
    krb5_ap_rep_enc_part* decrypted = nullptr;
    if (const krb5_error_code code = krb5_rd_rep(context_, *authContext.getAuthContext(), &data, &decrypted)) {
        KerberosTrace::Trace("Error in krb5_rd_rep");
        throw KerberosException(code, "while checking reply");
    }
    krb5_free_ap_rep_enc_part(context_, decrypted);
}

void KerberosClient::freeKerberosAuthContext(KerberosAuthContext& authContext)
{
    requireInit("freeKerberosAuthContext");
    authContext.free(context_);
}

void KerberosClient::clearCache()
{
    requireInit("clearCache");
    krb5_ccache raw = nullptr;
    if (const krb5_error_code code = krb5_cc_resolve(context_, cache_name, &raw))
        throw KerberosException(code, "while getting ccache");
    KerberosCachePtr cache(raw, KerberosCacheCloser {context_});
    krb5_principal principal = nullptr;
    // Initialising needs a principal, so the present one is read and put back; a cache without one
    // is left as it is.
    if (krb5_cc_get_principal(context_, raw, &principal) != 0)
        return;
    const krb5_error_code code = krb5_cc_initialize(context_, raw, principal);
    // Freed before the result is checked, so that the throw does not leak it.
    krb5_free_principal(context_, principal);
    if (code != 0)
        throw KerberosException(code, "initializing ccache");
}
