// Trust in the web service's authority where Debian's browsers look: they verify against
// NSS, not the system's store that curl and OpenSSL read. Chromium takes the authority
// from a managed policy file of its own; Firefox ESR (whose system policies are read from
// /etc/firefox) installs the one authority file its policy names, and so trusts nothing
// else of the system's store. Both are machine-wide, for every user and profile; purge
// removes the authority file and the policies' entries.
#pragma once

#include <string>

struct BrowserTrustPaths {
    std::string chromiumPolicy = "/etc/chromium/policies/managed/pellora-local-ca.json";
    std::string firefoxPolicy = "/etc/firefox/policies/policies.json";
    // A copy of the Firefox policy file as this daemon made it: purge removes the policy
    // file only while it is unchanged (an administrator's own is only added to).
    std::string firefoxPolicyMade = "/var/pellora/keychain/firefox-policies.json";
    // The authority's certificate file that the Firefox policy installs (the one in the
    // system's store).
    std::string authorityFile = "/usr/local/share/ca-certificates/pellora-local-ca.crt";
};

// The security device that earlier Firefox policies added: p11-kit's trust module, which
// trusts the whole system store. A policy rewritten over it has profiles unload it.
inline constexpr const char* kFirefoxTrustDevice = "Pellora system trust";

// `pem`: the authority's certificate (already in the system's store, at
// `paths.authorityFile`). Failures are logged.
void TrustForBrowsers(const std::string& pem, const BrowserTrustPaths& paths = {});
