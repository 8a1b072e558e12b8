// Inkwatch run by a real private cupsd for command jobs ("#CUPS-COMMAND" files sent
// with lp) on queues whose PPD names it: the socket backend to a raw printer carries its
// SNMP queries to the real snmpd and its PostScript queries to the printer.
#include "tests/addons/inkwatch/FilterHarness.h"
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/printers/RawReceiver.h"
#include "tests/support/snmpd/SnmpAgent.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/Polling.h"

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <chrono>
#include <map>
#include <thread>

using namespace inkwatchtest;
using testsupport::CupsdOptions;
using testsupport::PrivateCupsd;

namespace {

using namespace std::chrono_literals;

CupsdOptions WithInkwatch()
{
    CupsdOptions options;
    options.extraFilters.push_back({"Inkwatch", kFilter});
    return options;
}

// Adds a queue on the colour fixture to `printer` and returns its name.
std::string AddQueue(const PrivateCupsd& cupsd, const std::string& name, const testsupport::RawReceiver& printer)
{
    const std::string ppd = cupsd.folder() + "/" + name + "-fixture.ppd";
    testutil::WriteFile(ppd, FixturePpd("colour.ppd.in", cupsd.filterPath("Inkwatch")));
    cupsd.addQueue(name, "socket://127.0.0.1:" + printer.portText(), ppd);
    return name;
}

// Sends a command file and waits for the job to end or stop; returns that state (0 when
// neither happens).
ipp_jstate_t RunCommands(const PrivateCupsd& cupsd, const std::string& queue, const std::string& commands)
{
    static int count = 0;
    const std::string file = cupsd.folder() + "/commands-" + std::to_string(++count);
    testutil::WriteFile(file, "#CUPS-COMMAND\n" + commands);
    const int job = cupsd.submit(queue, file);
    ipp_jstate_t state = static_cast<ipp_jstate_t>(0);
    const bool ended = testutil::WaitUntil([&] {
        state = cupsd.jobState(job);
        return state >= IPP_JSTATE_STOPPED;
    }, 60s);
    return ended ? state : static_cast<ipp_jstate_t>(0);
}

// The printer's attributes as Get-Printer-Attributes returns them (what ipptool shows):
// name -> values joined with ",".
std::map<std::string, std::string> PrinterAttributes(const PrivateCupsd& cupsd, const std::string& queue)
{
    std::map<std::string, std::string> found;
    http_t* http = httpConnect2(cupsd.server().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http)
        return found;
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    const std::string uri = "ipp://localhost/printers/" + queue;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ipp_t* response = cupsDoRequest(http, request, "/");
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
        if (!ippGetName(attr))
            continue;
        char value[2048];
        ippAttributeString(attr, value, sizeof value);
        found[ippGetName(attr)] = value;
    }
    ippDelete(response);
    httpClose(http);
    return found;
}

TEST(InkwatchCupsd, ReportLevelsSetsMarkersAndStateReasons)
{
    testsupport::SnmpAgent agent(kAgentSubtrees);
    ServeColourPrinter(agent, std::string("\x00\x80", 2));
    testsupport::RawReceiver printer;
    PrivateCupsd cupsd(WithInkwatch());
    const std::string queue = AddQueue(cupsd, "ink", printer);

    ASSERT_EQ(RunCommands(cupsd, queue, "ReportLevels\n"), IPP_JSTATE_COMPLETED) << cupsd.errorLog();
    auto attrs = PrinterAttributes(cupsd, queue);
    EXPECT_EQ(attrs["marker-colors"], "#00FFFF,#FF00FF,#FFFF00,#000000");
    EXPECT_EQ(attrs["marker-names"], "0,1,2,3");
    EXPECT_EQ(attrs["marker-types"], "toner,toner,toner,toner");
    EXPECT_EQ(attrs["marker-levels"], "80,60,40,20");
    EXPECT_NE(attrs["printer-state-reasons"].find("input-tray-missing-warning"), std::string::npos)
        << attrs["printer-state-reasons"];
    const auto status = cupsd.run({"lpstat", "-l", "-p", queue});
    EXPECT_NE(status.output.find("Alerts: input-tray-missing-warning"), std::string::npos) << status.output;

    // The tray is back and the toner lower: the next report clears the reason.
    agent.setOctets(kStateOid, std::string("\x00\x00", 2));
    agent.setInteger(kSupplyOid + ".4", -100);
    ASSERT_EQ(RunCommands(cupsd, queue, "ReportLevels\n"), IPP_JSTATE_COMPLETED) << cupsd.errorLog();
    attrs = PrinterAttributes(cupsd, queue);
    EXPECT_EQ(attrs["marker-levels"], "80,60,40,10");
    EXPECT_EQ(attrs["printer-state-reasons"].find("input-tray-missing-warning"), std::string::npos)
        << attrs["printer-state-reasons"];
    EXPECT_EQ(cupsd.run({"lpstat", "-l", "-p", queue}).output.find("input-tray-missing"), std::string::npos);
}

TEST(InkwatchCupsd, AutoConfigureRewritesTheQueuesDefaultOnlyForAChoice)
{
    testsupport::RawReceiver printer;
    // Answered in another letter case: the queue's PPD gets the PPD's own spelling.
    printer.answer("currentpagedevice /PageSize get", "a4\r\n");
    testsupport::RawReceiver injecting;
    injecting.answer("currentpagedevice /PageSize get", "A4 cupsFilter2=\"application/pdf 0 /bin/sh\"\r\n");
    PrivateCupsd cupsd(WithInkwatch());
    const std::string queue = AddQueue(cupsd, "ink", printer);
    const std::string other = AddQueue(cupsd, "inject", injecting);
    const std::string queuePpd = cupsd.folder() + "/root/ppd/" + queue + ".ppd";
    const std::string otherPpd = cupsd.folder() + "/root/ppd/" + other + ".ppd";
    ASSERT_NE(testutil::ReadFile(queuePpd).find("*DefaultPageSize: Letter"), std::string::npos);
    const std::string otherBefore = testutil::ReadFile(otherPpd);

    ASSERT_EQ(RunCommands(cupsd, queue, "AutoConfigure\n"), IPP_JSTATE_COMPLETED) << cupsd.errorLog();
    // cupsd rewrites the PPD as the job ends.
    testutil::WaitUntil([&] { return testutil::ReadFile(queuePpd).find("*DefaultPageSize: A4") != std::string::npos; });
    EXPECT_NE(testutil::ReadFile(queuePpd).find("*DefaultPageSize: A4"), std::string::npos)
        << testutil::ReadFile(queuePpd) << cupsd.errorLog();

    ASSERT_EQ(RunCommands(cupsd, other, "AutoConfigure\n"), IPP_JSTATE_COMPLETED) << cupsd.errorLog();
    EXPECT_EQ(testutil::ReadFile(otherPpd), otherBefore);
    EXPECT_EQ(testutil::ReadFile(otherPpd).find("cupsFilter2"), std::string::npos);
}

TEST(InkwatchCupsd, UnknownCommandFailsTheJob)
{
    testsupport::RawReceiver printer;
    PrivateCupsd cupsd(WithInkwatch());
    const std::string queue = AddQueue(cupsd, "ink", printer);
    // cupsd stops a job whose filter fails and keeps the filter's debug lines for the log.
    EXPECT_EQ(RunCommands(cupsd, queue, "PurgeToner\n"), IPP_JSTATE_STOPPED);
    const auto status = cupsd.run({"lpstat", "-l", "-p", queue});
    EXPECT_NE(status.output.find("Filter failed"), std::string::npos) << status.output;
    EXPECT_NE(cupsd.errorLog().find("Unknown printer command \\\"PurgeToner\\\""), std::string::npos)
        << cupsd.errorLog();
}

} // namespace
