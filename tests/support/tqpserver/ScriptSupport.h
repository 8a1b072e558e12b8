// What the log-in, billing and message families of the test server share: how
// a scripted command is answered and how received texts enter its lines.
#pragma once

#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <string>

namespace tqpserver {

// Reply: the scripted answer. Drop: the connection is closed without one.
enum class AnswerMode { Reply, Drop };

// A scripted answer of mode Drop.
template <typename Answer>
Answer droppingAnswer()
{
    Answer answer;
    answer.mode = AnswerMode::Drop;
    return answer;
}

// True when the connection was closed without an answer (mode Drop).
inline bool dropped(AnswerMode mode, trans::CTQPCommClass& connection)
{
    if (mode != AnswerMode::Drop)
        return false;
    connection.disconnectAbruptlyToTriggerRedundancyPrintOnClient();
    return true;
}

// A received text for one line of output: UTF-8, control characters as '?'.
inline std::string printable(const std::wstring& text)
{
    std::wstring shown = text;
    for (wchar_t& c : shown) {
        if (static_cast<uint32_t>(c) < 0x20 || c == 0x7F)
            c = L'?';
    }
    return W2UTF8(shown.c_str());
}

inline std::string printable(const std::string& text)
{
    std::string shown = text;
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    return shown;
}

} // namespace tqpserver
