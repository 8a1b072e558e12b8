// The billing-code selector: the request's current code, the recently used codes, the
// validity slider and OK/Cancel. Shown as a floating panel for the daemon's request
// (with Cancel) or as a popover under the billing button (without); the choice goes to
// the daemon (request 33) and the reply decides whether it closes.
#pragma once

#include "Common/PlistValue.h"

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class CBSearchPanelController;
class PelloraManager;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;

class CBSelectorPanelController : public QWidget {
public:
    // Loads the recently used codes from the user's preferences.
    explicit CBSelectorPanelController(PelloraManager& manager, QWidget* parent = nullptr);

    // The billing notification's user information as the application passes it on
    // ("clientBillingTicketId", "Caption", "ResultText", "CodeText"): sets ticket id,
    // title, text, current code, validity 1 and the this-job mode (a ticket id given).
    void takeRequest(const ValueDictionary& userInfo);

    void setTicketId(const std::string& ticketId) { ticketId_ = ticketId; }
    void setTitle(const std::string& title);
    void setText(const std::string& text);
    void setCodeValidity(int validity) { codeValidity_ = validity; }
    void setActiveCode(const std::string& code);
    void setEnableThisJobOnly(bool enable);

    // A floating panel (the daemon's request).
    void showWindowAsPanel();
    // A popover next to `anchor` (the billing button); `edge` 0 places it to the left
    // of the anchor's left edge when there is room, anything else below it.
    void showWindowAsPopover(QWidget* anchor, int edge);
    void showCancel();
    void hideCancel();

    void applyPressed();
    void cancelPressed();
    void showSearchWindow();
    void comboSelection();
    void clearList();
    // The slider moved: snaps and shows the validity.
    void sizeSliderValueChanged();
    void controlTextDidChange();
    void popoverDidClose();

    // Slider position 0 to 6.
    double sliderValue() const;
    void setSliderValue(double value);
    const std::vector<std::string>& codesArray() const { return codesArray_; }
    int mode() const { return mode_; }
    const std::string& ticketId() const { return ticketId_; }
    bool enableThisJobOnly() const { return enableThisJobOnly_; }
    int codeValidity() const { return codeValidity_; }
    CBSearchPanelController* searchPanelController() const { return searchPanelController_; }

protected:
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void setCurrentValue();
    void setSelectedCode(const std::string& code);
    void addToMru(const std::string& code);
    void doClose();
    void storeCodesInUserdefaults();
    void loadCodesInUserdefaults();
    void reloadCombo();

    PelloraManager& manager_;
    int mode_ = 1;  // 1 panel, 0 popover
    bool enableThisJobOnly_ = false;
    std::string ticketId_;
    std::string title_;
    std::string text_;
    std::vector<std::string> codesArray_;
    int codeValidity_ = 1;
    CBSearchPanelController* searchPanelController_ = nullptr;

    QLabel* titleLabel_ = nullptr;
    QLabel* textLabel_ = nullptr;
    QComboBox* comboBoxCell_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QLabel* timeSliderFirstTickLabel_ = nullptr;
    QLabel* codeTextField_ = nullptr;
    QLabel* activeTextField_ = nullptr;
    QSlider* timeSlider_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QLabel* valueField_ = nullptr;
    QPushButton* addCBCodeButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
};
