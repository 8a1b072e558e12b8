// The background-numbering panel's CommonInfo: its setting-information list (every
// entry checked when it is made), strings, printer description and print settings.
#pragma once

#include "driver-addons/pdehost/sdk/rv2/CommonInfo.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Names the list that create() asks the base class to load.
inline constexpr const char* BNCISettingInfoName = "Tallyplate-SettingInfo";
// The list has two levels. This and the next four are the sections; the sub-keys after them pick
// an entry within one.
inline constexpr const char* BNCIKeyDefaultValue = "DefaultValue";
inline constexpr const char* BNCIKeyPopUpItem = "PopUpItem";
inline constexpr const char* BNCIKeyTicketKey = "TicketKey";
inline constexpr const char* BNCIKeyID = "ID";
inline constexpr const char* BNCIKeyWording = "Wording";
// A sub-key can occur in several sections: "Size" stands for a default, a list of pop-up items or
// a ticket key, depending on the section it is read with.
inline constexpr const char* BNCISubKeyValid = "Valid";
inline constexpr const char* BNCISubKeySize = "Size";
inline constexpr const char* BNCISubKeyDensity = "Density";
inline constexpr const char* BNCISubKeyColor = "Color";
inline constexpr const char* BNCISubKeyStartNumber = "StartNumber";
inline constexpr const char* BNCISubKeyStartNumberMin = "StartNumberMin";
inline constexpr const char* BNCISubKeyStartNumberMax = "StartNumberMax";
inline constexpr const char* BNCISubKeyPanelKind = "PanelKind";
inline constexpr const char* BNCISubKeyMinLabel = "MinLabelForValueRange";
inline constexpr const char* BNCISubKeyMaxLabel = "MaxLabelForValueRange";
inline constexpr const char* BNCISubKeyPrefixForSize = "PrefixForSize";
inline constexpr const char* BNCISubKeyPrefixForDensity = "PrefixForDensity";
inline constexpr const char* BNCISubKeyPrefixForColor = "PrefixForColor";
inline constexpr const char* BNCIPpdKeyColorDevice = "ColorDevice";
// Compared exactly, so a value such as "true" counts as monochrome, just as "False" does.
inline constexpr const char* BNCIPpdValDeviceTypeColor = "True";
inline constexpr const char* BNCIPpdValDeviceTypeMono = "False";
// Serves both as the default and as the single pop-up item on a monochrome printer, which keeps
// the default among the choices.
inline constexpr const char* BNCIMonoDefaultColor = "Black";

// load() fills the members and the getters only read them. Most getters return references that are
// valid while this object lives; the two colour getters return copies because their answer depends
// on the printer.
class OmrelBNCommonInfoRV2 final : public rv2::CommonInfoBase {
public:
    // None without a host or bundle, or when the list is missing, is no dictionary, lacks
    // an entry or holds one of the wrong type, or its lowest start number is above its
    // highest.
    static std::shared_ptr<OmrelBNCommonInfoRV2> create(pde::HostInfo* callback,
                                                        std::shared_ptr<const pdekit::Bundle> bundle)
    {
        // The list's name is fixed here, so a caller supplies only the host and the bundle.
        return CommonInfoBase::create<OmrelBNCommonInfoRV2>(callback, std::move(bundle), BNCISettingInfoName);
    }

    const std::string& defaultValid() const { return defaultValid_; }
    const std::string& defaultSize() const { return defaultSize_; }
    const std::string& defaultDensity() const { return defaultDensity_; }
    // "Black" on a monochrome printer.
    std::string defaultColor() const { return isColorPrinter() ? defaultColor_ : BNCIMonoDefaultColor; }
    // Kept as a number for comparing with the bounds; the ticket manager turns it into text when
    // it makes the ticket.
    int64_t defaultStartNumber() const { return defaultStartNumber_; }
    int64_t startNumberMin() const { return startNumberMin_; }
    int64_t startNumberMax() const { return startNumberMax_; }
    const std::vector<std::string>& popUpItemsForSize() const { return itemsSize_; }
    const std::vector<std::string>& popUpItemsForDensity() const { return itemsDensity_; }
    // Only "Black" on a monochrome printer.
    std::vector<std::string> popUpItemsForColor() const
    {
        // Asks the printer description on each call instead of storing the answer, as
        // defaultColor() does, so the two follow the same test.
        return isColorPrinter() ? itemsColor_ : std::vector<std::string>{BNCIMonoDefaultColor};
    }
    const std::string& panelKindID() const { return panelKind_; }
    // The ticket keys come from the list and are not the names by which the ticket manager finds
    // its tickets.
    const std::string& ticketKeyValid() const { return keyValid_; }
    const std::string& ticketKeySize() const { return keySize_; }
    const std::string& ticketKeyDensity() const { return keyDensity_; }
    const std::string& ticketKeyColor() const { return keyColor_; }
    const std::string& ticketKeyStartNumber() const { return keyStartNumber_; }
    const std::string& minLabelForIntegerValueRange() const { return minLabel_; }
    const std::string& maxLabelForIntegerValueRange() const { return maxLabel_; }
    // The three prefixes are handed to the pop-up tickets when the manager makes them.
    const std::string& prefixForLocalizeSize() const { return prefixSize_; }
    const std::string& prefixForLocalizeDensity() const { return prefixDensity_; }
    const std::string& prefixForLocalizeColor() const { return prefixColor_; }

    // "ColorDevice" is "True", exactly.
    bool isColorPrinter() const { return ppdFindAttribute(BNCIPpdKeyColorDevice) == BNCIPpdValDeviceTypeColor; }

    using rv2::CommonInfoBase::CommonInfoBase;

protected:
    // A false result means that create() gives no object, so users of the class do not meet a
    // partly read list.
    bool load() override;

private:

    // defaultColor_ holds the list's own value even on a monochrome printer; read it through
    // defaultColor(), which puts "Black" in its place.
    std::string defaultValid_, defaultSize_, defaultDensity_, defaultColor_;
    // Start at zero so that the range test in load() has defined values to compare even when a
    // number could not be read.
    int64_t defaultStartNumber_ = 0, startNumberMin_ = 0, startNumberMax_ = 0;
    // itemsColor_ is likewise the unfiltered list; popUpItemsForColor() decides whether it applies
    // to the printer.
    std::vector<std::string> itemsSize_, itemsDensity_, itemsColor_;
    std::string panelKind_;
    std::string keyValid_, keySize_, keyDensity_, keyColor_, keyStartNumber_;
    std::string minLabel_, maxLabel_, prefixSize_, prefixDensity_, prefixColor_;
};
