// The colour-balance settings: a base setting (also the panel's non-target setting) and
// the integer setting with its range, default, items and UI-constraint rules.
#pragma once

#include "driver-addons/Huetuner/BAItems.h"

#include "driver-addons/pdehost/sdk/Bundle.h"
#include "driver-addons/pdehost/sdk/PdeApi.h"

#include <cups/ppd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Common base that lets the collector keep its settings in one list. The value and ticket methods
// are empty here, so the non-target setting can be a plain instance and answer such calls without
// effect.
class OmrelBASettingRV1 {
public:
    // The ConstraintInfo dictionary, bundle and printer description are required. With
    // an entry, its "TicketKey", "SettingName" and "SummaryInfoName" texts are too;
    // without one it is the non-target setting "UIItemCollector".
    static std::unique_ptr<OmrelBASettingRV1> create(const pdekit::PlistValue* settingInfo,
                                                     const pdekit::PlistValue* constraintInfo,
                                                     std::shared_ptr<const pdekit::Bundle> bundle, ppd_file_t* ppd);
    virtual ~OmrelBASettingRV1() = default;

    // Hands over the settings that rules may refer to and the items this setting drives. A second
    // call replaces both lists, as happens when the form is built again.
    virtual void setRelatedSettings(const std::vector<OmrelBASettingRV1*>& related,
                                    std::vector<OmrelBAItemRV1*> targets);
    virtual void setViewState(bool available);
    void setViewStateByTag(bool available, int tag);
    const std::string& getSettingName() const { return settingName_; }
    const std::string& getSummaryInfoName() const { return summaryName_; }
    const std::string& ticketKey() const { return ticketKey_; }

    virtual void checkUI(pde::PrintSettings*) {}
    virtual void getTicket(pde::PrintSettings*) {}
    virtual void setTicket(pde::PrintSettings*) {}
    virtual void checkValue() {}
    virtual void applyUIConstraint(pde::PrintSettings*) {}
    // nullopt means there is no value to compare, and rules that test a setting skip it.
    virtual std::optional<std::string> getValueString() const { return std::nullopt; }
    virtual bool checkUIConstraintCondition(const pdekit::PlistValue&) const { return false; }

protected:
    OmrelBASettingRV1() = default;
    bool initBase(const pdekit::PlistValue* settingInfo, const pdekit::PlistValue* constraintInfo,
                  std::shared_ptr<const pdekit::Bundle> bundle, ppd_file_t* ppd);

    std::string ticketKey_;
    // Own copy, with the rule's index as the key: "0", "1" and so on.
    pdekit::PlistValue constraintInfo_;
    // Neither this list nor the item list below owns its objects; the collector does, and it must
    // keep them alive while the setting uses them.
    std::vector<OmrelBASettingRV1*> relatedSettings_;
    std::vector<OmrelBAItemRV1*> handlingTarget_;
    std::string settingName_;
    std::string summaryName_;
    // Filled by the integer setting from "RangeLabelWording" and used by rangeText; empty in the
    // non-target setting.
    std::string valueRangeLabelLocalizeKey_, maxValueRangeLabelKey_, minValueRangeLabelKey_;
    ppd_file_t* ppd_ = nullptr;
    std::shared_ptr<const pdekit::Bundle> bundleInfo_;
};

// Clamps its value at chosen points, not on every write, so a number just loaded or a range just
// changed can disagree until checkValue runs.
class OmrelBAIntegerSettingRV1 final : public OmrelBASettingRV1 {
public:
    // None when any argument is missing or the entry lacks a key, holds too few ":" parts
    // or non-numbers, or its range has min above max.
    static std::unique_ptr<OmrelBAIntegerSettingRV1> create(const pdekit::PlistValue* settingInfo,
                                                            const pdekit::PlistValue* constraintInfo,
                                                            std::shared_ptr<const pdekit::Bundle> bundle,
                                                            ppd_file_t* ppd);

    void setRelatedSettings(const std::vector<OmrelBASettingRV1*>& related,
                            std::vector<OmrelBAItemRV1*> targets) override;
    void setViewState(bool available) override;
    void checkValue() override;
    void setStringValue(const std::string& text);
    void setIntValue(int32_t value);
    void getTicket(pde::PrintSettings* settings) override;
    void setTicket(pde::PrintSettings* settings) override;
    void checkUI(pde::PrintSettings* settings) override;
    void applyUIConstraint(pde::PrintSettings* settings) override;
    bool checkUIConstraintCondition(const pdekit::PlistValue& rule) const override;
    // Changes the fallback only; the current value and the text fields stay as they are.
    void setDefault(int32_t value) { default_ = value; }
    int32_t getValue() const { return value_; }
    // Plain decimal text, the same form that setTicket stores and that "Value" conditions compare.
    std::optional<std::string> getValueString() const override { return std::to_string(value_); }
    int32_t max() const { return max_; }
    int32_t min() const { return min_; }
    int32_t defaultValue() const { return default_; }

private:
    OmrelBAIntegerSettingRV1() = default;
    std::string rangeText() const;

    int32_t value_ = 0;
    // The range and default start from the entry, but "Range" and "Default" rules can change them
    // later, so code must not cache them.
    int32_t max_ = 0;
    int32_t min_ = 0;
    int32_t default_ = 0;
    std::vector<std::string> rangeLabelInfoList_;
};
