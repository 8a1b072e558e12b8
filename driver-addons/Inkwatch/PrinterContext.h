// What the filter knows of the queue's printer for one run: its PPD (defaults and job
// options marked), device URI, colour or not, the query time-out, the marker table and
// the printer-state word of the last report.
#pragma once

#include <cups/ppd.h>

#include <array>
#include <memory>
#include <string>

namespace inkwatch {

struct PpdCloser {
    void operator()(ppd_file_t* ppd) const;
};
using PpdFile = std::unique_ptr<ppd_file_t, PpdCloser>;

struct Marker {
    std::string color; // value of cupsMarkerName <i>
    std::string name;  // its specifier, the digit i
    std::string type;  // value of OMMarkerTypes
    int level = 0;     // percentage reported
};

// Time-out of supply and state queries when the PPD gives no usable one.
inline constexpr double kDefaultTimeout = 15.0;

struct PrinterContext {
    PpdFile ppd;
    std::string deviceUri;
    bool isColor = false;
    std::array<Marker, 4> markers;
    int previousState = -1;
    double timeout = kDefaultTimeout;

    // 4 on a colour printer, 1 on a monochrome one.
    int markerCount() const { return isColor ? 4 : 1; }
};

// Opens the PPD at `path`; on failure returns null and sets `whyNot` to the system's
// error text (the PPD reader's when the file opened but is no PPD).
PpdFile OpenPpd(const char* path, std::string& whyNot);

// The value of the first attribute `name` (with `selector`, or any selector when null); null
// when it is missing or has no value.
const char* AttributeValue(ppd_file_t* ppd, const char* name, const char* selector = nullptr);

// ColorDevice equal to "True" in any letter case.
bool IsColorDevice(ppd_file_t* ppd);

// DefaultOMClientTimeout when it lies strictly between the smallest normal and the
// largest finite double, else kDefaultTimeout.
double ClientTimeout(ppd_file_t* ppd);

// Marks the PPD's defaults, then the job's options given as the filter's options text.
void MarkOptions(ppd_file_t* ppd, const char* optionsText);

} // namespace inkwatch
