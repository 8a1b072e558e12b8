#include "PelloraHelper/PelloraHelper/KerberosCCache.h"

#include <cctype>
#include <cerrno>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string FullName(krb5_context context, krb5_ccache cache)
{
    char* name = nullptr;
    if (krb5_cc_get_full_name(context, cache, &name) != 0 || name == nullptr)
        return {};
    std::string text = name;
    krb5_free_string(context, name);
    return text;
}

// A missing cache file or an empty cache holds nothing to scan.
bool IsEmptyCache(krb5_error_code code)
{
    return code == KRB5_FCC_NOFILE || code == KRB5_CC_NOTFOUND;
}

} // namespace

KerberosCCache::KerberosCCache(krb5_context context, const char* ownCacheName)
    : context_(context), ownCacheName_(ownCacheName)
{
}

bool KerberosCCache::starts_with(const char* text, const char* prefix)
{
    const std::size_t length = std::strlen(prefix);
    if (length > std::strlen(text))
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

bool KerberosCCache::ends_with(const char* text, const char* suffix)
{
    const std::size_t textLength = std::strlen(text);
    const std::size_t length = std::strlen(suffix);
    if (length > textLength)
        return false;
    return starts_with(text + textLength - length, suffix);
}

int KerberosCCache::findValidTgts(KerberosTicket* tickets, int max)
{
    // The own cache is skipped by its full name, whatever form its given name has.
    std::string ownFullName = ownCacheName_;
    {
        krb5_ccache own = nullptr;
        if (krb5_cc_resolve(context_, ownCacheName_, &own) == 0) {
            KerberosCachePtr guard(own, KerberosCacheCloser {context_});
            if (std::string full = FullName(context_, own); !full.empty())
                ownFullName = std::move(full);
        }
    }

    krb5_cccol_cursor cursor = nullptr;
    if (const krb5_error_code code = krb5_cccol_cursor_new(context_, &cursor))
        throw KerberosException(code, "initializing cc");
    struct CursorFree {
        krb5_context context;
        krb5_cccol_cursor* cursor;
        ~CursorFree() { krb5_cccol_cursor_free(context, cursor); }
    } freeCursor {context_, &cursor};

    int count = 0;
    for (;;) {
        krb5_ccache next = nullptr;
        if (const krb5_error_code code = krb5_cccol_cursor_next(context_, cursor, &next))
            throw KerberosException(code, "getting cache info");
        if (next == nullptr)
            break;
        KerberosCachePtr cache(next, KerberosCacheCloser {context_});
        const std::string name = FullName(context_, next);
        if (name.empty())
            throw KerberosException(KRB5_CC_BADNAME, "resolving cache '%s'", krb5_cc_get_name(context_, next));
        if (name != ownFullName && count < max)
            count = addValidTgts(next, tickets, count, nullptr, max);
    }
    return count;
}

int KerberosCCache::addValidTgts(krb5_ccache cache, KerberosTicket* tickets, int count, const char* realm, int max)
{
    if (const krb5_error_code code = krb5_cc_set_flags(context_, cache, KRB5_TC_NOTICKET)) {
        if (IsEmptyCache(code))
            return count;
        throw KerberosException(code, "while setting KRB5_TC_NOTICKET flag");
    }
    krb5_cc_cursor cursor = nullptr;
    if (const krb5_error_code code = krb5_cc_start_seq_get(context_, cache, &cursor)) {
        if (IsEmptyCache(code))
            return count;
        throw KerberosException(code, "while initiating the cred sequence of the ccache");
    }
    // Ends the sequence on every exit path, before the flags are cleared.
    struct SequenceEnd {
        krb5_context context;
        krb5_ccache cache;
        krb5_cc_cursor* cursor;
        void end()
        {
            if (*cursor != nullptr)
                krb5_cc_end_seq_get(context, cache, cursor);
            *cursor = nullptr;
        }
        ~SequenceEnd() { end(); }
    } sequence {context_, cache, &cursor};

    std::string realmSuffix;
    if (realm != nullptr) {
        realmSuffix = realm;
        if (realmSuffix.empty() || realmSuffix.front() != '@')
            realmSuffix.insert(realmSuffix.begin(), '@');
    }

    krb5_creds credentials;
    while (krb5_cc_next_cred(context_, cache, &cursor, &credentials) == 0) {
        // Owned here until a ticket slot takes it over.
        auto* held = static_cast<krb5_creds*>(std::calloc(1, sizeof(krb5_creds)));
        if (held == nullptr) {
            krb5_free_cred_contents(context_, &credentials);
            throw KerberosException(ENOMEM, "while reading the ccache");
        }
        *held = credentials;
        std::unique_ptr<krb5_creds, std::function<void(krb5_creds*)>> owner(
            held, [this](krb5_creds* c) { krb5_free_creds(context_, c); });

        char* serverName = nullptr;
        if (const krb5_error_code code = krb5_unparse_name(context_, held->server, &serverName))
            throw KerberosException(code, "while unparsing server name in MS LSA ccache");
        const std::string server = serverName;
        krb5_free_unparsed_name(context_, serverName);

        bool candidate = starts_with(server.c_str(), "krbtgt/") || (held->ticket_flags & TKT_FLG_INITIAL) != 0;
        if (candidate && realm != nullptr)
            candidate = ends_with(server.c_str(), realmSuffix.c_str());
        if (candidate && count < max) {
            const int before = count;
            count = addTgtIfValid(cache, held, tickets, count);
            if (count != before)
                (void)owner.release();
        }
    }
    sequence.end();
    if (const krb5_error_code code = krb5_cc_set_flags(context_, cache, 0))
        throw KerberosException(code, "while clearing flags");
    return count;
}

int KerberosCCache::addTgtIfValid(krb5_ccache cache, krb5_creds* credentials, KerberosTicket* tickets, int index)
{
    if (CheckKerberosTicketTimes(context_, &credentials->times) != 0) {
        KerberosTrace::Trace("Initial ticket no longer valid...");
        return index;
    }
    krb5_principal principal = nullptr;
    if (const krb5_error_code code = krb5_cc_get_principal(context_, cache, &principal))
        throw KerberosException(code, "while obtaining principal");
    credentials->ticket_flags |= TKT_FLG_INITIAL;
    tickets[index].setPrincipal(context_, principal);
    tickets[index].setCredential(context_, credentials);
    return index + 1;
}

void KerberosCCache::saveTgt(KerberosTicket& ticket)
{
    krb5_ccache own = nullptr;
    if (const krb5_error_code code = krb5_cc_resolve(context_, ownCacheName_, &own))
        throw KerberosException(code, "while getting ccache");
    KerberosCachePtr cache(own, KerberosCacheCloser {context_});
    if (const krb5_error_code code = krb5_cc_initialize(context_, own, ticket.Principal()))
        throw KerberosException(code, "when initializing ccache");
    if (const krb5_error_code code = krb5_cc_store_cred(context_, own, ticket.Credentials()))
        throw KerberosException(code, "while copying credentials to ccache");
}
