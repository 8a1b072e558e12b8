/*
 * Plays a fixed list of sample notices through callbacks, with scheduler timers for the pauses so
 * that nothing blocks. The installed hook queues testMessages onto the application's event loop,
 * testMessages packs its arguments into a shared Sequence, and RunStep walks the steps and
 * reschedules itself at each pause. The pending timer callback keeps the Sequence alive, while the
 * scheduler and the proxy are held only by pointer or reference and have to outlive the run.
 */
#include "PelloraHelper/Panels/TestMessages.h"

#include "Common/Client/ClientHooks.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "PelloraHelper/Panels/AlertSheet.h"
#include "PelloraHelper/PelloraHelper/MessageBoxRules.h"
#include "PelloraHelper/PelloraHelper/PanelText.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <memory>

namespace {

struct Sequence {
    TestMessageActions actions;
    PanelScheduler* scheduler;
    QObject* context;
};

void RunStep(const std::shared_ptr<const Sequence>& sequence, std::size_t index)
{
    const auto& steps = TestMessageSteps();
    // Steps without a pause run together; a pause hands over to the timer.
    for (; index < steps.size(); ++index) {
        const TestMessageStep& step = steps[index];
        switch (step.kind) {
        case TestMessageStep::Kind::Installed:
            if (sequence->actions.installed)
                sequence->actions.installed(step.status);
            break;
        case TestMessageStep::Kind::Uninstalled:
            if (sequence->actions.uninstalled)
                sequence->actions.uninstalled();
            break;
        case TestMessageStep::Kind::ConnectionIssue:
            if (sequence->actions.connectionIssue)
                sequence->actions.connectionIssue();
            break;
        case TestMessageStep::Kind::Alert:
            KVQBeginAlertSheet(LocalizedText(kTestAlertTitle), LocalizedText("Ok"), LocalizedText("Cancel"),
                               std::nullopt, nullptr, nullptr, "%@", {kTestAlertText});
            break;
        }
        // A pause after the last step is ignored, so no timer is started with nothing left to
        // play.
        if (step.pauseAfter.count() > 0 && index + 1 < steps.size()) {
            // The callback resumes at index + 1, because the step at index has already been
            // played.
            sequence->scheduler->after(step.pauseAfter, sequence->context,
                                       [sequence, next = index + 1] { RunStep(sequence, next); });
            return;
        }
    }
}

} // namespace

TestMessageActions TestMessageActionsOf(PelloraDaemonProxy& proxy)
{
    return {
        [&proxy](std::int32_t status) {
            proxy.sendPrinterInstallNotification(kTestPrinterId, kTestPrinterName, kTestPpdPath, kTestDriverId, status);
        },
        [&proxy] { proxy.sendPrinterUninstallNotification(kTestQueueName); },
        [&proxy] { proxy.sendDeamonConnectionIssueNotification(); },
    };
}

void testMessages(const TestMessageActions& actions, PanelScheduler& scheduler, QObject* context)
{
    // The application object stands in as the timers' context when the caller names none.
    if (context == nullptr)
        context = QCoreApplication::instance();
    RunStep(std::make_shared<const Sequence>(Sequence {actions, &scheduler, context}), 0);
}

void InstallTestMessages(TestMessageActions actions, PanelScheduler& scheduler)
{
    SetTestMessagesHook([actions = std::move(actions), &scheduler] {
        // A push that comes while no application object exists is dropped.
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr)
            return;
        // The queued call runs in the application object's thread, even if the push comes from
        // there. It takes its own copy of the actions, so the hook can serve further pushes.
        QMetaObject::invokeMethod(app, [actions, &scheduler] { testMessages(actions, scheduler); },
                                  Qt::QueuedConnection);
    });
}
