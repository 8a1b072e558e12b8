/*
 * Hands delayed work to Qt's single-shot timers through one shared scheduler, created on first
 * use, that keeps no state between calls.
 */
#include "PelloraHelper/Panels/PanelScheduler.h"

#include <QObject>
#include <QTimer>

namespace {

class QtTimerScheduler final : public PanelScheduler {
public:
    void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> work) override
    {
        QTimer::singleShot(delay, context, std::move(work));
    }
};

} // namespace

PanelScheduler& PanelScheduler::real()
{
    static QtTimerScheduler scheduler;
    return scheduler;
}
