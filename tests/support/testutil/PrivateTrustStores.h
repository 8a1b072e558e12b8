// The system's trust store and the browsers' policy folders of this sandbox alone: the
// tests that make the web service's identity write into them, and must neither touch the
// machine's nor race each other.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>

namespace testutil {

// True when every folder got a fresh tmpfs and the store's configuration is empty (only the
// authority in it: making the store again then costs nothing). Call inside the sandbox.
inline bool MakeTrustStoresPrivate()
{
    for (const char* folder : {"/usr/local/share/ca-certificates", "/etc/ssl/certs", "/etc/ca-certificates/update.d",
                               "/etc/chromium", "/etc/firefox"}) {
        std::filesystem::create_directories(folder);
        if (mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0)
            return false;
    }
    std::ofstream("/var/tmp/ca-certificates.conf").flush();
    return mount("/var/tmp/ca-certificates.conf", "/etc/ca-certificates.conf", nullptr, MS_BIND, nullptr) == 0;
}

} // namespace testutil
