// The change journal of a preference domain: an append-only file beside the domain's
// property list ("<file>.journal") that takes each write as one record, so that a
// write costs the size of its changes, not the size of the whole domain. The property
// list plus its journal, applied in order, is the domain; from time to time the domain
// is written whole again (atomically) and the journal emptied.
//
// A record is a little-endian 32-bit payload length, a 32-bit FNV-1a checksum of the
// payload, then the payload: a binary property list, an array of [key, value] (set)
// and [key] (remove) pairs. A record is applied whole or not at all. A record that
// fails its check is a write cut short by a crash when nothing whole follows it (a
// torn tail); with whole records after it the journal is damaged, and those records
// still count. Setting a key is absolute, so applying a journal again to a list that
// already holds it changes nothing.
#pragma once

#include "Common/PropertyList.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

// The journal beside a domain file.
std::filesystem::path PreferenceJournalPath(const std::filesystem::path& domainFile);

// One record for these changes (null value: remove the key).
std::string EncodePreferenceJournalRecord(const std::map<std::string, PlistPtr>& changes);

struct PreferenceJournalScan {
    // Bytes of the whole records before the first one that fails its check.
    std::size_t trusted = 0;
    // A record failed its check with whole records after it: not a torn tail.
    bool damaged = false;
};

// Applies every whole record of `journal` in order to `values`.
PreferenceJournalScan ApplyPreferenceJournal(std::string_view journal, std::map<std::string, PlistPtr>& values);
