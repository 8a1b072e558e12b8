// Running Ghostscript's inkcov device over one document, bounded in time.
#pragma once

#include "pagecounter/InkCoverage.h"

#include <chrono>
#include <string>

namespace pagecounter {

struct GhostscriptRun {
    bool ok = false;     // Ghostscript read the whole document and exited 0
    std::string failure; // why not, for standard error
};

// Runs /usr/bin/gs over `document`, giving its coverage report to `reader`. Ghostscript
// is killed when `limit` passes and dies with this process. The document "-" is this
// process's standard input, which Ghostscript then reads as its own.
GhostscriptRun RunInkCoverage(const std::string& document, std::chrono::seconds limit,
                              InkCoverageReader& reader);

} // namespace pagecounter
