// The decisions of the log-in panel for held print-outs: which mode a push asks for,
// what its texts become, what is sent, where the panel sits.
#pragma once

#include "Common/PlistValue.h"

#include <optional>
#include <string>
#include <vector>

// A push's dictionary read for the panel: with "domains" a password log-in (request
// 18), without it a Kerberos log-in (request 19) whose data is the whole dictionary.
struct AuthenticateRequest {
    std::optional<std::vector<std::string>> domainArray;
    std::optional<ValueDictionary> kerberosData;
    std::string caption;
    std::string text;
};
AuthenticateRequest ReadAuthenticateRequest(const ValueDictionary& push);

// What the panel sends for the typed fields.
struct AuthenticateCredentials {
    std::string user;
    std::string password;
};
// Both trimmed of white space and line ends; a password that is empty after trimming goes as ".".
AuthenticateCredentials CredentialsToSend(const std::string& user, const std::string& password);

// The texts of the alert after refused Kerberos credentials.
inline constexpr const char* kKerberosRefusedTitle = "Could not authenticate user with kerberos!";
inline constexpr const char* kKerberosRefusedText = "Please verify your username and password.";
