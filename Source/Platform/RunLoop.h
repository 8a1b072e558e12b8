// The event loop of a program's main thread: descriptor readers and writers, posted
// work and timers, all called on the loop's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class RunLoop {
public:
    using Callback = std::function<void()>;
    using TimerId = std::uint64_t;

    virtual ~RunLoop() = default;

    // Calls onReadable on the loop's thread each time fd is readable or hung up, until
    // removeReader. The loop never closes fd. Loop thread only.
    // Readiness is level-triggered: data left unread (or a hang-up not acted on) calls
    // onReadable again, so a reader removes itself at end of file. A callback may add and
    // remove readers, its own included. Adding a reader for an fd that has one replaces
    // it. fd keeps its file status flags (a blocking socket stays blocking); remove it
    // before closing it.
    virtual void addReader(int fd, Callback onReadable) = 0;
    virtual void removeReader(int fd) = 0;
    // A reader that reads fd until it has nothing more, so that the loop need not look
    // at fd again before it waits: onReadable returns true when it stopped while more
    // may be there (the loop then checks fd as for addReader), false when a read found
    // fd empty (EAGAIN, or fewer bytes than asked for). It may be called on a readiness
    // that is gone by then, so its reads must not block. Otherwise as addReader
    // (removeReader removes it). Loops without a cheaper way call it as a plain reader.
    using DrainCallback = std::function<bool()>;
    virtual void addDrainingReader(int fd, DrainCallback onReadable)
    {
        addReader(fd, [onReadable = std::move(onReadable)] { onReadable(); });
    }

    // How often a writer is called.
    enum class WriteWatch {
        Level,   // each time fd is writable, until removeWriter
        OneShot, // once, the next time fd is writable; removed before it is called
    };
    // Calls onWritable on the loop's thread when fd can take data (or has hung up or
    // failed: the write then reports why), as `watch` says. Beside a reader of the same
    // fd; otherwise as addReader: a callback may add and remove writers, adding one for
    // an fd that has one replaces it, fd keeps its flags, remove it before closing fd.
    // Loop thread only.
    virtual void addWriter(int fd, Callback onWritable, WriteWatch watch) = 0;
    virtual void removeWriter(int fd) = 0;

    // Queues fn to run on the loop's thread, after work already queued. Any thread.
    virtual void post(Callback fn) = 0;

    // Runs fn on the loop's thread and waits for it; runs it at once when called on the
    // loop's thread. Returns false, without running fn, once the loop has stopped (also
    // when it stops while fn waits), so no caller hangs at shutdown. Any thread.
    virtual bool invokeAndWait(const Callback& fn) = 0;

    // A timer that fires first after `delay`, then every `interval` (zero: once).
    // Loop thread only; cancelTimer of a fired one-shot or unknown id does nothing.
    // A repeating timer that fires late (a long callback) skips the planned times it
    // missed instead of firing in a burst. Timers run on real (steady) time.
    virtual TimerId addTimer(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                             Callback onFire) = 0;
    virtual void cancelTimer(TimerId id) = 0;

    // Runs until stop(); stop may be called from any thread, also before run. A stopped
    // loop stays stopped: run() then returns at once and posted work no longer runs.
    // Before run() the creating thread counts as the loop's thread.
    virtual void run() = 0;
    virtual void stop() = 0;

    // Runs the work that is ready now (posted work, readable or writable descriptors,
    // timers due) without waiting, and returns how many handlers ran; work that this
    // work makes ready may run too. A program that does its own waiting (a shell reading
    // its terminal) calls it again while it returns more than zero. The caller becomes
    // the loop's thread. A stopped loop runs nothing and returns 0.
    virtual std::size_t runReady() = 0;
    // Waits up to `limit` for one handler to become ready and runs it; false when none
    // ran in that time or the loop is stopped. The caller becomes the loop's thread.
    virtual bool runOneFor(std::chrono::milliseconds limit) = 0;
    virtual bool stopped() const = 0;
    virtual bool isLoopThread() const = 0;
};

// The Boost.Asio implementation used by the daemon, the shell and the backend.
std::unique_ptr<RunLoop> CreateAsioRunLoop();

} // namespace platform
