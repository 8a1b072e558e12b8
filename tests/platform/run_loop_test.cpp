/*
 * Runs the shared run loop contract tests against the Asio loop.
 */
#include "tests/platform/RunLoopContract.h"

namespace platform {

INSTANTIATE_TEST_SUITE_P(Asio, RunLoopContract, testing::Values(&CreateAsioRunLoop),
                         [](const auto&) { return std::string("Asio"); });

} // namespace platform
