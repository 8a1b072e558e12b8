/*
 * Checks the two task queues: SerialQueue, which runs its tasks one after another on a thread of
 * its own, and GlobalQueue, where tasks can run side by side. Tests that need an exact
 * interleaving hold a task at a Gate and wait on a Counter, so no order depends on sleeping. Tests
 * of delayed tasks hand the queue a VirtualClock and move it by hand, so hours pass at once.
 */
#include "Platform/GlobalQueue.h"
#include "Platform/SerialQueue.h"

#include "tests/platform/Rendezvous.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksInTheOrderQueuedOnOneThread)
{
    SerialQueue queue;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 1000; ++i) {
        // The task copies i because the loop moves on before the task runs. The vectors need no
        // lock: only the queue's thread touches them until the sync() below returns.
        queue.async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    // This empty task queues up behind the 1000 others, so its return means they have all run.
    ASSERT_TRUE(queue.sync([] {}));
    std::vector<int> expected(1000);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

// Tasks never overlap: an unguarded counter bumped through sync() from several threads
// comes out exact, and each thread's tasks keep their order.
TEST(SerialQueue, SyncFromSeveralThreads)
{
    SerialQueue queue;
    int counter = 0;
    // Sized before the threads start, so that no task resizes the outer vector while it is in use.
    std::vector<std::vector<int>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Capturing i by reference works here, unlike with async(), because sync() returns
                // only after the task has run.
                const bool ran = queue.sync([&] {
                    ++counter;
                    seen[t].push_back(i);
                });
                EXPECT_TRUE(ran);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 800);
    for (const auto& list : seen) {
        ASSERT_EQ(list.size(), 200u);
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    }
}

TEST(SerialQueue, SyncFromTheQueueItselfRunsAtOnce)
{
    SerialQueue queue;
    std::vector<std::string> steps;
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        steps.push_back("outer");
        // The queue's thread is busy with the outer task, so an inner task that was queued and
        // waited for could never start. It has to run in place, which puts "inner" before "after".
        EXPECT_TRUE(queue.sync([&] { steps.push_back("inner"); }));
        steps.push_back("after");
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "after"}));
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncPassesTheTasksExceptionBack)
{
    SerialQueue queue;
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("task failed"); }),
                 std::runtime_error);
    EXPECT_TRUE(queue.sync([] {})); // the worker survived
}

TEST(SerialQueue, DestructorRunsWhatWasQueued)
{
    int ran = 0;
    {
        test::Gate gate; // outlives the queue, whose destructor still runs the waiting task
        SerialQueue queue;
        // Holds the worker so that the 100 tasks pile up behind this one. The plain counter can be
        // read below because the destructor has finished them by then.
        queue.async([&] { gate.wait(); });
        for (int i = 0; i < 100; ++i)
            queue.async([&] { ++ran; });
        gate.open();
    }
    EXPECT_EQ(ran, 100);
}

TEST(SerialQueue, DestroyedByItsOwnTaskFinishesTheQueue)
{
    auto queue = std::make_unique<SerialQueue>();
    test::Gate queued;
    test::Counter after;
    // The gate keeps this task from destroying the queue until the test thread has queued the
    // second task and is done with the pointer. That second task must still run although its queue
    // is being destroyed from the queue's own thread.
    queue->async([&] {
        queued.wait();
        queue.reset();
    });
    queue->async([&] { after.add(); });
    queued.open();
    ASSERT_TRUE(after.waitFor(1));
}

TEST(SerialQueue, DelayedTasksRunWhenDueInQueueOrder)
{
    VirtualClock clock;
    SerialQueue queue(clock);
    std::vector<std::string> order;
    queue.asyncAfter(10s, [&] { order.push_back("10s-a"); });
    queue.asyncAfter(5s, [&] { order.push_back("5s"); });
    queue.asyncAfter(10s, [&] { order.push_back("10s-b"); });
    queue.async([&] { order.push_back("now"); });
    // The order is read right after each advance() with no sync(), so the test relies on advance()
    // returning only when the due tasks are done. The steps reach 4s, 5s and 10s; at 10s two tasks
    // fall due together and run as queued.
    clock.advance(4s);
    EXPECT_EQ(order, std::vector<std::string>{"now"});
    clock.advance(1s);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "5s"}));
    clock.advance(5s);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "5s", "10s-a", "10s-b"}));
}

TEST(SerialQueue, DelayedTasksNotYetDueAreDroppedAtDestruction)
{
    VirtualClock clock;
    bool ran = false;
    {
        SerialQueue queue(clock);
        queue.asyncAfter(1h, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

// A long task (a print) does not hold up a second one (a heartbeat).
TEST(GlobalQueue, LongTaskDoesNotBlockAnother)
{
    GlobalQueue queue;
    test::Gate release;
    test::Counter longStarted, shortDone;
    ASSERT_TRUE(queue.async([&] {
        longStarted.add();
        release.wait();
    }));
    // Makes sure the long task is already running; otherwise the short one could finish first and
    // prove nothing.
    ASSERT_TRUE(longStarted.waitFor(1));
    ASSERT_TRUE(queue.async([&] { shortDone.add(); }));
    EXPECT_TRUE(shortDone.waitFor(1));
    // At least one, not exactly one: the short task signals from inside its body and may itself
    // still be counted.
    EXPECT_GE(queue.pending(), 1u); // the long one still runs
    release.open();
    EXPECT_TRUE(queue.waitIdle(test::kHangLimit));
    EXPECT_EQ(queue.pending(), 0u);
}

TEST(GlobalQueue, DelayedTaskRunsWhenDue)
{
    VirtualClock clock;
    GlobalQueue queue(clock);
    test::Counter ran;
    ASSERT_TRUE(queue.asyncAfter(5s, [&] { ran.add(); }));
    clock.advance(4s);
    EXPECT_EQ(ran.value(), 0);
    // A delayed task counts as pending before it is due.
    EXPECT_EQ(queue.pending(), 1u);
    clock.advance(1s);
    EXPECT_TRUE(queue.waitIdle(test::kHangLimit));
    EXPECT_EQ(ran.value(), 1);
}

TEST(GlobalQueue, DestructionDropsDelayedTasks)
{
    VirtualClock clock;
    test::Counter ran;
    {
        GlobalQueue queue(clock);
        ASSERT_TRUE(queue.asyncAfter(1h, [&] { ran.add(); }));
    }
    // The clock outlives the queue, and passing the due time must not set the dropped task off.
    clock.advance(2h);
    EXPECT_EQ(ran.value(), 0);
}

TEST(GlobalQueue, SharedQueueRunsTasks)
{
    test::Counter ran;
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(GlobalQueue::shared().async([&] { ran.add(); }));
    EXPECT_TRUE(ran.waitFor(8));
    // The shared queue outlives this test, so its tasks must be over before the local counter goes
    // away.
    EXPECT_TRUE(GlobalQueue::shared().waitIdle(test::kHangLimit));
}

} // namespace
} // namespace platform
