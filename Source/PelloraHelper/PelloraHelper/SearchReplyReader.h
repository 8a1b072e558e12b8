// The rows of a search reply read in one pass over its text, for search as you type: a
// full reply holds hundreds of queues, and building libplist's tree first costs more
// than the rest of a keystroke's work.
#pragma once

#include "PelloraHelper/PelloraHelper/QueueSearchRules.h"

#include <optional>
#include <string_view>
#include <vector>

namespace queuesearch {

// The rows of a reply in the daemon's own form (an array of dictionaries whose values
// are strings, in CDATA sections or with the five named entities, integers, true and
// false), as QueueEntriesFromSearchResult gives them for the parsed text. The text ends
// at its first NUL. None for anything else, which the caller hands to the full parser.
std::optional<std::vector<QueueEntry>> ReadSearchReply(std::string_view text);

} // namespace queuesearch
