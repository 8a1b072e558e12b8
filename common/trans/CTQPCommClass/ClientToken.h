// A client session token, held as a wide text (one character per token byte).
#pragma once

#include <string>

namespace common {

class ClientToken {
public:
    ClientToken() = default;

    ClientToken& operator=(const std::wstring& token)
    {
        m_token = token;
        return *this;
    }

    operator std::wstring() const { return m_token; }
    // Each wide character cut to one byte.
    operator std::string() const { return to_string(); }
    std::string to_string() const;

    // The token itself, for callers that fill or read it in place.
    std::wstring& token() { return m_token; }
    const std::wstring& token() const { return m_token; }

private:
    std::wstring m_token;
};

} // namespace common
