// Shortening of texts that go into fixed-width places.
#pragma once

#include <cstddef>
#include <string>

// `text` unchanged when it has at most `maxLength` characters; otherwise its first
// maxLength - suffix length characters followed by `suffix`. When the suffix alone
// is longer than `maxLength`, the first `maxLength` characters of `text`.
std::wstring cutText(const std::wstring& text, size_t maxLength, const std::wstring& suffix);
