/*
 * Converts texts without a failure result for the caller, by reading bytes that are not valid
 * UTF-8 as Latin-1, one code point per byte.
 */
#include "Common/Client/ClientText.h"

#include "Common/PacketText.h"
#include "Common/Utf8.h"

namespace {

std::wstring WidenLatin1(std::string_view bytes)
{
    std::wstring wide;
    wide.reserve(bytes.size());
    // Without the unsigned step, byte 0xE9 could become a negative value instead of U+00E9.
    for (const char c : bytes)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return wide;
}

} // namespace

std::string TextFromBytes(std::string_view bytes)
{
    if (IsValidUtf8(bytes))
        return std::string(bytes);
    // Latin-1 code points always have a UTF-8 form.
    return WideToUtf8(WidenLatin1(bytes)).value_or(std::string());
}

std::wstring WideText(std::string_view text)
{
    if (auto wide = Utf8ToWide(text))
        return std::move(*wide);
    return WidenLatin1(text);
}

std::string FieldText(const char* field, std::size_t width)
{
    return TextFromBytes(PacketTextValue(field, width));
}
