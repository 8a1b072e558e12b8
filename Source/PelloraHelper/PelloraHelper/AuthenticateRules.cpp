/*
 * Reads a push into the log-in panel's request, setting exactly one of domainArray and
 * kerberosData, and turns the typed fields into the credentials to send.
 */
#include "PelloraHelper/PelloraHelper/AuthenticateRules.h"

#include "PelloraHelper/PelloraHelper/ViewRules.h"

AuthenticateRequest ReadAuthenticateRequest(const ValueDictionary& push)
{
    AuthenticateRequest request;
    if (const auto domains = push.find("domains"); domains != push.end()) {
        std::vector<std::string> names;
        // A "domains" that is not an array still selects the password log-in, with an empty list;
        // entries that are not texts are skipped.
        if (const ValueArray* array = domains->second.array()) {
            for (const PlistValue& entry : *array) {
                if (const std::string* name = entry.text())
                    names.push_back(*name);
            }
        }
        request.domainArray = std::move(names);
    } else {
        request.kerberosData = push;
    }
    request.caption = DictionaryText(push, "caption").value_or("");
    request.text = DictionaryText(push, "text").value_or("");
    return request;
}

AuthenticateCredentials CredentialsToSend(const std::string& user, const std::string& password)
{
    AuthenticateCredentials credentials {views::Trim(user), views::Trim(password)};
    // The user name gets no such substitute and may go out empty.
    if (credentials.password.empty())
        credentials.password.assign(1, '.');
    return credentials;
}
