#include "PelloraHelper/AuthenticateRules.h"

AuthenticateRequest ReadAuthenticateRequest(const ValueDictionary& push)
{
    AuthenticateRequest request;
    if (const auto domains = push.find("domains"); domains != push.end()) {
        std::vector<std::string> names;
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

std::string Trim(const std::string& text)
{
    constexpr const char* kSpace = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

AuthenticateCredentials CredentialsToSend(const std::string& user, const std::string& password)
{
    AuthenticateCredentials credentials {Trim(user), Trim(password)};
    if (credentials.password.empty())
        credentials.password.assign(1, '.');
    return credentials;
}
