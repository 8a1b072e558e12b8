// Loads the print-dialog plug-ins: each <Name>.plugin/<Name>.so of a folder, opened with
// RTLD_NOW | RTLD_LOCAL and asked for its plug-in object through PdeCreatePlugin. A
// bundle that fails is skipped and logged.
#pragma once

#include "driver-addons/pdehost/sdk/PdeApi.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pdehost {

inline constexpr const char* kInstalledPluginFolder = "/usr/lib/pellora/pde";

struct LibraryClose {
    void operator()(void* handle) const;
};
using LibraryHandle = std::unique_ptr<void, LibraryClose>;

struct LoadedPlugin {
    std::string name;
    LibraryHandle library;
    // Goes before its library.
    std::unique_ptr<pde::Plugin> plugin;
};

// The plug-ins of `folder` in name order. `abiVersion` is what the host says it speaks.
// A folder that cannot be read gives none, and says why in `folderError` when given.
std::vector<LoadedPlugin> LoadPlugins(const std::filesystem::path& folder, uint32_t abiVersion = pde::kAbiVersion,
                                      std::string* folderError = nullptr);

} // namespace pdehost
