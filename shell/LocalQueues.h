// The local print queues as the shell sees them, through libcups: queues and their
// printer descriptions, page formats and presets, the default queue, printer
// attributes and the printer descriptions on this computer.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct LocalQueue {
    std::string name;
    std::string deviceUri; // "" when the scheduler does not tell
    bool isDefault = false;
    bool isRemote = false; // CUPS_PRINTER_REMOTE
};

// The print system's queues in its order (lpoptions instances left out); none when the
// scheduler cannot be asked.
std::optional<std::vector<LocalQueue>> ListLocalQueues();

// The queue at `index` (decimal text), or none when the text is no index of the list.
std::optional<LocalQueue> QueueAtIndex(const std::vector<LocalQueue>& queues, const char* indexText);

// The printer description of a queue: the scheduler's own file when it is readable,
// else a copy fetched from the scheduler that goes with this object.
class QueuePpd {
public:
    // None for a raw queue or one whose description cannot be had.
    static std::optional<QueuePpd> Open(const std::string& queue);
    QueuePpd(QueuePpd&& other) noexcept;
    QueuePpd& operator=(QueuePpd&&) = delete;
    QueuePpd(const QueuePpd&) = delete;
    ~QueuePpd();
    const std::string& path() const { return path_; }

private:
    QueuePpd(std::string path, bool temporary) : path_(std::move(path)), temporary_(temporary) {}
    std::string path_;
    bool temporary_ = false;
};

// The parts of a device URI: its scheme, and its path percent-decoded.
std::string DeviceUriScheme(const std::string& uri);
std::string DeviceUriPath(const std::string& uri);

// The values of the named main keywords of a printer description, in file order;
// none when the file is no printer description.
struct PpdKeywordValue {
    std::string keyword;
    std::string value;
};
std::optional<std::vector<PpdKeywordValue>> PpdKeywordValues(const std::string& ppdPath,
                                                             const std::vector<std::string>& keywords);

// The driver's short version: the description's first "FileVersion"; "" when none.
std::string PpdShortVersion(const std::string& ppdPath);

// A page size of a printer description in points.
struct PageFormat {
    double width = 0;
    double height = 0;
    double marginTop = 0;
    double marginLeft = 0;
    double marginBottom = 0;
    double marginRight = 0;
};
std::vector<PageFormat> PpdPageFormats(const std::string& ppdPath);

// The print settings of one lpoptions instance of a queue.
struct Preset {
    int collate = 1;
    int copies = 1;
    int duplex = 1; // 1 one-sided, 2 long edge, 3 short edge
    int firstPage = 1;
    int lastPage = -1;
};
std::vector<Preset> QueuePresets(const std::string& queue);

// The values of one printer attribute as the scheduler reports it (texts and numbers
// as text); none when the printer cannot be asked.
std::optional<std::vector<std::string>> PrinterAttributeValues(const std::string& queue, const char* attribute);

// The options of the default destination as "lpoptions" prints them; none when there
// is no default.
std::optional<std::string> DefaultDestinationOptionsText();

// Makes the queue the default: root sets the scheduler's default (CUPS-Set-Default),
// any other user that user's own (lpoptions). False with the reason printed.
bool SetDefaultQueue(const std::string& queue);

// The printer descriptions of a domain: 2 system, 3 local, 6 the scheduler's list;
// none for the domains that do not exist here.
std::optional<std::vector<std::string>> PrinterDescriptionsInDomain(int domain);
