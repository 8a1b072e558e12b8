// The cutting-position panel's view: its form, the controls bound to the tickets, the
// grey-out, typing a margin, the summary.
#pragma once

#include "driver-addons/Shearwell/TLPrintTicketManager.h"

#include "driver-addons/pdehost/sdk/PdeApi.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <string>

// This name and those down to RestoreDefault, apart from the delimiter, are keys for
// localizedString() and not the text shown.
inline constexpr const char* TLVCLabelNameValid = "EnableTrimLock";
inline constexpr const char* TLVCLabelNameImageDirection = "ImageDirection";
inline constexpr const char* TLVCLabelNamePosition = "InformPrintingPosition";
inline constexpr const char* TLVCLabelNameMarginTop = "TopMargin";
inline constexpr const char* TLVCLabelNameMarginBottom = "BottomMargin";
inline constexpr const char* TLVCLabelNameMarginLeft = "LeftMargin";
inline constexpr const char* TLVCLabelNameMarginRight = "RightMargin";
inline constexpr const char* TLVCLabelNameDelimiter = ":";
inline constexpr const char* TLVCLabelNameRestoreDefault = "RestoreDefault";
// A string key too: the localized format is what goes to RangeText().
inline constexpr const char* TLVCLabelNameRangeFormat = "IntegerValueRangeFormat";
// Used as it stands, not looked up; the finished range text replaces "%@".
inline constexpr const char* TLVCLimitLabelFormat = "mm   %@";
// Each pop-up name serves twice, as the key for the item's localized title and as the item's
// value, so changing one affects both.
inline constexpr const char* TLVCPopUpNamePositionLeft = "Left";
inline constexpr const char* TLVCPopUpNamePositionCenter = "Center";
inline constexpr const char* TLVCPopUpNamePositionRight = "Right";
inline constexpr const char* TLVCPopUpNameDirectionLEF = "LongEdgeFeed";
inline constexpr const char* TLVCPopUpNameDirectionSEF = "ShortEdgeFeed";

class OmrelTLViewControllerRV2 {
public:
    // Returns none without a CommonInfo or when the tickets cannot be made, so a controller always
    // has both.
    static std::unique_ptr<OmrelTLViewControllerRV2> create(std::shared_ptr<OmrelTLCommonInfoRV2> info);
    ~OmrelTLViewControllerRV2();

    // Builds the form once; none when the name is not this panel's form or an outlet is
    // missing from it. The caller owns the widget.
    QWidget* panelViewWithNibName(const std::string& name);
    void updateView();
    bool restoreNonPPDSettingsFromPrintSettings();
    bool saveNonPPDSettingsToPrintSettings();
    pde::Summary summaryInfoWithDispOrderKey(const std::string& key);

    // Only the controls' state changes; this touches no ticket.
    void changeTrimLockValid() { TLVCGreyView(); }
    // The controls are not set here: the tickets go back to their defaults, and the on/off ticket
    // is left as it is.
    void setDefaultValue() { ticket_->setAllToDefaultExceptValid(); }
    void controlTextDidChange(OmrelTLTextBoxRV2* field);

    bool viewIsInited() const { return viewIsInited_; }

private:
    // One margin edge: its name, label, limit label, text box and stepper.
    struct Margin {
        // Has four uses that must agree: the ending of the outlet names, the ticket name, the key
        // for the CommonInfo's margin limit and the text box's identifier.
        const char* name;
        // Titles both the label on the form and the margin's line in the summary.
        const char* labelKey;
        std::unique_ptr<OmrelTLTextLabelRV2> label, limitLabel;
        std::unique_ptr<OmrelTLTextBoxRV2> text;
        std::unique_ptr<OmrelTLStepperRV2> stepper;
    };

    OmrelTLViewControllerRV2(std::shared_ptr<OmrelTLCommonInfoRV2> info,
                             std::unique_ptr<OmrelTLPrintTicketManagerRV2> ticket);
    bool connectOutlets(QWidget* root);
    void TLVCInitializeView();
    void TLVCInitializeLabel();
    void TLVCInitializePopUp();
    void TLVCInitializeTicket();
    void TLVCInitializeMargin();
    void TLVCGreyView();
    std::string localized(const std::string& key) const { return commonInfo_->localizedString(key); }

    // Set at the end of TLVCInitializeView(); it guards the calls that need the controls to exist.
    bool viewIsInited_ = false;
    std::shared_ptr<OmrelTLCommonInfoRV2> commonInfo_;
    std::unique_ptr<OmrelTLPrintTicketManagerRV2> ticket_;
    std::unique_ptr<OmrelTLTextLabelRV2> labelDirection_, labelPosition_;
    // The order here is also the order of the margins in the summary. The wrappers start empty and
    // are filled by connectOutlets().
    std::array<Margin, 4> margins_{{{"Top", TLVCLabelNameMarginTop, {}, {}, {}, {}},
                                    {"Bottom", TLVCLabelNameMarginBottom, {}, {}, {}, {}},
                                    {"Left", TLVCLabelNameMarginLeft, {}, {}, {}, {}},
                                    {"Right", TLVCLabelNameMarginRight, {}, {}, {}, {}}}};
    std::unique_ptr<OmrelTLCheckBoxRV2> trimLockValid_;
    std::unique_ptr<OmrelTLPopUpButtonRV2> directionPopUp_, positionPopUp_;
    std::unique_ptr<OmrelTLButtonRV2> defaultButton_;
    // The caller owns the form and may delete it first; a QPointer then reads as null, which the
    // destructor checks before it disconnects the children.
    QPointer<QWidget> trimLockView_;
};
