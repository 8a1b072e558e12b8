// Trust in the web service's authority where Debian's browsers look: they verify against
// NSS, not the system's store that curl and OpenSSL read. Chromium takes the authority
// from a managed policy file of its own; Firefox ESR (whose system policies are read from
// /etc/firefox) loads p11-kit's trust module, which serves the system's store, through
// its policy file. Both are machine-wide, for every user and profile; purge removes the
// authority from the store and the policies, so no browser trusts it any more.
#pragma once

#include <string>

struct BrowserTrustPaths {
    std::string chromiumPolicy = "/etc/chromium/policies/managed/pellora-local-ca.json";
    std::string firefoxPolicy = "/etc/firefox/policies/policies.json";
    // A copy of the Firefox policy file as this daemon made it: purge removes the policy
    // file only while it is unchanged (an administrator's own is only added to).
    std::string firefoxPolicyMade = "/var/pellora/keychain/firefox-policies.json";
    // Where p11-kit's trust module may be; the first that exists serves.
    std::string trustModuleGlob = "/usr/lib/*/pkcs11/p11-kit-trust.so";
};

// The name of the security device that the Firefox policy adds.
inline constexpr const char* kFirefoxTrustDevice = "Pellora system trust";

// `pem`: the authority's certificate (already in the system's store). Failures are logged.
void TrustForBrowsers(const std::string& pem, const BrowserTrustPaths& paths = {});
