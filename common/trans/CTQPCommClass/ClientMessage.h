// A message the server keeps for a user's session (message box, balloon, log-in
// request, web page, billing prompt); what each field means depends on the type.
#pragma once

#include "common/trans/CTQPCommClass/UntranslatedString.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace trans {

struct ClientMessage {
    int16_t type = 0;
    std::string narrowText;      // realm, message id text or domain list
    std::wstring caption;
    std::wstring text;
    std::string narrowText2;     // service
    uint32_t boxType = 0;
    bool answerRequired = false;
    bool secondFlag = false;
    UntranslatedString captionMessage;
    UntranslatedString textMessage;
    int32_t trailingValue = 0;
};

// Balloon (type 2) texts sent in resolved form are cut to these lengths.
inline constexpr size_t kBalloonCaptionLength = 63;
inline constexpr size_t kBalloonTextLength = 255;

} // namespace trans
