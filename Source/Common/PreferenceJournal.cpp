#include "Common/PreferenceJournal.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace {

// A record bigger than this is not one of ours (the whole file is at most 64 MiB).
constexpr std::uint32_t kMaxRecordPayload = 64u * 1024 * 1024;
constexpr std::size_t kRecordHead = 8;
// Every payload is a binary property list.
constexpr std::string_view kPayloadMagic = "bplist00";

std::uint32_t Checksum(std::string_view bytes)
{
    std::uint32_t hash = 2166136261u;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

void PutWord(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint32_t WordAt(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// Applies one decoded payload; false when it is not a list of changes.
bool ApplyPayload(std::string_view payload, std::map<std::string, PlistPtr>& values)
{
    plist_t decoded = nullptr;
    plist_from_bin(payload.data(), static_cast<uint32_t>(payload.size()), &decoded);
    const PlistPtr root(decoded);
    if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY)
        return false;
    const uint32_t count = plist_array_get_size(root.get());
    // Checked whole before anything is applied: a record counts whole or not at all.
    for (uint32_t i = 0; i < count; ++i) {
        const plist_t change = plist_array_get_item(root.get(), i);
        if (plist_get_node_type(change) != PLIST_ARRAY)
            return false;
        const uint32_t size = plist_array_get_size(change);
        if ((size != 1 && size != 2) || !CFStringToCString(plist_array_get_item(change, 0)))
            return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const plist_t change = plist_array_get_item(root.get(), i);
        std::string key = *CFStringToCString(plist_array_get_item(change, 0));
        if (plist_array_get_size(change) == 2)
            values[std::move(key)] = PlistPtr(plist_copy(plist_array_get_item(change, 1)));
        else
            values.erase(key);
    }
    return true;
}

} // namespace

std::filesystem::path PreferenceJournalPath(const std::filesystem::path& domainFile)
{
    return domainFile.string() + ".journal";
}

std::string EncodePreferenceJournalRecord(const std::map<std::string, PlistPtr>& changes)
{
    const PlistPtr root(plist_new_array());
    for (const auto& [key, value] : changes) {
        plist_t change = plist_new_array();
        plist_array_append_item(change, plist_new_string(key.c_str()));
        if (value)
            plist_array_append_item(change, plist_copy(value.get()));
        plist_array_append_item(root.get(), change);
    }
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bytes, &length);
    const std::unique_ptr<char, void (*)(char*)> guard(bytes, plist_to_bin_free);
    if (!bytes)
        return {};
    const std::string_view payload(bytes, length);
    std::string record;
    record.reserve(kRecordHead + payload.size());
    PutWord(record, static_cast<std::uint32_t>(payload.size()));
    PutWord(record, Checksum(payload));
    record.append(payload);
    return record;
}

PreferenceJournalScan ApplyPreferenceJournal(std::string_view journal, std::map<std::string, PlistPtr>& values)
{
    // A record at `at` that is whole: its payload is there, a binary list, with its
    // checksum. A damaged head or payload fails here.
    const auto wholeRecordAt = [&journal](std::size_t at) -> std::optional<std::string_view> {
        if (journal.size() - at < kRecordHead)
            return std::nullopt;
        const std::uint32_t length = WordAt(journal, at);
        if (length < kPayloadMagic.size() || length > kMaxRecordPayload || journal.size() - at - kRecordHead < length)
            return std::nullopt;
        const std::string_view payload = journal.substr(at + kRecordHead, length);
        if (payload.substr(0, kPayloadMagic.size()) != kPayloadMagic || Checksum(payload) != WordAt(journal, at + 4))
            return std::nullopt;
        return payload;
    };
    PreferenceJournalScan scan;
    std::size_t at = 0;
    bool failed = false;
    while (at < journal.size()) {
        const std::optional<std::string_view> payload = wholeRecordAt(at);
        if (payload && ApplyPayload(*payload, values)) {
            at += kRecordHead + payload->size();
            if (!failed)
                scan.trusted = at;
            continue;
        }
        // Whatever failed, the next whole record (if any) tells a damaged journal from a
        // torn tail; its own checksum vouches for it.
        failed = true;
        std::size_t next = at + 1;
        while (next < journal.size() && !wholeRecordAt(next))
            ++next;
        if (next >= journal.size())
            break;
        scan.damaged = true;
        at = next;
    }
    return scan;
}
