// Whole-file reads and writes for checking what a program stored, and the form of
// the backend's spool file names.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace testutil {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// "Pellora-" and an upper-case UUID (8-4-4-4-12 hexadecimal digits).
inline bool IsSpoolName(const std::string& name)
{
    const std::string prefix = "Pellora-";
    if (name.size() != prefix.size() + 36 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[prefix.size() + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

} // namespace testutil
