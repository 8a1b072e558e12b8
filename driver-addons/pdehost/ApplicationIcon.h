// How the desktop knows pellora-print: the window class and desktop entry its windows
// carry, and the icon they show.
#pragma once

#include <QIcon>

namespace pdehost {

// The class in WM_CLASS; the desktop entry's StartupWMClass names it.
inline constexpr const char* kApplicationName = "pellora-print";
inline constexpr const char* kDesktopEntry = "vnd.pellora.pellora-print";

// The entry's icon ("printer") from the icon theme; a drawn printer where the theme
// lacks it.
QIcon ApplicationIcon();

} // namespace pdehost
