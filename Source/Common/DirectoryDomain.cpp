/*
 * Finds a user's domain by asking winbind first and falling back to the text of the login name,
 * and compares domain names. The winbind path turns the name into a SID and the SID back into
 * names, so even an unqualified login gets a domain. No state is kept between calls.
 */
#include "Common/DirectoryDomain.h"

#include "Common/Log.h"

// libwbclient's header declares its functions without C linkage for C++.
extern "C" {
#include <wbclient.h>
}

#include <algorithm>
#include <memory>

std::optional<std::string> DomainFromLoginName(const std::string& userName)
{
    // A backslash decides the form: with an empty side the result is none, and "@" is not tried.
    if (const auto slash = userName.find('\\'); slash != std::string::npos) {
        if (slash == 0 || slash + 1 == userName.size())
            return std::nullopt;
        return userName.substr(0, slash);
    }
    // The last "@" separates the domain, so "a@b@corp" gives "corp".
    if (const auto at = userName.rfind('@'); at != std::string::npos) {
        if (at == 0 || at + 1 == userName.size())
            return std::nullopt;
        return userName.substr(at + 1);
    }
    return std::nullopt;
}

std::optional<std::string> WinbindDomain(const std::string& userName)
{
    // Without a running winbind this ends quietly, before any lookup that would log a warning.
    if (wbcPing() != WBC_ERR_SUCCESS)
        return std::nullopt;
    // A qualified name is looked up in its own domain.
    std::string domain;
    std::string name = userName;
    if (const auto slash = userName.find('\\'); slash != std::string::npos) {
        domain = userName.substr(0, slash);
        name = userName.substr(slash + 1);
    }
    wbcDomainSid sid {};
    wbcSidType type = WBC_SID_NAME_USE_NONE;
    wbcErr err = wbcLookupName(domain.c_str(), name.c_str(), &sid, &type);
    // A name that resolves to something other than a user, such as a group, is refused too.
    if (err != WBC_ERR_SUCCESS || type != WBC_SID_NAME_USER) {
        Log(kLogWarning, "Could not query AD for domain for user %s, error: %s", userName.c_str(),
            wbcErrorString(err));
        return std::nullopt;
    }
    char* foundDomain = nullptr;
    char* foundName = nullptr;
    err = wbcLookupSid(&sid, &foundDomain, &foundName, &type);
    // Ownership is taken before the result is checked, so the strings are freed on every return; a
    // null pointer is skipped.
    const std::unique_ptr<char, void (*)(void*)> freeDomain(foundDomain, wbcFreeMemory);
    const std::unique_ptr<char, void (*)(void*)> freeName(foundName, wbcFreeMemory);
    if (err != WBC_ERR_SUCCESS || foundDomain == nullptr || *foundDomain == '\0') {
        Log(kLogInfo, "Could not get 'PrimaryNTDomain' for user %s, domain disabled", userName.c_str());
        return std::nullopt;
    }
    return std::string(foundDomain);
}

std::optional<std::string> DirectoryDomainOfUser(const std::string& userName)
{
    if (std::optional<std::string> domain = WinbindDomain(userName))
        return domain;
    return DomainFromLoginName(userName);
}

bool SameDomain(const std::string& a, const std::string& b)
{
    // Folds ASCII letters only, independent of locale; other bytes must match exactly. Names of
    // different length are unequal.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char x, char y) { return lower(x) == lower(y); });
}
