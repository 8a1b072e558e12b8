/*
 * Cuts text into a list of pieces at a separator, with one template doing the work for narrow and
 * wide text.
 */
#include "Common/StringUtil.h"

namespace {

template <typename String>
std::list<String> SplitAt(const String& text, typename String::value_type separator)
{
    std::list<String> pieces;
    typename String::size_type start = 0;
    for (;;) {
        // In "a,,b" the separators at 1 and 2 end "a" and an empty piece; the rest from 3 is "b".
        const auto end = text.find(separator, start);
        if (end == String::npos)
            break;
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Like reading lines: a trailing separator ends the last piece and opens none.
    if (start < text.size())
        pieces.push_back(text.substr(start));
    return pieces;
}

} // namespace

std::list<std::string> splitString(const std::string& text, char separator)
{
    return SplitAt(text, separator);
}

std::list<std::wstring> splitString(const std::wstring& text, wchar_t separator)
{
    return SplitAt(text, separator);
}
