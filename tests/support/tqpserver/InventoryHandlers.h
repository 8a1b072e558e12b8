// Inventory, migration and printer actions at the test server: 15, 53, 21 and
// 22 are recorded; 13 and 20 are answered from the script.
#pragma once

#include "tests/support/tqpserver/Commands.h"
#include "common/trans/CTQPCommClass/Inventory.h"

#include <string>
#include <vector>

namespace tqpserver {

// Arrival value of command 15.
struct InventoryArrival {
    trans::InventoryHeader header; // `kept` is not carried
    std::vector<trans::CInventoryPrinter> printers;
    char version = 0;
    // The header and every announced printer were read.
    bool complete = false;
};

// Arrival value of command 13; text9 and flag come from version 2 on.
struct MigrateLocalPrinterArrival {
    std::string text1;
    std::wstring wide[5];
    std::string text7;
    std::wstring wide6;
    std::string text9;
    std::string peer;
    bool flag = false;
};

// Answer to command 13.
struct MigrateLocalPrinterAnswer {
    trans::MigrateLocalPrinter answer{};
    std::string text;
};

// Arrival value of command 20: the header fields in createInventory's order,
// `kept` holding the i16 and `flag` the final u8 (version 2 on).
struct MigratePrinterArrival {
    trans::InventoryHeader header;
    trans::CInventoryPrinter printer;
};

// Answer to command 20.
struct MigratePrinterAnswer {
    trans::MigratePrinter answer{};
    std::string text1;
    std::string text2;
};

// Arrival value of command 21.
struct MigrateResultArrival {
    std::string text;
    trans::MigratePrinterResult result{};
};

// Arrival value of command 22.
struct PrinterActionArrival {
    std::string text1;
    trans::PrinterAction action{};
    std::string text2;
    std::wstring wide[3];
};

} // namespace tqpserver
