// The print-dialog plug-in interface between pellora-print and the plug-ins it loads.
// Header only: a plug-in is a shared library <Name>.plugin/<Name>.so that exports one C
// entry, PdeCreatePlugin; everything else crosses as these abstract classes. Host and
// plug-ins are built against the same Qt 6 and C++ library.
#pragma once

#include <cups/ppd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace pde {

// Raised whenever a class below changes its layout or meaning.
inline constexpr uint32_t kAbiVersion = 1;

// The type of panel the print dialog asks for; other types (page set-up) get none.
inline constexpr const char* kPrintDialogType = "BDB091F4-E57F-11D3-B5CC-0050E4603277";

// The summary key whose value gives the order of the titles.
inline constexpr const char* kSummaryDisplayOrderKey = "Summary Display Order";

// The job's print settings: text values under option names.
class PrintSettings {
public:
    virtual ~PrintSettings() = default;
    // None when the key has no value.
    virtual std::optional<std::string> value(const std::string& key) const = 0;
    // False when the value was not stored (a key that is no option name, a value with
    // control bytes, a locked entry).
    virtual bool setValue(const std::string& key, const std::string& value, bool locked) = 0;
    // Every entry in the order first set.
    virtual std::vector<std::pair<std::string, std::string>> entries() const = 0;
};

// What the host tells a panel about the job being set up.
class HostInfo {
public:
    virtual ~HostInfo() = default;
    // The current print settings; the host may replace them (a preset was chosen), so
    // ask anew at each use.
    virtual PrintSettings* printSettings() = 0;
    // The queue's parsed printer description, none for a raw queue. Kept by the host
    // while a panel lives.
    virtual ppd_file_t* ppdFile() = 0;
};

// A panel's summary: titles to value texts, and optionally the order of the titles.
struct Summary {
    std::map<std::string, std::string> entries;
    std::optional<std::vector<std::string>> displayOrder;
};

class Panel {
public:
    virtual ~Panel() = default;
    virtual std::string panelName() = 0;
    virtual std::string panelKind() = 0;
    // Built on first use; owned by the panel (the host may put it into a tab, and takes
    // it out again before it destroys the panel).
    virtual QWidget* panelView() = 0;
    virtual Summary summaryInfo() = 0;
    virtual void willShow() = 0;
    virtual bool shouldHide() = 0;
    virtual bool shouldShowHelp() = 0;
    // The printer-description options the panel shows; the host leaves them out of its
    // own option list. The same list on every call.
    virtual const std::vector<std::string>& supportedPPDOptionKeys() = 0;
    virtual bool shouldPrint() = 0;
    // `error` is left as it is unless the call fails.
    virtual bool saveValuesAndReturnError(std::string* error) = 0;
    virtual bool restoreValuesAndReturnError(std::string* error) = 0;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    // The panels for a dialog of `type`; none (empty) when the plug-in offers none.
    virtual std::vector<std::unique_ptr<Panel>> panelsForType(const std::string& type, HostInfo* host) = 0;
};

} // namespace pde

extern "C" {
// The plug-in's one export: a new plug-in object for a host built with `abiVersion`,
// or null when the versions differ or the bundle cannot be used. The host owns it.
using PdeCreatePluginFunction = pde::Plugin* (*)(uint32_t abiVersion);
}
