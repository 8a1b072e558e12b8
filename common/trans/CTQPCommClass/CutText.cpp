/*
 * Shortens a text to a limit that includes the suffix: "abcdef", 4, ".." gives "ab..".
 */
#include "common/trans/CTQPCommClass/CutText.h"

std::wstring cutText(const std::wstring& text, size_t maxLength, const std::wstring& suffix)
{
    if (maxLength >= text.size())
        return text;
    if (suffix.size() > maxLength)
        return text.substr(0, maxLength);
    return text.substr(0, maxLength - suffix.size()) + suffix;
}
