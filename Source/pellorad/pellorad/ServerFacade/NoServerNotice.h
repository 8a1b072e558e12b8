// The line that tells an administrator the workstation has no server to talk to.
#pragma once

#include "Platform/RunLoop.h"

// The text of that line (level 3).
inline constexpr const char* kNoServerNotice =
    "No server is configured in pelloracfg.plist: pellorad contacts no server, refuses the server's pushes and "
    "prints jobs offline.";

// Logs the line now and then once a minute, each time only while no server is
// configured. Loop thread.
void StartNoServerNotice(platform::RunLoop& loop);
