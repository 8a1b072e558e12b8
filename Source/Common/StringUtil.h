// Small text helpers: splitting at a separator.
#pragma once

#include <list>
#include <string>

// The pieces of `text` between `separator`s, in order, empty pieces included; the
// text after the last separator is a piece only when it is not empty. So "a,,b"
// gives a, "" and b; "a,b," gives a and b; ";" gives one empty piece; "" gives none.
std::list<std::string> splitString(const std::string& text, char separator);
std::list<std::wstring> splitString(const std::wstring& text, wchar_t separator);
