// Whole-file writes that a crash or a concurrent reader never sees half done.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

// Writes `bytes` to a new file beside `file` with `mode`, syncs it and renames it over
// `file` (a symbolic link there is replaced, never followed). False, with errno set and
// `file` unchanged, on any failure.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode);
