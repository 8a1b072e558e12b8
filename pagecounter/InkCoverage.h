// Reading the inkcov device's report: one line per page, " c  m  y  k CMYK OK".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pagecounter {

struct PageCounts {
    unsigned long colour = 0;
    unsigned long grey = 0;
};

// Takes the report as it arrives, in pieces of any size.
class InkCoverageReader {
public:
    // False once the report held anything but page lines; the rest is then ignored.
    bool feed(std::string_view bytes);
    // Ends the report: false when it was malformed or ends inside a line.
    bool finish();

    const PageCounts& counts() const { return counts_; }

private:
    bool takeLine(std::string_view line);

    std::string partial_;
    PageCounts counts_;
    bool bad_ = false;
};

} // namespace pagecounter
