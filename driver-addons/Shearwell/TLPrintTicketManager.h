// The seven tickets of the cutting-position panel, made from the CommonInfo.
#pragma once

#include "driver-addons/Shearwell/TLTraits.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// These names only pick a ticket inside the manager. The keys for the print settings are separate
// and come from the CommonInfo's ticketKey functions.
inline constexpr const char* TLPTMNameValid = "Valid";
inline constexpr const char* TLPTMNameDirection = "Direction";
inline constexpr const char* TLPTMNamePosition = "Position";
// The margin names are the CommonInfo's own, because create() uses the same string to ask it for
// the edge's default and ticket key.
inline constexpr const char* TLPTMNameMarginTop = TLCINameMarginTop;
inline constexpr const char* TLPTMNameMarginBottom = TLCINameMarginBottom;
inline constexpr const char* TLPTMNameMarginLeft = TLCINameMarginLeft;
inline constexpr const char* TLPTMNameMarginRight = TLCINameMarginRight;

class OmrelTLPrintTicketManagerRV2 {
public:
    // None without a CommonInfo or when a ticket cannot be made; tickets are made (and
    // missing defaults written) in table order.
    static std::unique_ptr<OmrelTLPrintTicketManagerRV2> create(const std::shared_ptr<OmrelTLCommonInfoRV2>& info);

    void registerTargetInstances(std::vector<rv2::ViewComponent*> targets, const std::string& ticketName);
    // Needs no null check as long as the manager came from create(), which returns none with a
    // ticket missing.
    void setTitleToValid(const std::string& title) { ticketValid_->setTitle(title); }
    void restoreAllTicketFailSafe();
    std::string restoreTicketFailSafe(const std::string& ticketName);
    void saveAllTicket();
    void setAllToDefaultExceptValid();
    void setMarginValue(int64_t value, const std::string& ticketName);

    OmrelTLPrintTicketValidRV2& ticketValid() const { return *ticketValid_; }

private:
    std::vector<OmrelTLPrintTicketRV2*> all() const;
    OmrelTLPrintTicketRV2* find(const std::string& ticketName) const;

    // The manager owns the tickets; all() and find() lend out plain pointers that must not outlive
    // it. A manager built directly, without create(), has these empty.
    std::unique_ptr<OmrelTLPrintTicketValidRV2> ticketValid_;
    std::unique_ptr<OmrelTLPrintTicketPopUpRV2> ticketDirection_, ticketPosition_;
    std::unique_ptr<OmrelTLPrintTicketMarginRV2> ticketMarginTop_, ticketMarginBottom_, ticketMarginLeft_,
        ticketMarginRight_;
};
