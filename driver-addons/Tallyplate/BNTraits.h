// The background-numbering plug-in's names for the RV2 framework.
#pragma once

#include "driver-addons/Tallyplate/BNCommonInfo.h"

#include "driver-addons/pdehost/sdk/rv2/Tickets.h"

#include <cups/ppd.h>

#include <string>
#include <vector>

// Declared by name only, because the view controller's header reaches this file through the ticket
// manager and including it here would close a circle.
class OmrelBNViewControllerRV2;

inline constexpr const char* BNCIFunctionOn = rv2::kFunctionOn;
inline constexpr const char* BNCIFunctionOff = rv2::kFunctionOff;
inline constexpr const char* BNPanelNameKey = "BackgroundNumbering";
inline constexpr const char* BNPpdKeyFunctionSupport = "OMBackgroundNumberingSupport";
inline constexpr const char* BNPpdValFunctionSupport = "true";

// Holds no state: the rv2 templates take it as a parameter at compile time, so the ticket aliases
// below are types of this plug-in alone.
struct BNTraits {
    using CommonInfo = OmrelBNCommonInfoRV2;
    using ViewController = OmrelBNViewControllerRV2;
    static constexpr bool kPopUpPrefix = true;
    static constexpr bool kColourRule = true;
    static constexpr bool kShouldPrintAsksViewController = true;
    static constexpr const char* kPanelNameKey = BNPanelNameKey;
    static std::vector<std::string> supportedKeys()
    {
        return {"OMBackgroundNumbering", "OMBNSize", "OMBNDensity", "OMBNColor", "OMStartNumber"};
    }
    // The panel only for printers whose description says "true" (exactly) for support.
    static bool gate(ppd_file_t* ppd)
    {
        // A queue without a printer description ends here, before ppdFindAttr needs the pointer.
        if (!ppd)
            return false;
        // A null specifier matches the attribute whatever specifier its line carries.
        ppd_attr_t* attr = ppdFindAttr(ppd, BNPpdKeyFunctionSupport, nullptr);
        // A missing attribute and one without a value both count as no support. Wrapping the value
        // in a string compares text rather than pointers; "True" fails.
        return attr && attr->value && std::string(attr->value) == BNPpdValFunctionSupport;
    }
};

using OmrelBNPrintTicketRV2 = rv2::PrintTicket<BNTraits>;
using OmrelBNPrintTicketValidRV2 = rv2::PrintTicketValid<BNTraits>;
using OmrelBNPrintTicketPopUpRV2 = rv2::PrintTicketPopUp<BNTraits>;
using OmrelBNPrintTicketNumberRV2 = rv2::PrintTicketNumber<BNTraits>;
using OmrelBNCheckBoxRV2 = rv2::CheckBox;
using OmrelBNPopUpButtonRV2 = rv2::PopUpButton;
using OmrelBNTextBoxRV2 = rv2::TextBox;
using OmrelBNButtonRV2 = rv2::Button;
using OmrelBNStepperRV2 = rv2::Stepper;
using OmrelBNTextLabelRV2 = rv2::TextLabel;
