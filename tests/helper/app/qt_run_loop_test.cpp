// The Qt run loop keeps every run loop's contract; and, as the application runs it, a
// stop only ends the current run.
#include "tests/platform/RunLoopContract.h"

#include "PelloraHelper/App/QtRunLoop.h"

namespace platform {
namespace {

std::unique_ptr<RunLoop> CreateQtRunLoop()
{
    return std::make_unique<QtRunLoop>();
}

INSTANTIATE_TEST_SUITE_P(Qt, RunLoopContract, testing::Values(&CreateQtRunLoop),
                         [](const auto&) { return std::string("Qt"); });

TEST(QtRunLoopInTheApplication, StopEndsTheCurrentRunAndTheLoopRunsOn)
{
    QtRunLoop loop(QtRunLoop::StopPolicy::Restart);
    int runs = 0;
    std::vector<std::string> order;
    loop.post([&] {
        order.push_back("first run");
        loop.stop();
    });
    loop.run();
    ++runs;
    EXPECT_FALSE(loop.stopped());
    loop.post([&] {
        order.push_back("second run");
        loop.stop();
    });
    loop.run();
    ++runs;
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(order, (std::vector<std::string>{"first run", "second run"}));
    bool ran = false;
    EXPECT_TRUE(loop.invokeAndWait([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

} // namespace
} // namespace platform
