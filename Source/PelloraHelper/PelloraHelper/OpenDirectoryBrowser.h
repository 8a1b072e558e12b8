// The user's directory (Active Directory) domain: winbind's answer when winbind runs,
// else the domain part of a "DOMAIN\user" or "user@domain" login name (the lookup is
// Common/DirectoryDomain.h, which the daemon's check of a connect shares).
#pragma once

#include <optional>
#include <string>

class OpenDirectoryBrowser {
public:
    OpenDirectoryBrowser() = default;
    ~OpenDirectoryBrowser();
    OpenDirectoryBrowser(const OpenDirectoryBrowser&) = delete;
    OpenDirectoryBrowser& operator=(const OpenDirectoryBrowser&) = delete;

    // The domain, or none.
    std::optional<std::string> findDomainForUser(const std::string& userName);

    // The domain part of a login name: "DOMAIN\user" gives DOMAIN, "user@domain" gives
    // domain; none for a plain name or an empty part.
    static std::optional<std::string> DomainFromLoginName(const std::string& userName);
};
