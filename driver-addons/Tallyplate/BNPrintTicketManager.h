// The five tickets of the background-numbering panel, made from the CommonInfo.
#pragma once

#include "driver-addons/Tallyplate/BNTraits.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

inline constexpr const char* BNPTMNameValid = "Valid";
inline constexpr const char* BNPTMNameSize = "Size";
inline constexpr const char* BNPTMNameDensity = "Density";
inline constexpr const char* BNPTMNameColor = "Color";
inline constexpr const char* BNPTMNameStartNumber = "StartNumber";

class OmrelBNPrintTicketManagerRV2 {
public:
    // None without a CommonInfo or when a ticket cannot be made. Making the tickets (in
    // the order Valid, Size, Density, Color, StartNumber) writes missing defaults.
    static std::unique_ptr<OmrelBNPrintTicketManagerRV2> create(const std::shared_ptr<OmrelBNCommonInfoRV2>& info);

    void registerTargetInstances(std::vector<rv2::ViewComponent*> targets, const std::string& ticketName);
    void setTitleToValid(const std::string& title) { ticketValid_->setTitle(title); }
    void restoreAllTicketsFailSafe();
    // The named ticket's answer; empty for a name outside the five.
    std::string restoreTicketFailSafe(const std::string& ticketName);
    void saveAllTickets();
    void restoreDefaultsExceptValid();
    void verifyAllTickets();
    void changeValue(int64_t value, const std::string& ticketName);

    std::vector<OmrelBNPrintTicketRV2*> BNPTMAllTicketsArray() const;
    std::map<std::string, OmrelBNPrintTicketRV2*> BNPTMAllTicketsDictionary() const;

    OmrelBNPrintTicketValidRV2& ticketValid() const { return *ticketValid_; }
    OmrelBNPrintTicketPopUpRV2& ticketSize() const { return *ticketSize_; }
    OmrelBNPrintTicketPopUpRV2& ticketDensity() const { return *ticketDensity_; }
    OmrelBNPrintTicketPopUpRV2& ticketColor() const { return *ticketColor_; }
    OmrelBNPrintTicketNumberRV2& ticketStartNumber() const { return *ticketStartNumber_; }

private:
    OmrelBNPrintTicketRV2* find(const std::string& ticketName) const;

    std::unique_ptr<OmrelBNPrintTicketValidRV2> ticketValid_;
    std::unique_ptr<OmrelBNPrintTicketPopUpRV2> ticketSize_;
    std::unique_ptr<OmrelBNPrintTicketPopUpRV2> ticketDensity_;
    std::unique_ptr<OmrelBNPrintTicketPopUpRV2> ticketColor_;
    std::unique_ptr<OmrelBNPrintTicketNumberRV2> ticketStartNumber_;
};
