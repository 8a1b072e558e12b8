/*
 * Walks the table from its first row and returns the first match, with both reserved keys turned
 * into an empty result: id 3 gives 342, id 79 (key 1000) gives none.
 */
#include "pellorad/pellorad/Localization/TranslationTable.h"

namespace i18n {

std::optional<uint32_t> translationKey(unsigned msgId)
{
    for (const TranslationRow& row : translationTable) {
        if (row.msgId != msgId)
            continue;
        if (row.key == kNoTranslationKey || row.key == kNoTranslationKey2)
            return std::nullopt;
        return row.key;
    }
    return std::nullopt;
}

} // namespace i18n
