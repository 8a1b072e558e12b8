// The environment of a program a test starts: the test's own, with variables replaced
// or added by "NAME=value" entries.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testutil {

inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& added)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const auto name = variable.substr(0, variable.find('=') + 1);
        if (std::none_of(added.begin(), added.end(), [&](const std::string& a) { return a.rfind(name, 0) == 0; }))
            environment.emplace_back(variable);
    }
    environment.insert(environment.end(), added.begin(), added.end());
    return environment;
}

// Pointers into `texts` ended by a null entry, for execve.
inline std::vector<char*> ExecVector(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace testutil
