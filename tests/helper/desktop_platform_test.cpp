/*
 * Table test of app::QtPlatformForSession: each row is a made-up environment, handed over through
 * a lookup function, so the rows do not change the process environment. The result is "xcb" for a
 * Wayland session that also has DISPLAY, and an empty string where the choice is left to Qt or the
 * user.
 */
#include "PelloraHelper/PelloraHelper/DesktopPlatform.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(DesktopPlatform, WaylandSessionsRunThroughXWaylandUnlessTheUserChoseOrNoXServerIsThere)
{
    struct Case {
        std::map<std::string, std::string> environment;
        std::string platform;
        const char* what;
    };
    const Case cases[] = {
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, "xcb", "Wayland with XWayland"},
        {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, "xcb", "told by the session type"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland"}}, "", "the user's choice"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, "", "no XWayland: Qt chooses"},
        {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, "", "an X11 session"},
        {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, "", "an empty variable is none"},
    };
    for (const Case& c : cases) {
        // A name missing from the map gives nullptr, as getenv does for an unset variable, while
        // the last row's "" arrives as a pointer to an empty string; both must count as not set.
        const std::string platform = app::QtPlatformForSession([&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(platform, c.platform) << c.what;
    }
}

} // namespace
