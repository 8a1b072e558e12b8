// A run loop served by a thread of its own, as the daemon's main run loop is: a test
// posts to it or runs code there with invokeAndWait.
#pragma once

#include "Platform/RunLoop.h"

#include <future>
#include <memory>
#include <thread>

namespace testutil {

// The loop is made on its thread, or made by the caller (who set it up first and keeps
// it), and runs once the constructor returns; it stops and the thread ends at stop() or
// with the object.
class LoopThread {
public:
    LoopThread()
    {
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] {
            owned_ = platform::CreateAsioRunLoop();
            loop_ = owned_.get();
            ready.set_value();
            loop_->run();
        });
        ready.get_future().wait();
    }
    explicit LoopThread(platform::RunLoop& made) : loop_(&made)
    {
        // Until the loop runs there, the caller's thread counts as the loop's: wait for that.
        std::promise<void> running;
        made.post([&running] { running.set_value(); });
        thread_ = std::thread([this] { loop_->run(); });
        running.get_future().wait();
    }
    ~LoopThread() { stop(); }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    platform::RunLoop& loop() { return *loop_; }

    void stop()
    {
        if (thread_.joinable()) {
            loop_->stop();
            thread_.join();
        }
    }

private:
    std::unique_ptr<platform::RunLoop> owned_;
    platform::RunLoop* loop_ = nullptr;
    std::thread thread_;
};

} // namespace testutil
