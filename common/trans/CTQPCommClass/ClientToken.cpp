/*
 * Narrows the token to one byte per character, so U+0141 comes out as 0x41.
 */
#include "common/trans/CTQPCommClass/ClientToken.h"

namespace common {

std::string ClientToken::to_string() const
{
    std::string out;
    out.reserve(m_token.size());
    for (wchar_t c : m_token)
        out += static_cast<char>(static_cast<unsigned char>(c));
    return out;
}

} // namespace common
