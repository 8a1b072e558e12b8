// A run loop served by a thread of its own, as the daemon's main run loop is: a test
// posts to it or runs code there with invokeAndWait.
#pragma once

#include "Platform/RunLoop.h"

#include <future>
#include <memory>
#include <thread>

namespace testutil {

// The loop is made on its thread and runs once the constructor returns; it stops and the
// thread ends at stop() or with the object.
class LoopThread {
public:
    LoopThread()
    {
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] {
            loop_ = platform::CreateAsioRunLoop();
            ready.set_value();
            loop_->run();
        });
        ready.get_future().wait();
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
    std::unique_ptr<platform::RunLoop> loop_;
    std::thread thread_;
};

} // namespace testutil
