// The run loop over Boost.Asio: one io_context run by the loop's thread.
#include "Platform/RunLoop.h"

#include "Platform/FdIo.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace platform {
namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

enum class Direction { Read, Write };

class AsioRunLoop final : public RunLoop {
public:
    AsioRunLoop() : work_(asio::make_work_guard(context_)), loopThread_(std::this_thread::get_id())
    {
    }
    ~AsioRunLoop() override;

    void addReader(int fd, Callback onReadable) override
    {
        addWatcher(fd, Direction::Read, std::make_shared<Watcher>(std::move(onReadable), false));
    }
    void addDrainingReader(int fd, DrainCallback onReadable) override
    {
        addWatcher(fd, Direction::Read, std::make_shared<Watcher>(std::move(onReadable)));
    }
    void removeReader(int fd) override { removeWatcher(fd, Direction::Read); }
    void addWriter(int fd, Callback onWritable, WriteWatch watch) override
    {
        addWatcher(fd, Direction::Write,
                   std::make_shared<Watcher>(std::move(onWritable), watch == WriteWatch::OneShot));
    }
    void removeWriter(int fd) override { removeWatcher(fd, Direction::Write); }
    void post(Callback fn) override;
    bool invokeAndWait(const Callback& fn) override;
    TimerId addTimer(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                     Callback onFire) override;
    void cancelTimer(TimerId id) override;
    void run() override;
    void stop() override;
    std::size_t runReady() override;
    bool runOneFor(std::chrono::milliseconds limit) override;
    bool stopped() const override { return stopped_.load(); }
    bool isLoopThread() const override
    {
        return loopThread_.load() == std::this_thread::get_id();
    }

private:
    // One direction's callback. A replaced or removed one turns inactive; waits that
    // still name it then end without a call.
    struct Watcher {
        Watcher(Callback cb, bool once) : callback(std::move(cb)), oneShot(once) {}
        explicit Watcher(DrainCallback cb) : drain(std::move(cb)), oneShot(false) {}
        const Callback callback;
        const DrainCallback drain;  // a draining reader's, instead of callback
        const bool oneShot;
        bool active = true;
    };
    using WatcherPtr = std::shared_ptr<Watcher>;

    // The descriptor as asio holds it: asio registers an fd once, so its reader and its
    // writer share one watch, which goes when both have gone.
    struct Watch {
        Watch(asio::io_context& context, int f) : fd(f), descriptor(context) {}
        WatcherPtr& slot(Direction direction) { return direction == Direction::Read ? reader : writer; }
        const int fd;
        asio::posix::stream_descriptor descriptor; // never closes: released on removal
        WatcherPtr reader;
        WatcherPtr writer;
    };
    using WatchPtr = std::shared_ptr<Watch>;

    struct Timer {
        Timer(asio::io_context& context, std::chrono::milliseconds every, Callback cb)
            : timer(context), interval(every), onFire(std::move(cb))
        {
        }
        asio::steady_timer timer;
        const std::chrono::milliseconds interval;
        const Callback onFire;
        bool active = true;
    };
    using TimerPtr = std::shared_ptr<Timer>;

    // One invokeAndWait: begun on the loop, or dropped by stop(), never both.
    struct Call {
        enum class Stage { Waiting, Running, Done, Dropped };
        std::mutex mutex;
        std::condition_variable changed;
        Stage stage = Stage::Waiting;
        std::exception_ptr error;
    };
    using CallPtr = std::shared_ptr<Call>;

    void addWatcher(int fd, Direction direction, std::shared_ptr<Watcher> watcher);
    void removeWatcher(int fd, Direction direction);
    WatchPtr watchFor(int fd);
    void detach(const WatchPtr& watch, Direction direction);
    void check(const WatchPtr& watch, Direction direction, const WatcherPtr& watcher);
    void wait(const WatchPtr& watch, Direction direction, const WatcherPtr& watcher);
    void dispatch(const WatchPtr& watch, Direction direction, const WatcherPtr& watcher);
    void waitTimer(TimerId id, const TimerPtr& timer);
    void fireTimer(TimerId id, const TimerPtr& timer);
    static void Release(Watch& watch);

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::thread::id> loopThread_;

    // Loop thread only.
    std::map<int, WatchPtr> watches_;
    std::map<TimerId, TimerPtr> timers_;
    TimerId nextTimerId_ = 1;

    std::mutex callsMutex_;
    std::set<CallPtr> calls_; // invokeAndWait calls posted and not yet begun
};

AsioRunLoop::~AsioRunLoop()
{
    stop();
    // The descriptors belong to the callers: take them out of asio before the io_context
    // (which would close them) goes away.
    for (auto& [fd, watch] : watches_)
        Release(*watch);
    watches_.clear();
    for (auto& [id, timer] : timers_) {
        timer->active = false;
        timer->timer.cancel();
    }
    timers_.clear();
}

void AsioRunLoop::Release(Watch& watch)
{
    for (WatcherPtr* watcher : {&watch.reader, &watch.writer}) {
        if (*watcher)
            (*watcher)->active = false;
        watcher->reset();
    }
    ErrorCode ignored;
    watch.descriptor.cancel(ignored);
    watch.descriptor.release();
}

void AsioRunLoop::addWatcher(int fd, Direction direction, std::shared_ptr<Watcher> watcher)
{
    removeWatcher(fd, direction);
    if (fd < 0 || (!watcher->callback && !watcher->drain))
        return;
    const WatchPtr watch = watchFor(fd);
    if (!watch)
        return;
    watch->slot(direction) = watcher;
    asio::post(context_, [this, watch, direction, watcher] { check(watch, direction, watcher); });
}

void AsioRunLoop::removeWatcher(int fd, Direction direction)
{
    const auto found = watches_.find(fd);
    if (found == watches_.end())
        return;
    const WatchPtr watch = found->second; // detach may erase the map's
    detach(watch, direction);
}

// The fd's watch, made and registered with asio when it has none; none when asio
// refuses the descriptor.
AsioRunLoop::WatchPtr AsioRunLoop::watchFor(int fd)
{
    if (const auto found = watches_.find(fd); found != watches_.end())
        return found->second;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return nullptr;
    auto watch = std::make_shared<Watch>(context_, fd);
    ErrorCode error;
    watch->descriptor.assign(fd, error);
    if (error)
        return nullptr;
    // Asio would switch the descriptor to non-blocking on its first wait, changing the
    // caller's file. Tell asio it already is, then give the caller its flags back: a wait
    // needs no non-blocking mode.
    watch->descriptor.non_blocking(true, error);
    if (!(flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags);
    if (error) {
        watch->descriptor.release();
        return nullptr;
    }
    watches_[fd] = watch;
    return watch;
}

void AsioRunLoop::detach(const WatchPtr& watch, Direction direction)
{
    WatcherPtr& watcher = watch->slot(direction);
    if (!watcher)
        return;
    watcher->active = false; // may be the one whose callback is running
    watcher.reset();
    // Asio cancels only all waits of a descriptor: while the other direction stays, a
    // pending wait of this one ends at the next readiness and finds its watcher gone.
    if (watch->reader || watch->writer)
        return;
    watches_.erase(watch->fd);
    Release(*watch);
}

// Asio watches descriptors edge-triggered; the loop promises "each time fd is ready",
// so readiness is checked with a zero-time poll before every wait and every callback.
void AsioRunLoop::check(const WatchPtr& watch, Direction direction, const WatcherPtr& watcher)
{
    if (!watcher->active)
        return;
    short revents = 0;
    const short events = direction == Direction::Read ? POLLIN : POLLOUT;
    const int ready = WaitReady(watch->fd, events, std::chrono::milliseconds::zero(), &revents);
    if (ready < 0 || (revents & POLLNVAL))
        return; // closed behind the loop's back: silent until removed
    if (ready > 0)
        dispatch(watch, direction, watcher);
    else
        wait(watch, direction, watcher);
}

void AsioRunLoop::wait(const WatchPtr& watch, Direction direction, const WatcherPtr& watcher)
{
    const auto type = direction == Direction::Read ? asio::posix::stream_descriptor::wait_read
                                                   : asio::posix::stream_descriptor::wait_write;
    watch->descriptor.async_wait(type, [this, watch, direction, watcher](const ErrorCode& error) {
        if (error)
            return;
        // Edges can be stale: look again, unless the reader's reads do not block.
        if (watcher->drain)
            dispatch(watch, direction, watcher);
        else
            check(watch, direction, watcher);
    });
}

void AsioRunLoop::dispatch(const WatchPtr& watch, Direction direction, const WatcherPtr& watcher)
{
    if (!watcher->active)
        return;
    // Gone before its call, so the callback may add the next one.
    if (watcher->oneShot)
        detach(watch, direction);
    // The callback may remove this watcher (or others) or add watchers; `watcher` keeps
    // this one alive until it returns.
    if (watcher->drain) {
        const bool more = watcher->drain();
        // Drained: the next data makes a new edge, and the wait is queued before the
        // loop looks for edges again.
        if (watcher->active && !more)
            wait(watch, direction, watcher);
        else if (watcher->active)
            asio::post(context_, [this, watch, direction, watcher] { check(watch, direction, watcher); });
        return;
    }
    watcher->callback();
    if (watcher->active) // other work goes first
        asio::post(context_, [this, watch, direction, watcher] { check(watch, direction, watcher); });
}

void AsioRunLoop::post(Callback fn)
{
    asio::post(context_, std::move(fn));
}

bool AsioRunLoop::invokeAndWait(const Callback& fn)
{
    if (isLoopThread()) {
        if (stopped_.load())
            return false;
        fn();
        return true;
    }
    auto call = std::make_shared<Call>();
    {
        std::lock_guard lock(callsMutex_);
        if (stopped_.load())
            return false;
        calls_.insert(call);
    }
    asio::post(context_, [this, call, &fn] {
        {
            std::lock_guard lock(callsMutex_);
            calls_.erase(call);
        }
        {
            std::lock_guard lock(call->mutex);
            if (call->stage != Call::Stage::Waiting)
                return;
            call->stage = Call::Stage::Running;
        }
        std::exception_ptr error;
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(call->mutex);
        call->error = error;
        call->stage = Call::Stage::Done;
        call->changed.notify_all();
    });
    std::unique_lock lock(call->mutex);
    call->changed.wait(lock, [&] {
        return call->stage == Call::Stage::Done || call->stage == Call::Stage::Dropped;
    });
    if (call->error)
        std::rethrow_exception(call->error);
    return call->stage == Call::Stage::Done;
}

RunLoop::TimerId AsioRunLoop::addTimer(std::chrono::milliseconds delay,
                                       std::chrono::milliseconds interval, Callback onFire)
{
    const TimerId id = nextTimerId_++;
    auto timer = std::make_shared<Timer>(context_, interval, std::move(onFire));
    timer->timer.expires_after(std::max(delay, std::chrono::milliseconds::zero()));
    timers_[id] = timer;
    waitTimer(id, timer);
    return id;
}

void AsioRunLoop::waitTimer(TimerId id, const TimerPtr& timer)
{
    timer->timer.async_wait([this, id, timer](const ErrorCode& error) {
        if (!error && timer->active)
            fireTimer(id, timer);
    });
}

void AsioRunLoop::fireTimer(TimerId id, const TimerPtr& timer)
{
    const bool repeats = timer->interval > std::chrono::milliseconds::zero();
    if (!repeats) {
        // Gone before its callback runs: cancelling it from there finds nothing.
        timer->active = false;
        timers_.erase(id);
    }
    if (timer->onFire)
        timer->onFire();
    if (!repeats || !timer->active)
        return;
    // A late fire covers the planned times it missed: go on with the next one ahead.
    const auto now = asio::steady_timer::clock_type::now();
    auto next = timer->timer.expiry() + timer->interval;
    if (next <= now)
        next += ((now - next) / timer->interval + 1) * timer->interval;
    timer->timer.expires_at(next);
    waitTimer(id, timer);
}

void AsioRunLoop::cancelTimer(TimerId id)
{
    const auto found = timers_.find(id);
    if (found == timers_.end())
        return;
    found->second->active = false;
    found->second->timer.cancel();
    timers_.erase(found);
}

void AsioRunLoop::run()
{
    if (stopped_.load())
        return;
    loopThread_.store(std::this_thread::get_id());
    context_.run();
}

std::size_t AsioRunLoop::runReady()
{
    if (stopped_.load())
        return 0;
    loopThread_.store(std::this_thread::get_id());
    return context_.poll();
}

bool AsioRunLoop::runOneFor(std::chrono::milliseconds limit)
{
    if (stopped_.load())
        return false;
    loopThread_.store(std::this_thread::get_id());
    return context_.run_one_for(std::max(limit, std::chrono::milliseconds::zero())) > 0;
}

void AsioRunLoop::stop()
{
    stopped_.store(true);
    context_.stop();
    // Callers waiting in invokeAndWait whose call has not begun get false now; one that
    // has begun runs to its end on the loop thread.
    std::lock_guard lock(callsMutex_);
    for (const CallPtr& call : calls_) {
        std::lock_guard callLock(call->mutex);
        if (call->stage == Call::Stage::Waiting) {
            call->stage = Call::Stage::Dropped;
            call->changed.notify_all();
        }
    }
    calls_.clear();
}

} // namespace

std::unique_ptr<RunLoop> CreateAsioRunLoop()
{
    return std::make_unique<AsioRunLoop>();
}

} // namespace platform
