// The background-numbering panel's view: its form, the controls bound to the tickets,
// the grey-out, typing a start number, the summary.
#pragma once

#include "driver-addons/Tallyplate/BNPrintTicketManager.h"

#include "driver-addons/pdehost/sdk/PdeApi.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>

// Most of these are keys for localized. The delimiter is not: it is appended after the lookup, so
// the size label reads localized("Size") followed by ":".
inline constexpr const char* BNVCLabelNameValid = "EnableFunction";
inline constexpr const char* BNVCLabelNameSize = "Size";
inline constexpr const char* BNVCLabelNameDensity = "Density";
inline constexpr const char* BNVCLabelNameColor = "Color";
inline constexpr const char* BNVCLabelNameStartNumber = "StartNumber";
inline constexpr const char* BNVCLabelNameDelimiter = ":";
inline constexpr const char* BNVCLabelNameRestoreDefaults = "RestoreDefaults";
// Its localized text is the pattern that RangeText fills with the two bounds and their labels.
inline constexpr const char* BNVCLabelNameRangeFormat = "IntegerValueRangeFormat";
// Compared with a field's identifier, not shown to the user. It spells the same text as the label
// key but has a separate job.
inline constexpr const char* BNVCIdentifierStartNumber = "StartNumber";

// Lives in two stages: create gives a controller with tickets and no controls, and
// panelViewWithNibName adds the controls. It keeps the CommonInfo alive through a shared pointer.
class OmrelBNViewControllerRV2 {
public:
    // Null when info is null or the tickets cannot be made, so an existing controller has both.
    static std::unique_ptr<OmrelBNViewControllerRV2> create(std::shared_ptr<OmrelBNCommonInfoRV2> info);
    ~OmrelBNViewControllerRV2();

    // Builds the form once; none when the name is not this panel's form or an outlet is
    // missing from it. The caller owns the widget.
    QWidget* panelViewWithNibName(const std::string& name);
    void updateView();
    bool restoreNonPPDSettingsFromPrintSettings();
    bool saveNonPPDSettingsToPrintSettings();
    bool verifyNonPPDSettingsFromPrintSettings();
    pde::Summary summaryInfoWithDispOrderKey(const std::string& key);

    // Actions of the form.
    void changeFunctionValid() { BNVCGreyView(); }
    // Goes to the tickets alone; no grey-out is run after it.
    void restoreDefaults() { ticket_->restoreDefaultsExceptValid(); }
    void controlTextDidChange(OmrelBNTextBoxRV2* field);

    bool viewIsInited() const { return viewIsInited_; }
    // This reference and the next need no null test, because create refuses to build a controller
    // without either object.
    OmrelBNPrintTicketManagerRV2& ticket() { return *ticket_; }
    OmrelBNCommonInfoRV2& commonInfo() { return *commonInfo_; }

    // This and the other control accessors return null until the form has been built.
    OmrelBNCheckBoxRV2* functionValid() { return functionValid_.get(); }
    OmrelBNPopUpButtonRV2* popUpSize() { return popUpSize_.get(); }
    OmrelBNPopUpButtonRV2* popUpDensity() { return popUpDensity_.get(); }
    OmrelBNPopUpButtonRV2* popUpColor() { return popUpColor_.get(); }
    OmrelBNTextBoxRV2* textBoxStartNumber() { return textBoxStartNumber_.get(); }
    OmrelBNStepperRV2* stepperStartNumber() { return stepperStartNumber_.get(); }
    OmrelBNButtonRV2* defaultButton() { return defaultButton_.get(); }
    OmrelBNTextLabelRV2* labelSize() { return labelSize_.get(); }
    OmrelBNTextLabelRV2* labelDensity() { return labelDensity_.get(); }
    OmrelBNTextLabelRV2* labelColor() { return labelColor_.get(); }
    OmrelBNTextLabelRV2* labelStartNumber() { return labelStartNumber_.get(); }
    OmrelBNTextLabelRV2* labelStartNumberRange() { return labelStartNumberRange_.get(); }

private:
    // Private, so that the null checks in create cannot be passed by.
    OmrelBNViewControllerRV2(std::shared_ptr<OmrelBNCommonInfoRV2> info,
                             std::unique_ptr<OmrelBNPrintTicketManagerRV2> ticket);
    bool connectOutlets(QWidget* root);
    void BNVCInitializeView();
    void BNVCInitializeLabel();
    void BNVCInitializePopUp();
    void BNVCInitializeTicket();
    void BNVCInitializeNumberValue();
    void BNVCGreyView();
    std::string localized(const std::string& key) const { return commonInfo_->localizedString(key); }

    // Set at the end of BNVCInitializeView and not cleared again.
    bool viewIsInited_ = false;
    std::shared_ptr<OmrelBNCommonInfoRV2> commonInfo_;
    std::unique_ptr<OmrelBNPrintTicketManagerRV2> ticket_;
    // The tickets receive raw pointers to the control wrappers below, so a wrapper must stay in
    // place for as long as its ticket is used.
    std::unique_ptr<OmrelBNTextLabelRV2> labelSize_, labelDensity_, labelColor_, labelStartNumber_,
        labelStartNumberRange_;
    std::unique_ptr<OmrelBNTextBoxRV2> textBoxStartNumber_;
    std::unique_ptr<OmrelBNStepperRV2> stepperStartNumber_;
    std::unique_ptr<OmrelBNCheckBoxRV2> functionValid_;
    std::unique_ptr<OmrelBNPopUpButtonRV2> popUpSize_, popUpDensity_, popUpColor_;
    std::unique_ptr<OmrelBNButtonRV2> defaultButton_;
    // Does not own the form and turns null by itself when the owner deletes it; the destructor
    // relies on that.
    QPointer<QWidget> view_;
};
