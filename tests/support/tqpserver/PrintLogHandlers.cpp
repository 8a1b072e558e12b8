/*
 * Turns a print-log upload into one arrival value and sends no answer. The records are read until
 * getNextPrintLog reports no more, whatever the announced count says.
 */
#include "tests/support/tqpserver/PrintLogHandlers.h"

#include "tests/support/tqpserver/Handlers.h"
#include "tests/support/tqpserver/TestServer.h"

namespace tqpserver {

namespace {

void printLogs(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    PrintLogsArrival received;
    arrival.parseResult = connection.getPrintLogs(received.count, received.peer);
    auto jobs = std::make_shared<std::vector<trans::CRPrintJob>>();
    trans::CRPrintJob* job = nullptr;
    for (unsigned short index = 0; connection.getNextPrintLog(job, index) == 0; ++index) {
        jobs->push_back(*job);
        // 65535 is the last index an unsigned short holds; another increment would wrap to 0 and
        // start over.
        if (index == 0xFFFF)
            break;
    }
    received.jobs = std::move(jobs);
    arrival.value = received;
}

} // namespace

void registerPrintLogHandlers(TestServer& server)
{
    server.setHandler(kCmdPrintLogs, printLogs);
}

} // namespace tqpserver
