// Built-in English texts of the server's message ids.
#pragma once

namespace i18n {

// Highest id of the built-in table.
inline constexpr unsigned kLastMsgId = 121;

// The English text of a message id, with %1%..%4% placeholders; an id without a
// text (or above kLastMsgId) gives an empty text. Never null; static storage.
const wchar_t* getMsg(unsigned id);

} // namespace i18n
