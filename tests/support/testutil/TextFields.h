// The words of lines such as /proc's "Uid:\t0\t0\t0\t0" or "Max open files  64  64  files".
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace testutil {

// The blank-separated fields of `line`.
inline std::vector<std::string> Fields(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

// The fields of the first line of `text` that begins with `start`; none when no line does.
inline std::vector<std::string> FieldsOfLine(const std::string& text, const std::string& start)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(start, 0) == 0)
            return Fields(line);
    return {};
}

} // namespace testutil
