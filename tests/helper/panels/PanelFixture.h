// What the panel tests share: the connection manager against the recording fake daemon
// (on a run loop of its own thread), a virtual timeline for the panels' delays, waiting
// on the main thread's events, finding windows, and screenshots.
#pragma once

#include "tests/helper/ManagerFixture.h"
#include "tests/helper/app/QtTestMain.h"

#include "PelloraHelper/Panels/PanelScheduler.h"
#include "tests/support/fakedaemon/FakeDaemon.h"

#include <QApplication>
#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace paneltest {

// Runs the main thread's events until `done` holds; false after a generous deadline
// (a hang is the ctest time-out's business, not a timing claim).
inline bool WaitFor(const std::function<bool()>& done)
{
    return helpertest::PumpUntil(done);
}

// The visible top-level windows of type T.
template <class T>
std::vector<T*> Visible()
{
    std::vector<T*> found;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* typed = dynamic_cast<T*>(widget); typed != nullptr && typed->isVisible())
            found.push_back(typed);
    }
    return found;
}

// Saves what `widget` shows as screenshots/helper/<name>.png in the build folder.
inline void Screenshot(QWidget* widget, const std::string& name)
{
    QCoreApplication::processEvents();
    const std::string path = helpertest::SaveScreenshot(widget, name);
    EXPECT_TRUE(QImage(QString::fromStdString(path)).width() > 0) << path;
}

// The panels' delays on a timeline that moves only when a test advances it.
class VirtualScheduler final : public PanelScheduler {
public:
    void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> work) override
    {
        entries_.push_back({now_ + delay, next_++, QPointer<QObject>(context), context != nullptr, std::move(work)});
    }

    // Runs, in order of their moments, the work that comes due up to now + by.
    void advance(std::chrono::milliseconds by)
    {
        const std::chrono::milliseconds target = now_ + by;
        for (;;) {
            auto due = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (due == entries_.end() || due->due > target)
                break;
            Entry entry = std::move(*due);
            entries_.erase(due);
            now_ = entry.due;
            if (!entry.hadContext || entry.context)
                entry.work();
        }
        now_ = target;
    }

    std::chrono::milliseconds now() const { return now_; }
    std::size_t pending() const { return entries_.size(); }

private:
    struct Entry {
        std::chrono::milliseconds due;
        std::uint64_t order;
        QPointer<QObject> context;
        bool hadContext;
        std::function<void()> work;
    };
    std::chrono::milliseconds now_ {0};
    std::uint64_t next_ = 0;
    std::vector<Entry> entries_;
};

// The manager connected to the fake daemon; notifications it posts reach the panels on
// the main thread, as the application re-posts them.
class PanelFixture : public managertest::ManagerFixture {
protected:
    void TearDown() override
    {
        // Windows go before the manager their buttons call.
        std::vector<QPointer<QWidget>> windows;
        for (QWidget* widget : QApplication::topLevelWidgets())
            windows.emplace_back(widget);
        for (const QPointer<QWidget>& window : windows)
            delete window.data();
        QCoreApplication::processEvents();
        managertest::ManagerFixture::TearDown();
    }

    void connect()
    {
        startManager();
        onLoop([this] { manager_->start(); });
        ASSERT_TRUE(manager_->isConnectedToServer());
        ASSERT_TRUE(daemon_.waitForListeners(1));
    }

    // Calls `handler` on the main thread for every notification `name`.
    void onMain(const std::string& name, std::function<void(const Notification&)> handler)
    {
        center_.addObserver(name, [handler = std::move(handler)](const Notification& notification) {
            QMetaObject::invokeMethod(
                qApp, [handler, notification] { handler(notification); }, Qt::QueuedConnection);
        });
    }

    // The requests of `type` so far.
    std::vector<testsupport::RecordedPacket> sent(std::uint32_t type) const { return daemon_.packetsOfType(type); }

    template <class Record>
    bool push(const Record& record)
    {
        return daemon_.push(record) == 1;
    }

    testsupport::FakeDaemon daemon_;
};

} // namespace paneltest
