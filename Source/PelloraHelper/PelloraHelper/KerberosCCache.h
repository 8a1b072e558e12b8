// Finds valid ticket-granting tickets in the user's other credential caches (the
// library's cache collection) and copies one into the application's own cache.
#pragma once

#include "PelloraHelper/PelloraHelper/KerberosSupport.h"

#include <krb5/krb5.h>

class KerberosCCache {
public:
    // `ownCacheName` is not copied: it must outlive the scanner.
    KerberosCCache(krb5_context context, const char* ownCacheName);

    // Fills at most `max` slots with valid TGTs of every cache of the collection except
    // the own one; returns how many.
    int findValidTgts(KerberosTicket* tickets, int max);
    // Adds the valid TGTs of `cache` (those of `realm` only, when given) from slot
    // `count` on, up to `max`; returns the new count. A missing or empty cache adds none.
    int addValidTgts(krb5_ccache cache, KerberosTicket* tickets, int count, const char* realm, int max);
    // Keeps `credentials` (taking it over) in slot `index` when its times are valid;
    // returns the new count. Otherwise the caller still owns it.
    int addTgtIfValid(krb5_ccache cache, krb5_creds* credentials, KerberosTicket* tickets, int index);
    // Makes the ticket the only content of the own cache.
    void saveTgt(KerberosTicket& ticket);

    // Case-insensitive (toupper) prefix and suffix tests; a longer prefix or suffix than
    // the text gives false.
    static bool starts_with(const char* text, const char* prefix);
    static bool ends_with(const char* text, const char* suffix);

private:
    krb5_context context_;
    const char* ownCacheName_;
};
