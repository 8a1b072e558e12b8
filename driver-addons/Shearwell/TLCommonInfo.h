// The cutting-position panel's CommonInfo: its setting-information list (every entry
// checked when it is made), strings, printer description, print settings and the upper
// limit of each margin edge.
#pragma once

#include "driver-addons/pdehost/sdk/rv2/CommonInfo.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

inline constexpr const char* TLCISettingInfoName = "Shearwell-SettingInfo";
inline constexpr const char* TLCIKeyDefaultValue = "DefaultValue";
inline constexpr const char* TLCIKeyTicketKey = "TicketKey";
inline constexpr const char* TLCIKeyID = "ID";
inline constexpr const char* TLCIKeyWording = "Wording";
inline constexpr const char* TLCISubKeyValid = "Valid";
inline constexpr const char* TLCISubKeyImageDirection = "ImageDirection";
inline constexpr const char* TLCISubKeyPosition = "Position";
inline constexpr const char* TLCISubKeyMarginTop = "MarginTop";
inline constexpr const char* TLCISubKeyMarginBottom = "MarginBottom";
inline constexpr const char* TLCISubKeyMarginLeft = "MarginLeft";
inline constexpr const char* TLCISubKeyMarginRight = "MarginRight";
inline constexpr const char* TLCISubKeyMarginMin = "MarginMin";
inline constexpr const char* TLCISubKeyMarginMax = "MarginMax";
inline constexpr const char* TLCISubKeyMarginLimit = "MarginLimit";
inline constexpr const char* TLCISubKeyPanelKind = "PanelKind";
inline constexpr const char* TLCISubKeyMinLabel = "MinLabelForValueRange";
inline constexpr const char* TLCISubKeyMaxLabel = "MaxLabelForValueRange";
inline constexpr const char* TLCINameMarginTop = "Top";
inline constexpr const char* TLCINameMarginBottom = "Bottom";
inline constexpr const char* TLCINameMarginLeft = "Left";
inline constexpr const char* TLCINameMarginRight = "Right";
inline constexpr const char* TLCIPpdKeyMarginTop = "OMMaxTrimLockMarginTop";
inline constexpr const char* TLCIPpdKeyMarginBottom = "OMMaxTrimLockMarginBottom";
inline constexpr const char* TLCIPpdKeyMarginLeft = "OMMaxTrimLockMarginLeft";
inline constexpr const char* TLCIPpdKeyMarginRight = "OMMaxTrimLockMarginRight";
inline constexpr const char* TLCILimitKey = "Limit";

class OmrelTLCommonInfoRV2 final : public rv2::CommonInfoBase {
public:
    // None without a host or bundle, or when the list is missing, is no dictionary, lacks
    // an entry or holds one of the wrong type, or its lowest margin is above its highest.
    static std::shared_ptr<OmrelTLCommonInfoRV2> create(pde::HostInfo* callback,
                                                        std::shared_ptr<const pdekit::Bundle> bundle)
    {
        return CommonInfoBase::create<OmrelTLCommonInfoRV2>(callback, std::move(bundle), TLCISettingInfoName);
    }

    const std::string& defaultValid() const { return defaultValid_; }
    const std::string& defaultImageDirection() const { return defaultDirection_; }
    const std::string& defaultPosition() const { return defaultPosition_; }
    // None for anything but "Top", "Bottom", "Left", "Right".
    std::optional<int64_t> defaultMarginValue(const std::string& edge) const;
    int64_t defaultMarginMin() const { return marginMin_; }
    int64_t defaultMarginMax() const { return marginMax_; }
    int64_t defaultMarginLimit() const { return marginLimit_; }
    const std::string& panelKindID() const { return panelKind_; }
    const std::string& ticketKeyValid() const { return keyValid_; }
    const std::string& ticketKeyImageDirection() const { return keyDirection_; }
    const std::string& ticketKeyPosition() const { return keyPosition_; }
    std::optional<std::string> ticketKeyMargin(const std::string& edge) const;
    const std::string& minLabelForIntegerValueRange() const { return minLabel_; }
    const std::string& maxLabelForIntegerValueRange() const { return maxLabel_; }

    // The edge's upper limit; none for a name that is not an edge.
    std::optional<int64_t> marginLimit(const std::string& edge) const;
    bool TLCIIsValidMarginName(const std::string& edge) const { return marginInfo_.count(edge) != 0; }
    void TLCIRegisterMarginInfo();
    int64_t TLCIVerifyMarginLimit(std::optional<int64_t> candidate) const;
    const std::map<std::string, std::map<std::string, int64_t>>& marginInfoDictionary() const { return marginInfo_; }

    using rv2::CommonInfoBase::CommonInfoBase;

protected:
    // Also works out the margin limits once the list is good.
    bool load() override;

private:
    struct Edge {
        const char* name;
        const char* valueKey;
        const char* attribute;
    };
    static const Edge* findEdge(const std::string& edge);

    std::string defaultValid_, defaultDirection_, defaultPosition_;
    std::map<std::string, int64_t> defaultMargins_;
    std::map<std::string, std::string> marginKeys_;
    int64_t marginMin_ = 0, marginMax_ = 0, marginLimit_ = 0;
    std::string panelKind_, keyValid_, keyDirection_, keyPosition_, minLabel_, maxLabel_;
    std::map<std::string, std::map<std::string, int64_t>> marginInfo_;
};
