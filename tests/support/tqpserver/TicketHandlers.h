// Ticket questions and print orders at the test server: it pushes ticket
// parsing (34), the token question (37) and print orders (54) to its
// workstation, naming its own address for the answers (35, 38, 55), and
// answers the ticket-status question (59) from its script.
#pragma once

#include "tests/support/tqpserver/Commands.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tqpserver {

class TestServer;

// Arrival value of command 35.
struct ParseTicketArrival {
    char format = 0;
    std::string ticketId;
    short value1 = 0; // total pages (format 2)
    short value2 = 0;
    char status = 0;
    short value3 = 0; // grey pages (format 2)
    short value4 = 0; // colour pages (format 2)
    int value = 0;
};

// Arrival value of command 38.
struct TokenForTicketArrival {
    std::string ticketId;
    std::string token;
    char status = 0;
};

// Arrival value of command 55.
struct PrintOrderResultArrival {
    std::string field1;
    short field2 = 0;
};

// Arrival value of command 59; the answer is the scripted bool (default true).
struct TicketStatusArrival {
    std::string ticketId;
    bool answered = false;
};

struct ParseTicketOutcome {
    // requestParse and the workstation's two numbers.
    int requestResult = -1;
    int number1 = 0;
    int number2 = 0;
    // requestParseSendTicketId.
    int sendResult = -1;
};

ParseTicketOutcome pushParseTicket(const TestServer& server, const std::string& ticketId, short ticketType,
                                   int value);
int pushTokenForTicket(const TestServer& server, const std::string& ticketId);

struct PrintOrder {
    std::string field1;
    short field2 = 0;
    std::wstring field3;
    std::wstring field4;
    std::wstring field5;
    std::vector<uint8_t> data;
};

int pushPrintOrder(const TestServer& server, const PrintOrder& order);

} // namespace tqpserver
