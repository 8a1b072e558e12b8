// The run loop over Boost.Asio: one io_context run by the loop's thread.
#include "Platform/RunLoop.h"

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
#include <poll.h>
#include <set>
#include <thread>

namespace platform {
namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

enum class Readiness { Ready, NotReady, Closed };

// Asio watches descriptors edge-triggered; the loop promises "each time fd is readable",
// so readiness is checked with a zero-time poll before every wait and every callback.
Readiness PollReadable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&entry, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (entry.revents & POLLNVAL))
            return Readiness::Closed;
        return n == 0 ? Readiness::NotReady : Readiness::Ready;
    }
}

class AsioRunLoop final : public RunLoop {
public:
    AsioRunLoop() : work_(asio::make_work_guard(context_)), loopThread_(std::this_thread::get_id())
    {
    }
    ~AsioRunLoop() override;

    void addReader(int fd, Callback onReadable) override;
    void removeReader(int fd) override;
    void post(Callback fn) override;
    bool invokeAndWait(const Callback& fn) override;
    TimerId addTimer(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                     Callback onFire) override;
    void cancelTimer(TimerId id) override;
    void run() override;
    void stop() override;
    bool stopped() const override { return stopped_.load(); }
    bool isLoopThread() const override
    {
        return loopThread_.load() == std::this_thread::get_id();
    }

private:
    struct Reader {
        Reader(asio::io_context& context, int f, Callback cb)
            : fd(f), descriptor(context), onReadable(std::move(cb))
        {
        }
        const int fd;
        asio::posix::stream_descriptor descriptor; // never closes: released on removal
        const Callback onReadable;
        bool active = true;
    };
    using ReaderPtr = std::shared_ptr<Reader>;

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

    void check(const ReaderPtr& reader);
    void wait(const ReaderPtr& reader);
    void dispatch(const ReaderPtr& reader);
    void waitTimer(TimerId id, const TimerPtr& timer);
    void fireTimer(TimerId id, const TimerPtr& timer);
    static void Release(Reader& reader);

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::thread::id> loopThread_;

    // Loop thread only.
    std::map<int, ReaderPtr> readers_;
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
    for (auto& [fd, reader] : readers_)
        Release(*reader);
    readers_.clear();
    for (auto& [id, timer] : timers_) {
        timer->active = false;
        timer->timer.cancel();
    }
    timers_.clear();
}

void AsioRunLoop::Release(Reader& reader)
{
    reader.active = false;
    ErrorCode ignored;
    reader.descriptor.cancel(ignored);
    reader.descriptor.release();
}

void AsioRunLoop::addReader(int fd, Callback onReadable)
{
    removeReader(fd);
    if (fd < 0 || !onReadable)
        return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return;
    auto reader = std::make_shared<Reader>(context_, fd, std::move(onReadable));
    ErrorCode error;
    reader->descriptor.assign(fd, error);
    if (error)
        return;
    // Asio would switch the descriptor to non-blocking on its first wait, changing the
    // caller's file. Tell asio it already is, then give the caller its flags back: a wait
    // needs no non-blocking mode.
    reader->descriptor.non_blocking(true, error);
    if (!(flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags);
    if (error) {
        reader->descriptor.release();
        return;
    }
    readers_[fd] = reader;
    asio::post(context_, [this, reader] { check(reader); });
}

void AsioRunLoop::removeReader(int fd)
{
    const auto found = readers_.find(fd);
    if (found == readers_.end())
        return;
    const ReaderPtr reader = found->second; // may be the one whose callback is running
    readers_.erase(found);
    Release(*reader);
}

void AsioRunLoop::check(const ReaderPtr& reader)
{
    if (!reader->active)
        return;
    switch (PollReadable(reader->fd)) {
    case Readiness::Ready:
        dispatch(reader);
        break;
    case Readiness::NotReady:
        wait(reader);
        break;
    case Readiness::Closed:
        // Closed behind the loop's back: stay silent until removeReader.
        break;
    }
}

void AsioRunLoop::wait(const ReaderPtr& reader)
{
    reader->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                  [this, reader](const ErrorCode& error) {
                                      if (!error)
                                          check(reader); // edges can be stale: look again
                                  });
}

void AsioRunLoop::dispatch(const ReaderPtr& reader)
{
    if (!reader->active)
        return;
    // The callback may remove this reader (or others) or add readers; `reader` keeps
    // this one alive until it returns.
    reader->onReadable();
    if (reader->active)
        asio::post(context_, [this, reader] { check(reader); }); // other work goes first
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
