// One chosen queue (and preset) in the print dialog: the settings start as the options
// lp would send for the destination (its saved lpoptions included), the printer
// description is fetched from CUPS and kept while panels live, and a job goes out with
// every setting as a job option, the document named as the job.
#pragma once

#include "driver-addons/pdehost/PrintSettingsStore.h"

#include <cups/ppd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pdehost {

struct PpdClose {
    void operator()(ppd_file_t* ppd) const { ppdClose(ppd); }
};
using PpdHandle = std::unique_ptr<ppd_file_t, PpdClose>;

// The options lp would send for queue[/instance]; none when CUPS does not know it.
std::optional<std::vector<std::pair<std::string, std::string>>> DestinationOptions(const std::string& queue,
                                                                                   const std::string& instance);
// The instances (lpoptions presets) of a queue, in CUPS's order.
std::vector<std::string> QueueInstances(const std::string& queue);
// A name an lpoptions line can carry as an instance: printable, no blank, no "/".
bool IsPresetName(const std::string& name);
// Every queue name, in CUPS's order.
std::vector<std::string> QueueNames();

// Two or more printer-description options that cannot be used together as now set.
struct Conflict {
    std::string keyword;
    std::string choice;
    // "Option: Choice" in the printer description's own words.
    std::string label;
};

class QueueSession final : public pde::HostInfo {
public:
    // None when CUPS does not know the destination.
    static std::unique_ptr<QueueSession> open(const std::string& queue, const std::string& instance = {});
    ~QueueSession() override;

    pde::PrintSettings* printSettings() override { return settings_.get(); }
    ppd_file_t* ppdFile() override { return ppd_.get(); }

    const std::string& queue() const { return queue_; }
    const std::string& instance() const { return instance_; }
    // Replaces the settings by those of another preset (the empty instance: the queue's
    // own); defaults the panels wrote that the preset lacks are kept.
    bool choosePreset(const std::string& instance);
    // The panels were made: what they added to the settings of `before` are their
    // defaults, which a preset change keeps.
    void keepPanelDefaults(const std::vector<std::pair<std::string, std::string>>& before);
    // Saves the current settings as the instance queue/name of the user's lpoptions
    // (replacing one of that name) and makes it the chosen preset; false with `error`.
    bool savePreset(const std::string& name, std::string* error);
    // Removes the chosen preset from the user's lpoptions and goes back to the queue's
    // own settings; false with `error`.
    bool deletePreset(std::string* error);
    // Options given by the caller (-o) go over those of the destination, now and after
    // each preset change.
    void setCallerOptions(std::vector<std::pair<std::string, std::string>> options);

    // The printer-description options in conflict under the current settings; empty
    // for a raw queue.
    std::vector<Conflict> conflicts();
    // The options a job carries: every setting, except those of `panelKeys` that the
    // printer description does not define (all of them on a raw queue).
    std::vector<std::pair<std::string, std::string>> jobOptions(const std::vector<std::string>& panelKeys) const;
    // Sends the file with `options`; the job id, or 0 (with `error` set) on failure.
    int print(const std::string& file, const std::string& title,
              const std::vector<std::pair<std::string, std::string>>& options, std::string* error);

private:
    QueueSession() = default;
    void markSettings();

    std::string queue_;
    std::string instance_;
    std::vector<std::pair<std::string, std::string>> callerOptions_;
    std::vector<std::pair<std::string, std::string>> panelDefaults_;
    std::unique_ptr<PrintSettingsStore> settings_;
    std::string ppdPath_;
    PpdHandle ppd_;
};

} // namespace pdehost
