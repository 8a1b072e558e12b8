#include "pagecounter/InkCoverage.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace pagecounter {

namespace {

// A page line is short; anything longer is not the device's report.
constexpr std::size_t kMaxLine = 256;

// One coverage figure, a plain non-negative decimal as the device prints it.
bool ParseCoverage(const std::string& word, double& value)
{
    if (word.empty() || word.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    char* end = nullptr;
    value = std::strtod(word.c_str(), &end);
    return end == word.c_str() + word.size();
}

} // namespace

bool InkCoverageReader::takeLine(std::string_view line)
{
    std::string words[6];
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos)
            break;
        const auto stop = std::min(line.find(' ', start), line.size());
        if (count == 6)
            return false;
        words[count++] = std::string(line.substr(start, stop - start));
        at = stop;
    }
    if (count != 6 || words[4] != "CMYK" || words[5] != "OK")
        return false;
    double cmyk[4];
    for (int i = 0; i < 4; ++i)
        if (!ParseCoverage(words[i], cmyk[i]))
            return false;
    // Any cyan, magenta or yellow makes a colour page; black alone (or nothing) is grey.
    if (cmyk[0] > 0.0 || cmyk[1] > 0.0 || cmyk[2] > 0.0)
        ++counts_.colour;
    else
        ++counts_.grey;
    return true;
}

bool InkCoverageReader::feed(std::string_view bytes)
{
    while (!bad_ && !bytes.empty()) {
        const auto newline = bytes.find('\n');
        const auto piece = bytes.substr(0, newline);
        if (partial_.size() + piece.size() > kMaxLine) {
            bad_ = true;
            break;
        }
        partial_.append(piece);
        if (newline == std::string_view::npos)
            break;
        bad_ = !takeLine(partial_);
        partial_.clear();
        bytes.remove_prefix(newline + 1);
    }
    return !bad_;
}

bool InkCoverageReader::finish()
{
    return !bad_ && partial_.empty();
}

} // namespace pagecounter
