// Client-billing commands of the test server: active (50), caption (46), set
// billing code (47), cancel or OK (48) and the code search (49).
#pragma once

#include "tests/support/tqpserver/Commands.h"
#include "tests/support/tqpserver/ScriptSupport.h"
#include "common/trans/CTQPCommClass/ClientBilling.h"

#include <string>
#include <vector>

namespace tqpserver {

struct Arrival;

// Arrival value of commands 50 and 46: the session token.
struct BillingTokenArrival {
    std::string token;
};

// Answer to command 50.
struct BillingActiveAnswer {
    AnswerMode mode = AnswerMode::Reply;
    char active = 1;
    std::wstring text;
    bool flag = false;
};

// Answer to command 46.
struct BillingCaptionAnswer {
    AnswerMode mode = AnswerMode::Reply;
    trans::ClientBillingCaption caption;
};

// Answer to command 47. Arrival value: trans::SetClientBillingCode.
struct SetBillingCodeAnswer {
    AnswerMode mode = AnswerMode::Reply;
    trans::SetClientBillingCodeReply reply;
};

// Arrival value of command 48.
struct BillingCancelOrOkArrival {
    std::string token;
    std::string ticketId;
    bool confirmed = false;
};

// The codes command 49 searches: those whose code or name holds the search
// text (case-insensitive; an empty text matches all), at most the request's
// maximum (0: no limit). Arrival value: BillingSearchArrival.
struct BillingSearchAnswer {
    AnswerMode mode = AnswerMode::Reply;
    std::vector<trans::CTQPBillingCodeBillingCode> codes;
};
struct BillingSearchArrival {
    std::string token;
    bool flag = false;
    std::wstring searchText;
    unsigned int maximum = 0;
    size_t found = 0;
};

// The codes of `codes` that a search for `text` with `maximum` finds.
std::vector<trans::CTQPBillingCodeBillingCode> searchBillingCodes(
    const std::vector<trans::CTQPBillingCodeBillingCode>& codes, const std::wstring& text, unsigned int maximum);

// Text of pellora-test-server's line for an arrival of this family; empty for others.
std::string describeBillingArrival(const Arrival& arrival);

} // namespace tqpserver
