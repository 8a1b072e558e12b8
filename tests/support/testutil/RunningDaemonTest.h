// A fixture around the real pellorad started with a log level of 7 and stopped by its
// own shutdown at the end of each test.
#pragma once

#include "tests/support/daemon/DaemonProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

class RunningDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::DaemonOptions options;
        options.arguments = {"7"};
        options.environment = daemonEnvironment();
        daemon_ = std::make_unique<testsupport::DaemonProcess>(options);
        ASSERT_TRUE(daemon_->waitForSocket());
    }

    // Extra "NAME=value" settings of the daemon (test hooks).
    virtual std::vector<std::string> daemonEnvironment() const { return {}; }

    // Every test ends with the daemon's own shutdown, clean also under the sanitizers.
    void TearDown() override
    {
        EXPECT_EQ(daemon_->stop(), std::optional<int>(0));
        EXPECT_TRUE(daemon_->sanitizerClean()) << daemon_->log();
    }

    std::unique_ptr<testsupport::DaemonProcess> daemon_;
};

} // namespace testutil
