/*
 * Holds the rules behind the billing panels: it maps a slider position to a validity, builds the
 * request from the applied choice, reads replies leniently and keeps the list of recent codes.
 * BillingValidityAt is the centre, as both the shown text and the sent text come from its result,
 * translated for one and plain for the other. The recent codes are loaded into a vector, changed
 * there by AddToMostRecentCodes, and reach the preferences only through StoreMostRecentCodes.
 */
#include "PelloraHelper/PelloraHelper/BillingRules.h"

#include "Common/PreferenceDomain.h"
#include "Common/PropertyList.h"
#include "PelloraHelper/PelloraHelper/PanelText.h"

#include <algorithm>
#include <cmath>

std::string CBBillingCode::getAllowedYN() const
{
    return LocalizedText(allowed ? "YES" : "NO");
}

std::string CBBillingCode::selectionText() const
{
    return WithArguments("%@ (%@)", {name, code});
}

std::string BillingValidity::text(bool localized) const
{
    return WithArguments("%@ %@", {amount, localized ? LocalizedText(unit.c_str()) : unit});
}

BillingValidity BillingValidityAt(double value, bool enableThisJobOnly)
{
    // NaN is replaced first because clamp would pass it through, and converting it to int below is
    // undefined.
    value = std::clamp(std::isnan(value) ? 0.0 : value, 0.0, kValiditySliderMaximum);
    const int n = static_cast<int>(std::floor(value));
    // f is the position within the segment and scales that segment's range; whole then cuts off
    // the fraction. So 0.5 gives 7 minutes, 2.5 gives 45 minutes, 3.5 gives 2 hours and 4.5 gives
    // 14 hours.
    const double f = value - n;
    const auto whole = [](double amount) { return std::to_string(static_cast<int>(amount)); };
    switch (n) {
    case 0:
        // With this option the whole first segment means one job, wherever the slider stands in
        // it.
        if (enableThisJobOnly)
            return {"1", "job", true};
        return {whole(15 * f), "minutes"};
    case 1:
        return {whole(15 + 15 * f), "minutes"};
    case 2:
        return {whole(30 + 30 * f), "minutes"};
    case 3:
        return {whole(1 + 3 * f), "hours"};
    case 4:
        return {whole(4 + 20 * f), "hours"};
    case 5:
        return {"1", "days"};
    // After the clamp only position 6 arrives here.
    default:
        return {"100000", "days"};
    }
}

std::string BillingValidityDisplay(double value, bool enableThisJobOnly)
{
    // The exact comparison works because SnapBillingSlider returns this very constant.
    if (value == kValiditySliderMaximum)
        return LocalizedText("Never");
    return BillingValidityAt(value, enableThisJobOnly).text(true);
}

double SnapBillingSlider(double value)
{
    // Position 5 itself stays at "1 days"; 5.3 shows that too while dragging but becomes 6 on
    // release.
    return value > 5 ? kValiditySliderMaximum : value;
}

std::string FirstTickLabel(bool enableThisJobOnly)
{
    return enableThisJobOnly ? "1 job" : LocalizedText("0 min");
}

BillingChoice ApplyChoice(const std::string& comboText, const std::string& codeFieldText, double sliderValue,
                          bool enableThisJobOnly, const std::string& ticketId)
{
    BillingChoice choice;
    choice.code = comboText.empty() ? codeFieldText : comboText;
    const BillingValidity validity = BillingValidityAt(sliderValue, enableThisJobOnly);
    // Just one of ticketId and validTime is filled in; the other stays empty.
    if (validity.thisJob)
        choice.ticketId = ticketId;
    else
        choice.validTime = validity.text(false);
    return choice;
}

SetBillingReply ReadSetBillingReply(const std::optional<PlistValue>& reply)
{
    SetBillingReply read;
    const ValueDictionary* dictionary = reply ? reply->dictionary() : nullptr;
    if (dictionary == nullptr)
        return read;
    if (const auto close = dictionary->find("close"); close != dictionary->end()) {
        // The integer 1 alone closes the panel; a boolean or another number leaves it open.
        if (const std::int64_t* number = close->second.integer())
            read.close = *number == 1;
    }
    read.text = DictionaryText(*dictionary, "text").value_or("");
    read.codeText = DictionaryText(*dictionary, "codetext").value_or("");
    return read;
}

std::optional<std::vector<CBBillingCode>> ReadBillingSearchReply(const std::optional<PlistValue>& reply)
{
    const ValueArray* array = reply ? reply->array() : nullptr;
    // An empty array is different: it yields an empty list, which replaces the shown results.
    if (array == nullptr)
        return std::nullopt;
    std::vector<CBBillingCode> codes;
    for (const PlistValue& entry : *array) {
        const ValueDictionary* dictionary = entry.dictionary();
        if (dictionary == nullptr)
            continue;
        CBBillingCode code;
        code.name = DictionaryText(*dictionary, "name").value_or("");
        code.code = DictionaryText(*dictionary, "code").value_or("");
        // The flag may come as an integer or a boolean; anything else leaves it false.
        if (const auto allowed = dictionary->find("allowed"); allowed != dictionary->end()) {
            if (const std::int64_t* number = allowed->second.integer())
                code.allowed = *number != 0;
            else if (const bool* flag = allowed->second.boolean())
                code.allowed = *flag;
        }
        codes.push_back(std::move(code));
    }
    return codes;
}

ActiveCodeDisplay ActiveCodeDisplayFor(const std::string& code, bool comboEmpty)
{
    if (!code.empty())
        return {code, LocalizedText("YES"), code, true};
    // Without a current code the combo box is left alone, and OK depends on whether it already
    // holds something.
    return {"-", LocalizedText("NO"), std::nullopt, !comboEmpty};
}

std::string SelectedCodeField(const std::string& code)
{
    return code.empty() ? "-" : code;
}

void AddToMostRecentCodes(std::vector<std::string>& codes, const std::string& code)
{
    if (code.empty())
        return;
    const auto old = std::find(codes.begin(), codes.end(), code);
    const bool known = old != codes.end();
    // The index is taken before the insertion, which invalidates the iterator. Adding C to {A, B,
    // C} finds index 2, makes {C, A, B, C} and erases index 3, leaving {C, A, B}.
    const std::size_t oldIndex = static_cast<std::size_t>(old - codes.begin());
    codes.insert(codes.begin(), code);
    if (known)
        codes.erase(codes.begin() + static_cast<std::ptrdiff_t>(oldIndex + 1));
    else if (codes.size() > kMostRecentCodesLimit)
        codes.pop_back();
}

std::vector<std::string> LoadMostRecentCodes()
{
    PreferenceDomain& domain = UserPreferenceDomain();
    domain.Synchronize();
    std::vector<std::string> codes;
    const PlistPtr stored = domain.CopyValue(kCBCodesKey);
    if (!stored || plist_get_node_type(stored.get()) != PLIST_ARRAY)
        return codes;
    const uint32_t count = plist_array_get_size(stored.get());
    // The limit counts accepted texts, so skipped entries use up no place.
    for (uint32_t i = 0; i < count && codes.size() < kMostRecentCodesLimit; ++i) {
        if (const auto text = CFStringToCString(plist_array_get_item(stored.get(), i)))
            codes.push_back(*text);
    }
    return codes;
}

bool StoreMostRecentCodes(const std::vector<std::string>& codes)
{
    PlistPtr array(plist_new_array());
    // The array takes ownership of each appended node, so none is freed here.
    for (const std::string& code : codes)
        plist_array_append_item(array.get(), plist_new_string(code.c_str()));
    PreferenceDomain& domain = UserPreferenceDomain();
    domain.SetValue(kCBCodesKey, std::move(array));
    return domain.Synchronize();
}
