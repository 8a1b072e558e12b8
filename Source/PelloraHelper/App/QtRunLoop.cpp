/*
 * Runs descriptor watches, timers and posted work on Qt's event loop. Posting puts a function in a
 * locked queue and writes to an eventfd, whose notifier drains the queue on the loop's thread. The
 * callbacks started from watches, timers and the queue are counted in `handlers_`, by which the
 * single-step methods see whether anything ran. The queue, the waits and the running flag are
 * guarded by `mutex_`; the watch and timer maps have no lock and belong to the loop's thread.
 */
#include "PelloraHelper/App/QtRunLoop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

// A reader's or writer's notifier. A callback may remove or replace its own watch, so a
// watch that goes away is disabled at once and deleted later.
struct QtRunLoop::Watch {
    ~Watch()
    {
        // Null once the loop's destructor has taken the notifier out to delete it directly.
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    QSocketNotifier* notifier = nullptr;
    // Shared so that the function survives its own call: the caller holds a second reference while
    // the callback removes the watch.
    std::shared_ptr<Callback> callback;
    bool oneShot = false;
};

// Likewise a timer's callback may cancel its own timer.
struct QtRunLoop::Timer {
    ~Timer()
    {
        if (timer) {
            timer->stop();
            timer->deleteLater();
        }
    }
    QTimer* timer = nullptr;
    std::shared_ptr<Callback> callback;
    std::chrono::milliseconds interval {0};
};

// Shared by a thread blocked in invokeAndWait and the function it queued. Whichever of `done` and
// `cancelled` comes first, under the mutex, releases the waiting thread.
struct QtRunLoop::Wait {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool cancelled = false;
};

// The eventfd is non-blocking, so reading it when another wake-up was already consumed cannot hang
// the loop.
QtRunLoop::QtRunLoop(StopPolicy policy)
    : policy_(policy), loopThread_(std::this_thread::get_id()),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!wakeFd_) {
        throw std::runtime_error("eventfd failed");
    }
    becomeLoopThread();
}

QtRunLoop::~QtRunLoop()
{
    {
        std::lock_guard lock(mutex_);
        // Wakes threads still blocked in invokeAndWait, whose functions will not run now. The
        // order of locks is `mutex_` first, then a wait's own mutex; taking them the other way
        // round elsewhere could deadlock.
        for (const auto& wait : waits_) {
            std::lock_guard waitLock(wait->mutex);
            wait->cancelled = true;
            wait->changed.notify_all();
        }
    }
    // Not inside a callback now: the Qt objects go at once.
    for (auto& [id, timer] : timers_) {
        delete std::exchange(timer->timer, nullptr);
    }
    for (auto* watches : {&readers_, &writers_}) {
        for (auto& [fd, watch] : *watches) {
            delete std::exchange(watch->notifier, nullptr);
        }
    }
    timers_.clear();
    readers_.clear();
    writers_.clear();
    wakeNotifier_.reset();
    context_.reset();
}

void QtRunLoop::becomeLoopThread()
{
    loopThread_ = std::this_thread::get_id();
    if (context_ && context_->thread() == QThread::currentThread()) {
        return;
    }
    // Qt's objects belong to one thread: a loop run on another thread than the one that
    // made it makes its wake-up there (posted work waits in the queue meanwhile). A thread
    // Qt did not start gets its event dispatcher with its first event loop.
    if (!QThread::currentThread()->eventDispatcher()) {
        QEventLoop ensureDispatcher;
    }
    // The old thread's objects go when that thread next runs its events.
    if (wakeNotifier_) {
        wakeNotifier_.release()->deleteLater();
    }
    if (context_) {
        context_.release()->deleteLater();
    }
    context_ = std::make_unique<QObject>();
    wakeNotifier_ = std::make_unique<QSocketNotifier>(wakeFd_.get(), QSocketNotifier::Read);
    QObject::connect(wakeNotifier_.get(), &QSocketNotifier::activated, context_.get(), [this] {
        // After a move to another thread the old notifier can still fire until it is deleted; the
        // queue must then be left to the new thread.
        if (!isLoopThread()) {
            return;
        }
        // One read sets the counter back to zero, so three wake-ups before it give a count of 3
        // and a single drain.
        std::uint64_t count = 0;
        while (::read(wakeFd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
        drainPosted();
    });
    // Work may have been posted before this notifier existed; the extra wake-up makes the new
    // thread look at the queue.
    wake();
}

// Callable from any thread. A write that fails because the counter is full loses nothing, as the
// descriptor is then readable anyway.
void QtRunLoop::wake()
{
    const std::uint64_t one = 1;
    while (::write(wakeFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void QtRunLoop::drainPosted()
{
    // Only what was queued when the round began: work posted by this work runs in the
    // next round, after the descriptors and timers that are ready now.
    std::size_t count;
    {
        std::lock_guard lock(mutex_);
        count = posted_.size();
    }
    // With three functions queued and the second posting a fourth, this round runs three and the
    // wake-up at the end brings the fourth. A stop from one of them ends the round.
    for (std::size_t i = 0; i < count && !stopped_; ++i) {
        Callback fn;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty()) {
                break;
            }
            // Taken out under the lock but called without it, since the function may itself post
            // or stop, and both lock `mutex_`.
            fn = std::move(posted_.front());
            posted_.pop_front();
        }
        ran();
        fn();
    }
    std::lock_guard lock(mutex_);
    if (!posted_.empty() && !stopped_) {
        wake();
    }
}

void QtRunLoop::setWatch(std::map<int, std::unique_ptr<Watch>>& watches, int fd, bool write, Callback callback,
                         bool oneShot)
{
    auto watch = std::make_unique<Watch>();
    watch->notifier = new QSocketNotifier(fd, write ? QSocketNotifier::Write : QSocketNotifier::Read);
    watch->callback = std::make_shared<Callback>(std::move(callback));
    watch->oneShot = oneShot;
    Watch* raw = watch.get();
    QObject::connect(raw->notifier, &QSocketNotifier::activated, context_.get(), [this, &watches, fd, raw] {
        const auto found = watches.find(fd);
        // A late activation may find its watch removed or another one in its place for the same
        // descriptor. `raw` is only compared until it is known to be the current watch.
        if (stopped_ || found == watches.end() || found->second.get() != raw) {
            return;
        }
        const std::shared_ptr<Callback> callback = raw->callback;
        if (raw->oneShot) {
            // Removed before the call, so a callback that adds a new writer for the same
            // descriptor keeps it.
            watches.erase(found);
        }
        ran();
        (*callback)();
    });
    // Replaces any earlier watch for this descriptor, whose destructor disables its notifier.
    watches[fd] = std::move(watch);
}

void QtRunLoop::dropWatch(std::map<int, std::unique_ptr<Watch>>& watches, int fd)
{
    watches.erase(fd);
}

void QtRunLoop::addReader(int fd, Callback onReadable)
{
    setWatch(readers_, fd, false, std::move(onReadable), false);
}

void QtRunLoop::removeReader(int fd)
{
    dropWatch(readers_, fd);
}

void QtRunLoop::addWriter(int fd, Callback onWritable, WriteWatch watch)
{
    setWatch(writers_, fd, true, std::move(onWritable), watch == WriteWatch::OneShot);
}

void QtRunLoop::removeWriter(int fd)
{
    dropWatch(writers_, fd);
}

// Callable from any thread. Once the loop has stopped for good the function is dropped without a
// word to the caller.
void QtRunLoop::post(Callback fn)
{
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        posted_.push_back(std::move(fn));
    }
    wake();
}

// Returns true only when `fn` has run to its end. On the loop's own thread it is called directly,
// because waiting there would block the very thread that has to run it.
bool QtRunLoop::invokeAndWait(const Callback& fn)
{
    if (stopped_) {
        return false;
    }
    if (isLoopThread()) {
        fn();
        return true;
    }
    auto wait = std::make_shared<Wait>();
    {
        std::lock_guard lock(mutex_);
        // Tested again under the lock that stop() holds while it cancels the waits; a wait entered
        // after that would never be released.
        if (stopped_) {
            return false;
        }
        waits_.insert(wait);
        posted_.push_back([&fn, wait] {
            {
                std::lock_guard waitLock(wait->mutex);
                if (wait->cancelled) {
                    return;
                }
            }
            fn();
            std::lock_guard waitLock(wait->mutex);
            wait->done = true;
            wait->changed.notify_all();
        });
    }
    wake();
    bool done;
    {
        std::unique_lock waitLock(wait->mutex);
        wait->changed.wait(waitLock, [&] { return wait->done || wait->cancelled; });
        done = wait->done;
        // A stop that comes now keeps fn from starting; it may no longer refer to fn.
        wait->cancelled = true;
    }
    // Taken only after the wait's own mutex is released, which keeps the order of locks.
    std::lock_guard lock(mutex_);
    waits_.erase(wait);
    return done;
}

// The timer starts as a single shot for the delay and turns periodic at its first fire: a delay of
// 500 ms and an interval of 2000 ms fire at 500, 2500 and 4500 ms. An interval of zero or less
// fires once, and a negative delay counts as zero.
platform::RunLoop::TimerId QtRunLoop::addTimer(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                                               Callback onFire)
{
    const TimerId id = nextTimer_++;
    auto timer = std::make_unique<Timer>();
    timer->timer = new QTimer();
    timer->timer->setTimerType(Qt::PreciseTimer);
    timer->timer->setSingleShot(true);
    timer->callback = std::make_shared<Callback>(std::move(onFire));
    timer->interval = interval;
    // Only the id is captured, so a fire that comes after the timer was cancelled finds no entry
    // and does nothing.
    QObject::connect(timer->timer, &QTimer::timeout, context_.get(), [this, id] { fireTimer(id); });
    timer->timer->start(std::max<std::chrono::milliseconds>(delay, std::chrono::milliseconds(0)));
    timers_[id] = std::move(timer);
    return id;
}

void QtRunLoop::fireTimer(TimerId id)
{
    const auto found = timers_.find(id);
    if (stopped_ || found == timers_.end()) {
        return;
    }
    const std::shared_ptr<Callback> callback = found->second->callback;
    if (found->second->interval.count() <= 0) {
        // The entry goes before the callback runs; cancelling the id from inside it is then
        // harmless.
        timers_.erase(found);
    } else if (found->second->timer->isSingleShot()) {
        // The first fire came after the delay; from now on every interval. QTimer skips
        // the times it missed.
        found->second->timer->setSingleShot(false);
        found->second->timer->start(found->second->interval);
    }
    ran();
    (*callback)();
}

void QtRunLoop::cancelTimer(TimerId id)
{
    timers_.erase(id);
}

void QtRunLoop::run()
{
    if (stopped_) {
        return;
    }
    becomeLoopThread();
    QEventLoop loop;
    {
        std::lock_guard lock(mutex_);
        running_ = true;
    }
    // Connected after the drain, and Qt calls slots in the order of connection, so the queue is
    // drained first and a stop() made by that work ends the loop in the same activation.
    QObject::connect(wakeNotifier_.get(), &QSocketNotifier::activated, &loop, [this, &loop] {
        if (stopped_ || quitRun_) {
            loop.quit();
        }
    });
    // A stop that came after `running_` was set but before the loop started is seen here; one that
    // comes later wakes the loop.
    if (!stopped_ && !quitRun_) {
        loop.exec();
    }
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    quitRun_ = false;
    if (policy_ == StopPolicy::Restart) {
        stopped_ = false;
    }
}

// Under Restart it does nothing unless run() is active. Under Final it drops the queued work and
// releases the waiting threads, and the loop accepts no more work.
void QtRunLoop::stop()
{
    std::lock_guard lock(mutex_);
    if (policy_ == StopPolicy::Restart) {
        // Only the current run() ends; the application runs its loop again.
        if (running_) {
            quitRun_ = true;
            wake();
        }
        return;
    }
    stopped_ = true;
    posted_.clear();
    for (const auto& wait : waits_) {
        std::lock_guard waitLock(wait->mutex);
        wait->cancelled = true;
        wait->changed.notify_all();
    }
    wake();
}

// Repeats until a pass runs no callback, so work started by other work is included: passes that
// run two, one and no callbacks return 3. Qt's own events are handled too but not counted.
std::size_t QtRunLoop::runReady()
{
    if (stopped_) {
        return 0;
    }
    becomeLoopThread();
    const std::size_t start = handlers_;
    for (;;) {
        const std::size_t before = handlers_;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (handlers_ == before || stopped_) {
            break;
        }
    }
    return handlers_ - start;
}

bool QtRunLoop::runOneFor(std::chrono::milliseconds limit)
{
    if (stopped_) {
        return false;
    }
    becomeLoopThread();
    const std::size_t before = handlers_;
    bool timedOut = false;
    // Its timeout is itself an event, which brings the blocking call below back when nothing else
    // happens.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&timedOut] { timedOut = true; });
    deadline.start(limit);
    // A single pass may run several callbacks; the limit is on waiting, not on their number.
    while (handlers_ == before && !timedOut && !stopped_) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return handlers_ != before;
}

bool QtRunLoop::stopped() const
{
    return stopped_;
}

bool QtRunLoop::isLoopThread() const
{
    return loopThread_.load() == std::this_thread::get_id();
}
