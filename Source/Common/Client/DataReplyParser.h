// Turns the text of a daemon data reply (an XML property list) into values.
#pragma once

#include "Common/PlistValue.h"
#include "Common/PropertyList.h"

#include <optional>
#include <string_view>

// Parses the document up to its first NUL (the rest of a data reply's text field carries
// no meaning). Null when it is not a property list.
PlistPtr ParseDataReply(std::string_view data);

// The node as a PlistValue: strings, integers, booleans, arrays and dictionaries; reals
// become integers (cut, held at the ends of the range, NaN 0), dates and data are left
// out. None for null or such a root.
std::optional<PlistValue> PlistNodeValue(plist_t node);

// ParseDataReply, then PlistNodeValue.
std::optional<PlistValue> DataReplyValue(std::string_view data);
