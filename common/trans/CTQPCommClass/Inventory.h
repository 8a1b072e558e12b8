// Records and values of the inventory (15, 53), migration (13, 20, 21) and
// printer-action (22) commands. The meaning of the fields is the server's;
// this layer carries them in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trans {

// Answers and reports whose values the server chooses; carried unchanged.
enum MigrateLocalPrinter : int16_t {};   // answer to command 13
enum MigratePrinter : int16_t {};        // answer to command 20
enum MigratePrinterResult : int16_t {};  // command 21
enum PrinterAction : int16_t {};         // command 22

// The fifteen fields of one inventory printer, in wire order: str, nine
// wstr, str, wstr, u16, wstr, u8.
struct InventoryPrinterFields {
    std::string text1;
    std::wstring wide[9];
    std::string text11;
    std::wstring text12;
    uint16_t number13 = 0;
    std::wstring text14;
    uint8_t value15 = 0;

    bool operator==(const InventoryPrinterFields&) const = default;
};

class CTQPMessage;

// The printer record: the fifteen fields in order. The reader throws the
// record's texts when it ends early.
void writeInventoryPrinter(CTQPMessage& record, const InventoryPrinterFields& printer);
void readInventoryPrinter(CTQPMessage& record, InventoryPrinterFields& printer);

// The workstation's inventory item (the operation object keeps a list).
struct CTQPInventoryItem : InventoryPrinterFields {};

// The server half's copy of an inventory printer.
struct CInventoryPrinter : InventoryPrinterFields {};

// Most printers one inventory can carry: the count travels as u16.
inline constexpr size_t kMaxInventoryPrinters = 65535;

// One print job of command 53. The fields travel in this order; clientIp is
// not sent: the server half fills it with the peer's address.
struct COInventoryPrintJob {
    int32_t integers[3] = {0, 0, 0};
    int16_t shorts[7] = {0, 0, 0, 0, 0, 0, 0};
    std::wstring text1;
    int16_t short8 = 0;
    std::wstring texts[15];
    int16_t short9 = 0;
    std::wstring text2;
    uint8_t byte1 = 0;
    uint8_t byte2 = 0;
    int32_t integer4 = 0;
    std::string clientIp;
};

// Inventory header kept between createInventory and sendInventory, in the
// parameter order of createInventory.
struct InventoryHeader {
    std::wstring text1;
    std::wstring text2;
    std::wstring text3;
    short kept = 0; // not sent
    uint32_t number1 = 0;
    uint32_t number2 = 0;
    uint16_t shorts[3] = {0, 0, 0};
    std::wstring text4;
    uint8_t flag = 0;
};

} // namespace trans
