// The application's answer to the daemon's test push: sample installation, removal and
// connection notices five seconds apart, then an alert. The pauses are timers, so the
// pop-ups of each notice appear in between and the application stays responsive.
#pragma once

#include "PelloraHelper/Panels/PanelScheduler.h"

#include <cstdint>
#include <functional>

class PelloraDaemonProxy;
class QObject;

// How each notice is posted.
struct TestMessageActions {
    std::function<void(std::int32_t status)> installed;
    std::function<void()> uninstalled;
    std::function<void()> connectionIssue;
};

// The notices exactly as the proxy posts them for the daemon's own pushes.
TestMessageActions TestMessageActionsOf(PelloraDaemonProxy& proxy);

// Starts the sequence on the main thread and returns; `context` going away ends it.
void testMessages(const TestMessageActions& actions, PanelScheduler& scheduler = PanelScheduler::real(),
                  QObject* context = nullptr);

// Installs the client library's test-messages hook: from whatever thread the push comes,
// the sequence plays on the main thread. The scheduler must outlive the hook.
void InstallTestMessages(TestMessageActions actions, PanelScheduler& scheduler = PanelScheduler::real());
