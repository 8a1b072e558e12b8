// The run loop of the tray application's main thread on Qt's event dispatcher: readers
// and writers are QSocketNotifiers, timers QTimers, posted work a queue of our own that
// an eventfd wakes. The daemon client library and the connection manager run on it
// beside the widgets.
#pragma once

#include "Platform/RunLoop.h"
#include "Platform/UniqueFd.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

class QObject;
class QSocketNotifier;
class QTimer;

class QtRunLoop final : public platform::RunLoop {
public:
    // What stop() does to the loop.
    enum class StopPolicy {
        Final,    // the contract of every run loop: stopped for good
        Restart,  // the application's: stop() ends the current run() only; run() again
    };
    explicit QtRunLoop(StopPolicy policy = StopPolicy::Final);
    ~QtRunLoop() override;
    QtRunLoop(const QtRunLoop&) = delete;
    QtRunLoop& operator=(const QtRunLoop&) = delete;

    void addReader(int fd, Callback onReadable) override;
    void removeReader(int fd) override;
    void addWriter(int fd, Callback onWritable, WriteWatch watch) override;
    void removeWriter(int fd) override;
    void post(Callback fn) override;
    bool invokeAndWait(const Callback& fn) override;
    TimerId addTimer(std::chrono::milliseconds delay, std::chrono::milliseconds interval, Callback onFire) override;
    void cancelTimer(TimerId id) override;
    void run() override;
    void stop() override;
    std::size_t runReady() override;
    bool runOneFor(std::chrono::milliseconds limit) override;
    bool stopped() const override;
    bool isLoopThread() const override;

private:
    struct Watch;
    struct Timer;
    struct Wait;

    void becomeLoopThread();
    void wake();
    void drainPosted();
    void ran() { ++handlers_; }
    void setWatch(std::map<int, std::unique_ptr<Watch>>& watches, int fd, bool write, Callback callback,
                  bool oneShot);
    void dropWatch(std::map<int, std::unique_ptr<Watch>>& watches, int fd);
    void fireTimer(TimerId id);

    const StopPolicy policy_;
    std::atomic<bool> stopped_ {false};
    std::atomic<bool> quitRun_ {false};
    std::atomic<std::thread::id> loopThread_;
    std::size_t handlers_ = 0;

    platform::UniqueFd wakeFd_;
    std::unique_ptr<QObject> context_;        // lives on the loop's thread
    std::unique_ptr<QSocketNotifier> wakeNotifier_;

    std::mutex mutex_;  // posted_, waits_, running_
    std::deque<Callback> posted_;
    std::set<std::shared_ptr<Wait>> waits_;
    bool running_ = false;

    std::map<int, std::unique_ptr<Watch>> readers_;
    std::map<int, std::unique_ptr<Watch>> writers_;
    std::map<TimerId, std::unique_ptr<Timer>> timers_;
    TimerId nextTimer_ = 1;
};
