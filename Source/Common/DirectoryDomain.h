// A user's directory (Active Directory) domain: winbind's answer when winbind runs,
// else the domain part of a "DOMAIN\user" (winbind) or "user@domain" (sssd) login
// name. The tray names it in its connect; the daemon holds a connect to it.
#pragma once

#include <optional>
#include <string>

// The domain part of a login name: "DOMAIN\user" gives DOMAIN, "user@domain" gives
// domain; none for a plain name or an empty part.
std::optional<std::string> DomainFromLoginName(const std::string& userName);

// Winbind's domain of the user; none when winbind does not run or know the user.
std::optional<std::string> WinbindDomain(const std::string& userName);

// The user's domain: winbind's, else that of the login name; none without either.
std::optional<std::string> DirectoryDomainOfUser(const std::string& userName);

// Whether two domain names are the same (case-insensitive, as directories compare them).
bool SameDomain(const std::string& a, const std::string& b);
