// System-wide notifications between processes: root posts a name, every process that
// observes that name is called back on its run loop. A post rewrites the file
// /run/pellora/notify/<name> atomically; observers watch the folder with inotify.
#pragma once

#include "Platform/RunLoop.h"

#include <functional>
#include <memory>
#include <string_view>

namespace platform {

class SystemNotify {
public:
    // Root-owned, mode 0755: only root can post, everybody can observe.
    static constexpr const char* kParentFolder = "/run/pellora";
    static constexpr const char* kFolder = "/run/pellora/notify";

    // A name is one path component: 1 to 200 bytes, no "/", no control bytes, and no
    // leading "." (that is how a post's temporary files begin).
    static bool IsValidName(std::string_view name);

    // Posts `name`, creating the folder when it is missing. Returns 0, or an errno value:
    // EINVAL for a bad name, EPERM when not run as root or when the folder (or its parent)
    // is not root's alone, else the file system's error.
    static int post(std::string_view name);

    // Stops observing when destroyed; destroy it on the loop's thread.
    class Observation {
    public:
        virtual ~Observation() = default;
    };

    // Calls onPost on the loop's thread once for each post of `name` (once more when the
    // kernel's event queue overflowed, as a post may have been lost then). Works before
    // the folder exists: it is picked up when root creates it. Loop thread only. Returns
    // null and sets *error (when given) to EINVAL for a bad name, EPERM for a folder that
    // is not root's alone, or the inotify error.
    static std::unique_ptr<Observation> observe(std::string_view name, RunLoop& loop,
                                                std::function<void()> onPost,
                                                int* error = nullptr);
};

} // namespace platform
