/*
 * Reads the inventory, migration and printer action commands into typed arrivals. The two
 * migration requests, from a local printer and from a full inventory record, are also answered on
 * the same connection, with the answer the server holds at that moment. The handlers store a value
 * only after a good read, except for the inventory itself, which is kept even when it broke off.
 */
#include "tests/support/tqpserver/InventoryHandlers.h"

#include "tests/support/tqpserver/Handlers.h"
#include "tests/support/tqpserver/TestServer.h"

namespace tqpserver {

namespace {

void inventory(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    InventoryArrival r;
    trans::InventoryHeader& h = r.header;
    // Takes the count that getInventoryData hands back. It is not copied into the header, so
    // header.kept keeps its default and the size of printers tells how many were kept.
    short kept = 0;
    r.complete = connection.getInventoryData(h.text1, h.text2, h.text3, kept, h.number1, h.number2, h.shorts[0],
                                             h.shorts[1], h.shorts[2], h.text4, r.printers, h.flag, r.version);
    // getInventoryData reports success as true, while parseResult uses 0 for success, so the flag
    // is turned round: complete gives 0, incomplete gives 1. The value is stored in both cases,
    // which lets a test see the printers read before the break.
    arrival.parseResult = r.complete ? 0 : 1;
    arrival.value = r;
}

void inventoryPrintJob(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    trans::COInventoryPrintJob job;
    arrival.parseResult = connection.getInventoryPrintJob(job);
    if (arrival.parseResult == 0)
        arrival.value = job;
}

void migrateLocalPrinter(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    MigrateLocalPrinterArrival r;
    arrival.parseResult = connection.getMigrateLocalPrinter(r.text1, r.wide[0], r.wide[1], r.wide[2], r.wide[3],
                                                            r.wide[4], r.text7, r.wide6, r.text9, r.peer, r.flag);
    // A request that failed to parse is neither recorded nor answered.
    if (arrival.parseResult != 0)
        return;
    arrival.value = r;
    // The sending call must use the connection the request came on, as the peer waits for its
    // answer there.
    const auto answer = server.answer<MigrateLocalPrinterAnswer>(kCmdMigrateLocalPrinter);
    connection.getMigrateLocalPrinterSendResult(answer.answer, answer.text);
}

void migratePrinter(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    MigratePrinterArrival r;
    trans::InventoryHeader& h = r.header;
    // Here kept is read straight into the header, unlike in the inventory handler, and one printer
    // is read in place of a list.
    arrival.parseResult =
        connection.getMigratePrinter(h.text1, h.text2, h.text3, h.kept, h.number1, h.number2, h.shorts[0],
                                     h.shorts[1], h.shorts[2], h.text4, h.flag, r.printer);
    if (arrival.parseResult != 0)
        return;
    arrival.value = r;
    const auto answer = server.answer<MigratePrinterAnswer>(kCmdMigratePrinter);
    connection.getMigratePrinterSendResult(answer.answer, answer.text1, answer.text2);
}

void migrateResult(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    MigrateResultArrival r;
    arrival.parseResult = connection.getMigrateResult(r.text, r.result);
    if (arrival.parseResult == 0)
        arrival.value = r;
}

void printerAction(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    PrinterActionArrival r;
    arrival.parseResult = connection.getPrinterAction(r.text1, r.action, r.text2, r.wide[0], r.wide[1], r.wide[2]);
    if (arrival.parseResult == 0)
        arrival.value = r;
}

} // namespace

void registerInventoryHandlers(TestServer& server)
{
    // Defaults for the two answered commands; with these the value-initialised answer enum and
    // empty texts are sent until a test sets something else.
    server.setAnswer(kCmdMigrateLocalPrinter, MigrateLocalPrinterAnswer());
    server.setAnswer(kCmdMigratePrinter, MigratePrinterAnswer());
    server.setHandler(kCmdInventory, inventory);
    server.setHandler(kCmdInventoryPrintJob, inventoryPrintJob);
    server.setHandler(kCmdMigrateLocalPrinter, migrateLocalPrinter);
    server.setHandler(kCmdMigratePrinter, migratePrinter);
    server.setHandler(kCmdMigratePrinterResult, migrateResult);
    server.setHandler(kCmdPrinterAction, printerAction);
}

} // namespace tqpserver
