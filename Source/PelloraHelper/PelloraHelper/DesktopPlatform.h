// Which Qt platform the tray application runs on. On a Wayland session it runs through
// XWayland on purpose: the panel, the log-in panel and the pop-up are placed next to
// the status item, and Wayland lets no client place its windows.
#pragma once

#include <functional>
#include <string>

namespace app {

// The platform to force before the QApplication exists ("xcb"), or empty to leave Qt's
// choice. `environment` reads a variable (none: nullptr). The user's own
// QT_QPA_PLATFORM always wins; without an X server (no DISPLAY) Qt chooses.
std::string QtPlatformForSession(const std::function<const char*(const char*)>& environment);

// Applies QtPlatformForSession to this process's environment.
void ChooseQtPlatform();

} // namespace app
