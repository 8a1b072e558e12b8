// The host's print settings: option names to text values, kept in the order first set.
// Values end up as CUPS job options, so only option names and printable values are taken.
#pragma once

#include "driver-addons/pdehost/sdk/PdeApi.h"

#include <string>
#include <utility>
#include <vector>

namespace pdehost {

// A CUPS option name: letters, digits, '-', '_', '.', starting with a letter or digit.
bool IsOptionName(const std::string& key);
// No control bytes: a line end in a job option could become a control line of the
// scheduler through a filter's log.
bool IsOptionValue(const std::string& value);

class PrintSettingsStore final : public pde::PrintSettings {
public:
    PrintSettingsStore() = default;
    // Entries that are not valid options are left out.
    explicit PrintSettingsStore(const std::vector<std::pair<std::string, std::string>>& entries);

    std::optional<std::string> value(const std::string& key) const override;
    bool setValue(const std::string& key, const std::string& value, bool locked) override;
    std::vector<std::pair<std::string, std::string>> entries() const override { return entries_; }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

} // namespace pdehost
