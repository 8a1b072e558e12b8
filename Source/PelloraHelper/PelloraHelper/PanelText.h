// User texts of the panels: the strings-table lookup and the one way a text from outside
// (the daemon, the server) enters a text of ours.
#pragma once

#include <string>

// The text in the user's language. Only English is shipped: the key itself, except where
// the English table words it as the desktop does ("Ok" reads "OK").
std::string LocalizedText(const char* text);

// `format` with its first "%@" replaced by `argument`, once: the argument is data and is
// never read as a format (a "%@" inside it stays as it is).
std::string WithArgument(const std::string& format, const std::string& argument);

// "%@ %@"-style: each "%@" of `format` replaced in order by the next argument, the
// arguments again never read as formats.
std::string WithArguments(const std::string& format, std::initializer_list<std::string> arguments);
