/*
 * Builds settings from property-list entries and keeps an integer value in step between memory,
 * the panel's items and the print ticket. A setting is created from its entry, then given its
 * items through setRelatedSettings; until then the item loops do nothing. checkUI pulls edits from
 * the items, setTicket clamps and stores the number, and getTicket reads it back into the text
 * fields. applyUIConstraint then runs the rules aimed at this setting, which may change its value,
 * range, default or availability.
 */
#include "driver-addons/Huetuner/BASetting.h"

#include "driver-addons/pdehost/sdk/Text.h"

#include <limits>

namespace {

using pdekit::PlistValue;

std::optional<std::string> Text(const PlistValue* dict, const char* key)
{
    const PlistValue* value = dict ? dict->find(key) : nullptr;
    return value && value->kind == PlistValue::Kind::String ? std::optional<std::string>(value->text) : std::nullopt;
}

// Empty parts are kept: "a::b" gives three parts and an empty text gives one, so callers can
// insist on an exact number of parts.
std::vector<std::string> Split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(by, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// "min:max": exactly two integers, min not above max.
bool ParseRange(const std::string& text, int32_t* min, int32_t* max)
{
    const auto parts = Split(text, ':');
    // The minimum may already be written when the second part fails, so the outputs count only on
    // true. "-20:20" passes; "20:-20" and "1:2:3" fail.
    return parts.size() == 2 && pdekit::ParseInt32(parts[0], min) && pdekit::ParseInt32(parts[1], max)
           && *min <= *max;
}

int32_t Saturate(int64_t value)
{
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

} // namespace

std::unique_ptr<OmrelBASettingRV1> OmrelBASettingRV1::create(const PlistValue* settingInfo,
                                                             const PlistValue* constraintInfo,
                                                             std::shared_ptr<const pdekit::Bundle> bundle,
                                                             ppd_file_t* ppd)
{
    std::unique_ptr<OmrelBASettingRV1> setting(new OmrelBASettingRV1());
    if (!setting->initBase(settingInfo, constraintInfo, std::move(bundle), ppd))
        return nullptr;
    return setting;
}

// First stage of both create methods. The constraint dictionary is copied, but the printer
// description is kept as a bare pointer and must outlive the setting.
bool OmrelBASettingRV1::initBase(const PlistValue* settingInfo, const PlistValue* constraintInfo,
                                 std::shared_ptr<const pdekit::Bundle> bundle, ppd_file_t* ppd)
{
    if (!constraintInfo || constraintInfo->kind != PlistValue::Kind::Dictionary || !bundle || !ppd)
        return false;
    constraintInfo_ = *constraintInfo;
    bundleInfo_ = std::move(bundle);
    ppd_ = ppd;
    if (!settingInfo) {
        settingName_ = "UIItemCollector";
        return true;
    }
    const auto key = Text(settingInfo, "TicketKey");
    const auto name = Text(settingInfo, "SettingName");
    const auto summary = Text(settingInfo, "SummaryInfoName");
    if (!key || !name || !summary)
        return false;
    ticketKey_ = *key;
    settingName_ = *name;
    summaryName_ = *summary;
    return true;
}

void OmrelBASettingRV1::setRelatedSettings(const std::vector<OmrelBASettingRV1*>& related,
                                           std::vector<OmrelBAItemRV1*> targets)
{
    relatedSettings_ = related;
    handlingTarget_ = std::move(targets);
}

void OmrelBASettingRV1::setViewState(bool available)
{
    for (auto* target : handlingTarget_)
        if (auto* item = dynamic_cast<ViewAvailableInterface*>(target))
            item->setViewAvailable(available);
}

void OmrelBASettingRV1::setViewStateByTag(bool available, int tag)
{
    // This does not go through the virtual setViewState, so an integer setting keeps its value
    // even when the tagged items are switched off.
    for (auto* target : handlingTarget_)
        if (auto* item = dynamic_cast<ViewAvailableInterface*>(target); item && target->tag() == tag)
            item->setViewAvailable(available);
}

std::unique_ptr<OmrelBAIntegerSettingRV1> OmrelBAIntegerSettingRV1::create(const PlistValue* settingInfo,
                                                                           const PlistValue* constraintInfo,
                                                                           std::shared_ptr<const pdekit::Bundle> bundle,
                                                                           ppd_file_t* ppd)
{
    std::unique_ptr<OmrelBAIntegerSettingRV1> setting(new OmrelBAIntegerSettingRV1());
    // initBase accepts a null entry as the non-target case, so it is refused here before
    // settingInfo is dereferenced below.
    if (!settingInfo || !setting->initBase(settingInfo, constraintInfo, std::move(bundle), ppd))
        return nullptr;
    const auto range = Text(settingInfo, "Range");
    const auto wording = Text(settingInfo, "RangeLabelWording");
    if (!range || !wording || !ParseRange(*range, &setting->min_, &setting->max_))
        return nullptr;
    // The order is minimum placeholder, maximum placeholder, key of the localized text. With
    // "A:B:K", a text "A to B" under K and a range of -20 to 20, rangeText gives "-20 to 20".
    setting->rangeLabelInfoList_ = Split(*wording, ':');
    if (setting->rangeLabelInfoList_.size() != 3)
        return nullptr;
    setting->minValueRangeLabelKey_ = setting->rangeLabelInfoList_[0];
    setting->maxValueRangeLabelKey_ = setting->rangeLabelInfoList_[1];
    setting->valueRangeLabelLocalizeKey_ = setting->rangeLabelInfoList_[2];
    const PlistValue* fallback = settingInfo->find("DefaultValue");
    if (!fallback)
        return nullptr;
    // An integer is saturated to 32 bits and a string has to parse; other kinds reject the entry.
    // Clamping to the range is left to checkValue.
    if (fallback->kind == PlistValue::Kind::Integer)
        setting->default_ = Saturate(fallback->integer);
    else if (fallback->kind != PlistValue::Kind::String || !pdekit::ParseInt32(fallback->text, &setting->default_))
        return nullptr;
    setting->value_ = setting->default_;
    return setting;
}

void OmrelBAIntegerSettingRV1::setRelatedSettings(const std::vector<OmrelBASettingRV1*>& related,
                                                  std::vector<OmrelBAItemRV1*> targets)
{
    OmrelBASettingRV1::setRelatedSettings(related, std::move(targets));
    for (auto* target : handlingTarget_)
        if (auto* item = dynamic_cast<IntegerInterface*>(target))
            item->setRange(max_, min_);
}

void OmrelBAIntegerSettingRV1::setViewState(bool available)
{
    // Switching off also resets the value. Going through setIntValue clamps the default and shows
    // it in the text fields.
    if (!available)
        setIntValue(default_);
    OmrelBASettingRV1::setViewState(available);
}

// Both ends are inclusive: with -20 to 20, 35 becomes 20. ParseRange refuses min above max, so the
// two tests cannot undo each other.
void OmrelBAIntegerSettingRV1::checkValue()
{
    if (value_ > max_)
        value_ = max_;
    if (value_ < min_)
        value_ = min_;
}

void OmrelBAIntegerSettingRV1::setStringValue(const std::string& text)
{
    setIntValue(pdekit::LeadingInt32(text));
}

void OmrelBAIntegerSettingRV1::setIntValue(int32_t value)
{
    value_ = value;
    checkValue();
    for (auto* target : handlingTarget_)
        if (auto* field = dynamic_cast<TextFieldInterface*>(target))
            field->setString(std::to_string(value_));
}

// Takes the ticket's value, or the default when there is no ticket or no entry for the key. The
// clamp comes through setStringValue and needs a text field among the items; without one the
// number stays as read until checkValue runs.
void OmrelBAIntegerSettingRV1::getTicket(pde::PrintSettings* settings)
{
    const auto stored = settings ? settings->value(ticketKey_) : std::nullopt;
    value_ = stored ? pdekit::LeadingInt32(*stored) : default_;
    for (auto* target : handlingTarget_)
        if (dynamic_cast<TextFieldInterface*>(target))
            setStringValue(std::to_string(value_));
}

void OmrelBAIntegerSettingRV1::setTicket(pde::PrintSettings* settings)
{
    checkValue();
    // When the value cannot be stored, the setting falls back to what the ticket holds, or to the
    // default without a ticket.
    if (!settings || !settings->setValue(ticketKey_, std::to_string(value_), false))
        getTicket(settings);
}

std::string OmrelBAIntegerSettingRV1::rangeText() const
{
    std::string text = bundleInfo_->localizedString(valueRangeLabelLocalizeKey_);
    text = pdekit::ReplaceAll(text, maxValueRangeLabelKey_, std::to_string(max_));
    return pdekit::ReplaceAll(text, minValueRangeLabelKey_, std::to_string(min_));
}

void OmrelBAIntegerSettingRV1::checkUI(pde::PrintSettings* settings)
{
    // The value on entry is the reference for a typed edit: a field still showing it cannot
    // overwrite steps already added in this loop.
    const int32_t start = value_;
    for (auto* target : handlingTarget_) {
        if (auto* field = dynamic_cast<TextFieldInterface*>(target)) {
            if (field->getInt() != start)
                value_ = field->getInt();
        } else if (auto* stepper = dynamic_cast<StepperInterface*>(target)) {
            // Steps add to what the loop has so far: with 10 stored, 12 typed and one step up, the
            // result is 13. The 64-bit sum cannot wrap at the 32-bit limit.
            value_ = Saturate(static_cast<int64_t>(value_) + stepper->getSteps());
        } else if (auto* label = dynamic_cast<OmrelBALabelItemRV1*>(target)) {
            if (label->tag() == 0)
                label->applyLocalizableStrings(settingName_, *bundleInfo_);
            else if (label->tag() == 1)
                label->setRangeStrings(rangeText());
        }
    }
    setTicket(settings);
    getTicket(settings);
}

bool OmrelBAIntegerSettingRV1::checkUIConstraintCondition(const PlistValue& rule) const
{
    const auto type = Text(&rule, "ConditionType");
    const auto pattern = Text(&rule, "ConditionPattern");
    const auto wanted = Text(&rule, "ConditionValue");
    if (!type || !pattern || !wanted)
        return false;
    // With a null specifier ppdFindAttr returns the first attribute of that name, so only that one
    // is compared, as exact text.
    if (*type == "PPD") {
        ppd_attr_t* attr = ppdFindAttr(ppd_, pattern->c_str(), nullptr);
        return attr && attr->value && *wanted == attr->value;
    }
    if (*type != "Setting")
        return false;
    const auto object = Text(&rule, "ConditionObj");
    if (!object)
        return false;
    int32_t min = 0, max = 0;
    if (*pattern == "Range" && !ParseRange(*wanted, &min, &max))
        return false;
    // One matching setting is enough. The list can include this setting itself; those without a
    // value string, like the non-target one, never match.
    for (const auto* related : relatedSettings_) {
        if (related->getSettingName() != *object)
            continue;
        const auto shown = related->getValueString();
        if (!shown)
            continue;
        // Value compares text, so "5" matches a value of 5 but "05" does not. Range compares
        // numbers, ends included: 10 lies within "-10:10".
        if (*pattern == "Value" && *shown == *wanted)
            return true;
        if (*pattern == "Range") {
            const int32_t value = pdekit::LeadingInt32(*shown);
            if (min <= value && value <= max)
                return true;
        }
    }
    return false;
}

void OmrelBAIntegerSettingRV1::applyUIConstraint(pde::PrintSettings*)
{
    // Rules in index order, later ones win; a missing index or a malformed rule is skipped.
    const size_t count = constraintInfo_.dictionary.size();
    // The dictionary's size bounds the index: with keys "0", "1" and "5" the loop ends at 2 and
    // does not reach "5".
    for (size_t i = 0; i < count; ++i) {
        const PlistValue* rule = constraintInfo_.find(std::to_string(i));
        if (!rule || rule->kind != PlistValue::Kind::Dictionary)
            continue;
        // A rule without ActionObj compares unequal and is skipped. Conditions read live values,
        // so a rule applied earlier in this loop can decide whether a later one holds.
        if (Text(rule, "ActionObj") != settingName_ || !checkUIConstraintCondition(*rule))
            continue;
        const auto pattern = Text(rule, "ActionPattern");
        const auto action = Text(rule, "ActionValue");
        if (!pattern || !action)
            continue;
        if (*pattern == "Value") {
            setStringValue(*action);
        } else if (*pattern == "View") {
            if (*action == "ON")
                setViewState(true);
            else if (*action == "OFF")
                setViewState(false);
        } else if (*pattern == "Range") {
            // Parsed into locals first, so a malformed range leaves the current one in place. The
            // value is not clamped to the new range until checkValue next runs.
            int32_t min = 0, max = 0;
            if (ParseRange(*action, &min, &max)) {
                min_ = min;
                max_ = max;
            }
        } else if (*pattern == "Default") {
            default_ = pdekit::LeadingInt32(*action);
        }
    }
}
