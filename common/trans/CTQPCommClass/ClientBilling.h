// Records of the client-billing exchange: the dialog's texts, the chosen code and
// the server's answer, and one code found by a search.
#pragma once

#include "common/trans/CTQPCommClass/UntranslatedString.h"

#include <cstdint>
#include <string>

namespace trans {

struct ClientBillingCaption {
    UntranslatedString caption;
    std::string narrowText;
    UntranslatedString codeText;
    UntranslatedString resultText;
};

struct SetClientBillingCode {
    std::string sessionToken;
    std::wstring billingCode;
    std::string ticketId;
    std::wstring validTime;
};

struct SetClientBillingCodeReply {
    bool accepted = false;
    UntranslatedString firstMessage;
    UntranslatedString secondMessage;
};

// One billing code of a search result. The further texts and value belong to
// the server; the workstation only passes them on.
struct CTQPBillingCodeBillingCode {
    int32_t allowed = 0;       // 1 when the code may be used
    int32_t furtherValue = 0;
    std::wstring code;
    std::wstring name;
    std::wstring furtherText;  // the text sent after the code
    std::wstring furtherText2; // the text sent after the name
};

} // namespace trans
