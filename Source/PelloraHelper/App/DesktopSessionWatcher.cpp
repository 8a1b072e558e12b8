#include "PelloraHelper/App/DesktopSessionWatcher.h"

#include <QCoreApplication>
#include <QEvent>

#include <atomic>
#include <cstdlib>

namespace {

// The watcher the exit handler reports to; none once it is gone (a normal end of main).
std::atomic<DesktopSessionWatcher*> current {nullptr};

} // namespace

DesktopSessionWatcher::DesktopSessionWatcher(std::function<void(const char*)> ended) : ended_(std::move(ended))
{
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->installEventFilter(this);
        QObject::connect(application, &QCoreApplication::aboutToQuit, this,
                         [this] { ended_("the application is quitting"); });
    }
    static const bool registered = std::atexit(&DesktopSessionWatcher::DisplayLost) == 0;
    (void)registered;
    current.store(this);
}

DesktopSessionWatcher::~DesktopSessionWatcher()
{
    DesktopSessionWatcher* self = this;
    current.compare_exchange_strong(self, nullptr);
}

bool DesktopSessionWatcher::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
        ended_("the session manager quits the application");
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void DesktopSessionWatcher::DisplayLost()
{
    // exit() while the watcher lives: the display connection broke under the event loop.
    if (DesktopSessionWatcher* watcher = current.exchange(nullptr)) {
        watcher->ended_("the display connection ended");
    }
}
