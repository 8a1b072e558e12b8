// PelloraHelper: the tray application. It runs until SIGTERM (after logging out);
// SIGINT only restarts its run loop.
#include "PelloraHelper/App/AppDelegate.h"
#include "PelloraHelper/App/QtAppPanels.h"
#include "PelloraHelper/App/QtRunLoop.h"

#include "Common/Client/ClientHooks.h"
#include "PelloraHelper/Panels/TestMessages.h"

#include "Common/Client/NotificationCenter.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Platform/Clock.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("PelloraHelper"));

    QtRunLoop loop(QtRunLoop::StopPolicy::Restart);
    QtAppPanels panels;
    // The daemon's test push plays the sample notices exactly as a proxy posts them; this
    // proxy never connects, it only posts.
    PelloraDaemonProxy noticeProxy(loop, NotificationCenter::defaultCenter());
    InstallTestMessages(TestMessageActionsOf(noticeProxy));
    AppDelegate delegate(loop, NotificationCenter::defaultCenter(), platform::Clock::steady(), panels, {});
    bool exiting = false;
    int status = 0;
    delegate.setExitHandler([&](int exitStatus) {
        exiting = true;
        status = exitStatus;
        loop.stop();
    });
    delegate.applicationDidFinishLaunching();
    while (!exiting) {
        loop.run();
    }
    SetTestMessagesHook({});
    return status;
}
