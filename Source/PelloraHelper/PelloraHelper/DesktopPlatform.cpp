/*
 * Decides from the environment whether Qt should be forced onto "xcb" and exports that choice.
 * ChooseQtPlatform has to run before the QApplication is built, since Qt reads the variable then.
 */
#include "PelloraHelper/PelloraHelper/DesktopPlatform.h"

#include <cstdlib>
#include <cstring>

namespace app {

namespace {

// A variable that is set but empty counts as unset.
bool Set(const char* value)
{
    return value != nullptr && *value != '\0';
}

} // namespace

std::string QtPlatformForSession(const std::function<const char*(const char*)>& environment)
{
    if (Set(environment("QT_QPA_PLATFORM")) || !Set(environment("DISPLAY"))) {
        return {};
    }
    const char* sessionType = environment("XDG_SESSION_TYPE");
    // Either sign of Wayland is enough; Set also keeps a null pointer away from strcmp.
    const bool wayland = Set(environment("WAYLAND_DISPLAY")) || (Set(sessionType) && std::strcmp(sessionType, "wayland") == 0);
    return wayland ? "xcb" : std::string();
}

void ChooseQtPlatform()
{
    const std::string platform = QtPlatformForSession([](const char* name) { return std::getenv(name); });
    if (!platform.empty()) {
        ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    }
}

} // namespace app
