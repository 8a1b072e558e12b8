// Writes the daemon's English strings table for the localisation bundle: every key of
// the translation table gets the built-in English text of its message id, so an
// installed daemon resolves each message as it would without the bundle.
//   make_strings <output .strings file>
#include "pellorad/pellorad/Localization/TranslationTable.h"
#include "common/trans/CTQPCommClass/MessageTexts.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

// A quoted text of the strings format.
std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output .strings file>\n", argv[0]);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "/* The daemon's messages to users, in English. Keys are the daemon's string keys;\n"
           "   %1% to %4% stand for the message's arguments. */\n";
    std::set<uint32_t> written;
    for (const i18n::TranslationRow& row : i18n::translationTable) {
        if (row.key == i18n::kNoTranslationKey || row.key == i18n::kNoTranslationKey2)
            continue;
        if (!written.insert(row.key).second)
            continue;  // the first row of a key decides, as the lookup does
        const std::string text = W2UTF8(i18n::getMsg(row.msgId));
        out << Quoted(std::to_string(row.key)) << " = " << Quoted(text) << ";\n";
    }
    out.close();
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
