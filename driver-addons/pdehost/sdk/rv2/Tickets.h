// RV2 print tickets: each binds one print-settings key to the controls that show it.
// Templates over a plug-in's traits (its CommonInfo, whether pop-up titles carry a
// prefix, whether the colour rule applies), compiled into each plug-in under its names.
#pragma once

#include "driver-addons/pdehost/sdk/rv2/Controls.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rv2 {

inline constexpr const char* kFunctionOn = "On";
inline constexpr const char* kFunctionOff = "Off";

template <class Traits>
class PrintTicket {
public:
    using CommonInfo = typename Traits::CommonInfo;

    virtual ~PrintTicket() = default;

    // Missing default, key or CommonInfo: none. A key the print settings lack gets the
    // default at once, so every key has a value once the panel exists.
    template <class Ticket, class... Extra>
    static std::unique_ptr<Ticket> create(const std::optional<std::string>& defaultValue,
                                          const std::optional<std::string>& key,
                                          const std::shared_ptr<CommonInfo>& commonInfo, Extra&&... extra)
    {
        if (!defaultValue || !key || key->empty() || !commonInfo)
            return nullptr;
        std::unique_ptr<Ticket> ticket(new Ticket(std::forward<Extra>(extra)...));
        ticket->key_ = *key;
        ticket->defaultValue_ = *defaultValue;
        ticket->commonInfo_ = commonInfo;
        if (!ticket->printSettings(*key))
            ticket->setPrintSettings(*key, *defaultValue);
        if (!commonInfo->isReady())
            return nullptr;
        return ticket;
    }

    void registerTargetInstances(std::vector<ViewComponent*> targets) { targets_ = std::move(targets); }

    virtual void restoreDefaults()
    {
        for (auto* target : targets_)
            target->setStringValue(defaultValue_);
    }
    void setToDefault() { restoreDefaults(); }

    virtual void saveTicket()
    {
        if (!targets_.empty())
            setPrintSettings(key_, targets_.front()->stringValue());
    }

    virtual std::string restoreTicketFailSafe()
    {
        const std::string value = currentValue();
        for (auto* target : targets_)
            target->setStringValue(value);
        return value;
    }

    virtual void verifyTicket() {}

    // The value in the current print settings; none when there is none.
    std::optional<std::string> printSettings(const std::string& key) const
    {
        pde::PrintSettings* settings = commonInfo_->currentPrintSettings();
        return settings ? settings->value(key) : std::nullopt;
    }
    bool setPrintSettings(const std::string& key, const std::string& value) const
    {
        pde::PrintSettings* settings = commonInfo_->currentPrintSettings();
        return settings && settings->setValue(key, value, false);
    }

    const std::string& key() const { return key_; }
    const std::string& defaultValue() const { return defaultValue_; }
    const std::shared_ptr<CommonInfo>& commonInfo() const { return commonInfo_; }
    const std::vector<ViewComponent*>& targetInstances() const { return targets_; }

protected:
    PrintTicket() = default;
    std::string currentValue() const { return printSettings(key_).value_or(defaultValue_); }

private:
    std::string key_;
    std::string defaultValue_;
    std::shared_ptr<CommonInfo> commonInfo_;
    std::vector<ViewComponent*> targets_;
};

// The on/off checkbox: "On" exactly restores it to on.
template <class Traits>
class PrintTicketValid final : public PrintTicket<Traits> {
public:
    void saveTicket() override
    {
        if (auto* box = firstCheckBox())
            this->setPrintSettings(this->key(), box->state() == 1 ? kFunctionOn : kFunctionOff);
    }
    std::string restoreTicketFailSafe() override
    {
        const std::string value = this->currentValue();
        for (auto* target : this->targetInstances())
            if (auto* box = dynamic_cast<CheckBox*>(target))
                box->setState(value == kFunctionOn ? 1 : 0);
        return value;
    }
    void setTitle(const std::string& title)
    {
        for (auto* target : this->targetInstances())
            if (auto* box = dynamic_cast<CheckBox*>(target))
                box->setTitle(title);
    }

private:
    friend class PrintTicket<Traits>;
    PrintTicketValid() = default;
    CheckBox* firstCheckBox() const
    {
        const auto& targets = this->targetInstances();
        return targets.empty() ? nullptr : dynamic_cast<CheckBox*>(targets.front());
    }
};

// A pop-up: items titled with the localised prefix + value, the value as the item's
// represented object (what is saved).
template <class Traits>
class PrintTicketPopUp final : public PrintTicket<Traits> {
public:
    void restoreDefaults() override { selectTitle(title(this->defaultValue())); }
    void saveTicket() override
    {
        // A pop-up with no selected item saves nothing.
        if (auto* popUp = firstPopUp())
            if (auto value = popUp->selectedValue())
                this->setPrintSettings(this->key(), *value);
    }
    std::string restoreTicketFailSafe() override
    {
        verifyTicket();
        const std::string value = this->currentValue();
        const std::string key = title(value);
        selectTitle(key);
        return Traits::kPopUpPrefix ? key : value;
    }
    // The colour rule: on a monochrome printer the colour key is put back to its default.
    void verifyTicket() override
    {
        if constexpr (Traits::kColourRule) {
            const auto& info = *this->commonInfo();
            if (this->key() == info.ticketKeyColor() && !info.isColorPrinter())
                this->setPrintSettings(this->key(), this->defaultValue());
        }
    }
    const std::string& prefix() const { return prefix_; }

private:
    friend class PrintTicket<Traits>;
    explicit PrintTicketPopUp(std::string prefix = {})
        : prefix_(std::move(prefix))
    {
    }
    std::string title(const std::string& value) const { return prefix_ + value; }
    void selectTitle(const std::string& key)
    {
        const std::string shown = this->commonInfo()->localizedString(key);
        for (auto* target : this->targetInstances())
            if (auto* popUp = dynamic_cast<PopUpButton*>(target))
                popUp->selectItemWithTitle(shown);
    }
    PopUpButton* firstPopUp() const
    {
        const auto& targets = this->targetInstances();
        return targets.empty() ? nullptr : dynamic_cast<PopUpButton*>(targets.front());
    }

    std::string prefix_;
};

// A number shown in a text box and a stepper (the text box first: its value is saved).
template <class Traits>
class PrintTicketNumber final : public PrintTicket<Traits> {
public:
    void changeValue(int64_t value)
    {
        for (auto* target : this->targetInstances())
            target->setStringValue(std::to_string(value));
    }
    void setMarginValue(int64_t value) { changeValue(value); }

private:
    friend class PrintTicket<Traits>;
    PrintTicketNumber() = default;
};

} // namespace rv2
