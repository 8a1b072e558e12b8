// The cutting-position plug-in's names for the RV2 framework.
#pragma once

#include "driver-addons/Shearwell/TLCommonInfo.h"

#include "driver-addons/pdehost/sdk/rv2/Tickets.h"

#include <cups/ppd.h>

#include <string>
#include <vector>

// A forward declaration is enough, as the traits only name the type. Including the view
// controller's header here would be circular, since it reaches this one through the ticket
// manager.
class OmrelTLViewControllerRV2;

// Taken from the framework so that a ticket's answer can be compared directly with them, as the
// summary does to see whether the function is on.
inline constexpr const char* TLCITrimLockOn = rv2::kFunctionOn;
inline constexpr const char* TLCITrimLockOff = rv2::kFunctionOff;
// Also the only form name that panelViewWithNibName() accepts when it builds the view.
inline constexpr const char* TLPanelNameKey = "TrimLock";

// Handed to the rv2 ticket templates as a type in the aliases below; its members are static, so no
// object of it is needed.
struct TLTraits {
    using CommonInfo = OmrelTLCommonInfoRV2;
    using ViewController = OmrelTLViewControllerRV2;
    static constexpr bool kPopUpPrefix = false;
    static constexpr bool kColourRule = false;
    static constexpr bool kShouldPrintAsksViewController = false;
    static constexpr const char* kPanelNameKey = TLPanelNameKey;
    static std::vector<std::string> supportedKeys()
    {
        // Builds a new list on each call, so a caller may change its copy freely.
        return {"OMTrimLock",    "OMImageDirectionPriority", "OMPrintPosition", "OMTopMargin",
                "OMBottomMargin", "OMLeftMargin",            "OMRightMargin"};
    }
    // Every print dialog gets the panel.
    static bool gate(ppd_file_t*) { return true; }
};

using OmrelTLPrintTicketRV2 = rv2::PrintTicket<TLTraits>;
using OmrelTLPrintTicketValidRV2 = rv2::PrintTicketValid<TLTraits>;
using OmrelTLPrintTicketPopUpRV2 = rv2::PrintTicketPopUp<TLTraits>;
using OmrelTLPrintTicketMarginRV2 = rv2::PrintTicketNumber<TLTraits>;
using OmrelTLCheckBoxRV2 = rv2::CheckBox;
using OmrelTLPopUpButtonRV2 = rv2::PopUpButton;
using OmrelTLTextBoxRV2 = rv2::TextBox;
using OmrelTLButtonRV2 = rv2::Button;
using OmrelTLStepperRV2 = rv2::Stepper;
using OmrelTLTextLabelRV2 = rv2::TextLabel;
