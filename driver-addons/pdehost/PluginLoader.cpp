/*
 * Collects the .plugin directories of a folder, opens the library in each and asks it for its
 * plug-in object. An unreadable folder ends the search, while a bundle that fails costs only
 * itself.
 */
#include "driver-addons/pdehost/PluginLoader.h"

#include <algorithm>
#include <dlfcn.h>
#include <syslog.h>

namespace pdehost {

// Runs when a LibraryHandle lets go, so each skip after a successful dlopen also closes that
// library. unique_ptr does not call it for a null handle.
void LibraryClose::operator()(void* handle) const
{
    dlclose(handle);
}

std::vector<LoadedPlugin> LoadPlugins(const std::filesystem::path& folder, uint32_t abiVersion,
                                      std::string* folderError)
{
    std::vector<std::filesystem::path> bundles;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        syslog(LOG_WARNING, "cannot read the plug-in folder %s: %s", folder.c_str(), error.message().c_str());
        if (folderError)
            *folderError = "The plug-in folder " + folder.string() + " cannot be read: " + error.message();
        return {};
    }
    for (const auto& entry : entries)
        if (entry.path().extension() == ".plugin" && entry.is_directory(error))
            bundles.push_back(entry.path());
    // A directory is read in no particular order; sorting keeps the plug-ins in the same order
    // from run to run.
    std::sort(bundles.begin(), bundles.end());

    std::vector<LoadedPlugin> plugins;
    for (const auto& bundle : bundles) {
        const std::string name = bundle.stem().string();
        // The library must carry the bundle's name: Foo.plugin has to hold Foo.so.
        const std::filesystem::path library = bundle / (name + ".so");
        // RTLD_NOW makes a missing symbol fail here instead of at a later call.
        LoadedPlugin loaded{name, LibraryHandle(dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL)), nullptr};
        if (!loaded.library) {
            // dlerror clears the message it returns, so it is called once and kept.
            const char* why = dlerror();
            syslog(LOG_WARNING, "skipping plug-in %s: %s", library.c_str(), why ? why : "cannot load");
            continue;
        }
        auto create = reinterpret_cast<PdeCreatePluginFunction>(dlsym(loaded.library.get(), "PdeCreatePlugin"));
        if (!create) {
            syslog(LOG_WARNING, "skipping plug-in %s: no PdeCreatePlugin", library.c_str());
            continue;
        }
        loaded.plugin.reset(create(abiVersion));
        if (!loaded.plugin) {
            syslog(LOG_WARNING, "skipping plug-in %s: no plug-in for interface version %u or no bundle", library.c_str(),
                   abiVersion);
            continue;
        }
        plugins.push_back(std::move(loaded));
    }
    return plugins;
}

} // namespace pdehost
