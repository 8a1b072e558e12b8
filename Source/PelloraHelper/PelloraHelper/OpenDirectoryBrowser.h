// The user's directory (Active Directory) domain: winbind's answer when winbind runs,
// else the domain part of a "DOMAIN\user" or "user@domain" login name.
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

private:
    // Winbind's domain of the user; none when winbind does not run or know the user.
    static std::optional<std::string> WinbindDomain(const std::string& userName);
};
