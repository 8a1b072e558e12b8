// The line-printer client against a real line-printer daemon: cups-lpd feeding a raw
// queue of a private cupsd, whose socket backend hands the job to a raw receiver.
#include "pellorad/pellorad/Printing/PrinterOutput.h"

#include "Common/Log.h"
#include "tests/daemon/PrinterJobs.h"
#include "tests/support/cupsd/CupsLpd.h"
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/printers/RawReceiver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <syslog.h>

namespace {

using namespace std::chrono_literals;

class LprPrintThroughCupsLpd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeLog("lpr_print_cups_lpd_test", LOG_DEBUG); }
};

TEST_F(LprPrintThroughCupsLpd, JobArrivesByteIdentical)
{
    testsupport::CupsdOptions options;
    // The assertions below print cupsd's error log when they fail, so it is kept detailed.
    options.logLevel = "debug";
    testsupport::PrivateCupsd cupsd(options);
    testsupport::RawReceiver printer;
    // The receiver must exist before the queue, because its port goes into the device URI.
    cupsd.addQueue("office", "socket://127.0.0.1:" + printer.portText(), {}, {"-o", "printer-is-shared=true"});
    testsupport::CupsLpd lpd(cupsd);

    // A fixed seed gives the same 1,048,576 bytes on every run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    std::string data(1 << 20, '\0');
    for (auto& b : data)
        b = static_cast<char>(random() & 0xFF);
    const std::string path = cupsd.folder() + "/budget.xls";
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before lpr_print opens it.
    std::ofstream(path, std::ios::binary) << data;

    SendPrintingCommencedBlock none;
    ASSERT_EQ(lpr_print(printerjobs::LprJob(path, "office", "127.0.0.1", lpd.portText(), "alice", "budget.xls"), none),
              kPrintDelivered)
        << cupsd.errorLog();

    // Delivery to the queue comes before cupsd's own transfer to the printer, so the test waits
    // for the receiving connection to close.
    ASSERT_TRUE(printer.waitForClosed(1, 60s)) << cupsd.errorLog();
    const auto received = printer.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].size(), data.size());
    // Compared as a bool, so a mismatch does not dump a megabyte of binary.
    EXPECT_TRUE(received[0] == data);
}

TEST_F(LprPrintThroughCupsLpd, UnknownQueueIsNotPrinted)
{
    // No queue is added here, so any name is unknown.
    testsupport::PrivateCupsd cupsd;
    testsupport::CupsLpd lpd(cupsd);
    const std::string path = cupsd.folder() + "/job";
    std::ofstream(path, std::ios::binary) << "page";

    SendPrintingCommencedBlock none;
    EXPECT_EQ(lpr_print(printerjobs::LprJob(path, "no-such-queue", "127.0.0.1", lpd.portText(), "alice", "doc"), none),
              kPrintNotPrinted);
}

} // namespace
