// PelloraHelper: the tray application, one per user session. It runs until the desktop
// session ends (SIGTERM, SIGHUP, the session manager's quit, a lost display; it logs out
// first); SIGINT only restarts its run loop.
#include "PelloraHelper/App/AppDelegate.h"
#include "PelloraHelper/App/QtAppPanels.h"
#include "PelloraHelper/App/QtRunLoop.h"
#include "PelloraHelper/App/SingleInstance.h"
#include "PelloraHelper/App/StatusbarImages.h"
#include "PelloraHelper/PelloraHelper/AppRules.h"
#include "PelloraHelper/PelloraHelper/DesktopPlatform.h"

#include "Common/Client/ClientHooks.h"
#include "PelloraHelper/Panels/TestMessages.h"

#include "Common/Client/NotificationCenter.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Platform/Clock.h"

#include <QApplication>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// Test hook: PELLORA_HELPER_TEST_CLOCK_SPEED runs every wait of the application's own
// clock (the connection retry, the repeat rule of notices, the pop-up's life, the
// network check) that many times as fast. Read once; without it the steady clock.
platform::Clock& ApplicationClock()
{
    static std::unique_ptr<platform::ScaledClock> scaled;
    const char* text = std::getenv("PELLORA_HELPER_TEST_CLOCK_SPEED");
    if (text == nullptr) {
        return platform::Clock::steady();
    }
    char* end = nullptr;
    const double speed = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(speed) || speed <= 0) {
        return platform::Clock::steady();
    }
    scaled = std::make_unique<platform::ScaledClock>(speed);
    return *scaled;
}

} // namespace

int main(int argc, char** argv)
{
    app::ChooseQtPlatform();
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("PelloraHelper"));
    // Docks and notification servers find the entry's name and icon by these; without an
    // icon theme that has the entry's icon, the drawn printer.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(app::kDesktopEntry));
    QApplication::setWindowIcon(
        QIcon::fromTheme(QString::fromLatin1(app::kApplicationIcon), BundleImage(QStringLiteral("StatusbarIcon"))));
    SingleInstance instance;
    if (!instance.claim()) {
        // Autostart and a manual start: the running copy shows its panel instead.
        return SingleInstance::activateRunningCopy() ? 0 : 1;
    }

    QtRunLoop loop(QtRunLoop::StopPolicy::Restart);
    QtAppPanels panels;
    // The daemon's test push plays the sample notices exactly as a proxy posts them; this
    // proxy never connects, it only posts.
    PelloraDaemonProxy noticeProxy(loop, NotificationCenter::defaultCenter());
    InstallTestMessages(TestMessageActionsOf(noticeProxy));
    AppDelegate delegate(loop, NotificationCenter::defaultCenter(), ApplicationClock(), panels, {});
    bool exiting = false;
    int status = 0;
    delegate.setExitHandler([&](int exitStatus) {
        exiting = true;
        status = exitStatus;
        loop.stop();
    });
    delegate.applicationDidFinishLaunching();
    instance.setActivationHandler([&] { delegate.secondStartDidActivate(); });
    while (!exiting) {
        loop.run();
    }
    SetTestMessagesHook({});
    return status;
}
