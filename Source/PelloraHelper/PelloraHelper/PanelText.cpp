/*
 * Looks up the wording of a key and fills "%@" places from left to right in a single pass.
 */
#include "PelloraHelper/PelloraHelper/PanelText.h"

#include <cstring>

std::string LocalizedText(const char* text)
{
    // English: the keys as the desktop's own dialogs say them.
    static constexpr const char* kEnglish[][2] = {{"Ok", "OK"}};
    for (const auto& [key, english] : kEnglish) {
        if (std::strcmp(text, key) == 0)
            return english;
    }
    // A key without an entry is its own text.
    return text;
}

std::string WithArgument(const std::string& format, const std::string& argument)
{
    return WithArguments(format, {argument});
}

std::string WithArguments(const std::string& format, std::initializer_list<std::string> arguments)
{
    std::string text;
    std::size_t from = 0;
    for (const std::string& argument : arguments) {
        const std::size_t at = format.find("%@", from);
        // Surplus arguments are dropped; surplus "%@" places stay in the text.
        if (at == std::string::npos)
            break;
        text.append(format, from, at - from);
        text += argument;
        // Searching goes on in the format behind the two characters of "%@", never in the inserted
        // argument.
        from = at + 2;
    }
    text.append(format, from, std::string::npos);
    return text;
}
