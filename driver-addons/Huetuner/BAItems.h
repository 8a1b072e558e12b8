// The colour-balance panel's view items (RV1) and the protocols the settings reach them
// through; a setting tests each item with a conformance check (dynamic_cast).
#pragma once

#include "driver-addons/pdehost/sdk/Bundle.h"
#include "driver-addons/pdehost/sdk/Stepper.h"
#include "driver-addons/pdehost/sdk/Text.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <cstdint>
#include <limits>
#include <string>

// The protocols do not derive from OmrelBAItemRV1, so getting from an item to one of them is a
// cast across the object's bases. It needs dynamic_cast, which yields null when the item lacks
// that protocol.
class ViewAvailableInterface {
public:
    virtual ~ViewAvailableInterface() = default;
    virtual void setViewAvailable(bool available) = 0;
};
class LocalizableInterface {
public:
    virtual ~LocalizableInterface() = default;
    virtual void applyLocalizableStrings(const std::string& key, const pdekit::Bundle& bundle) = 0;
};
// The number field and the stepper implement this with empty bodies, so calling it on them changes
// nothing.
class ActionInterface {
public:
    virtual ~ActionInterface() = default;
    virtual void catchEventCall() = 0;
};
class TextFieldInterface {
public:
    virtual ~TextFieldInterface() = default;
    virtual std::string getString() const = 0;
    virtual void setString(const std::string& text) = 0;
    virtual int32_t getInt() const = 0;
};
// Both parameters have the same type, so swapped bounds compile without a warning.
class IntegerInterface {
public:
    virtual ~IntegerInterface() = default;
    // The highest value first.
    virtual void setRange(int32_t max, int32_t min) = 0;
};
class StepperInterface {
public:
    virtual ~StepperInterface() = default;
    // Not const, because reading also resets the count.
    virtual int32_t getSteps() = 0;
};

// Every item knows its widget's tag (property "tag": 0 name label, 1 range label).
class OmrelBAItemRV1 {
public:
    virtual ~OmrelBAItemRV1() = default;
    virtual int tag() const = 0;
    bool viewState() const { return viewState_; }

protected:
    // Starts as true without asking the widget, and changes only through setViewAvailable.
    bool viewState_ = true;
};

namespace huetuner {

// A null widget and a widget without the property both give 0, the same number as the name label's
// tag.
inline int TagOf(const QWidget* widget)
{
    return widget ? widget->property("tag").toInt() : 0;
}

// Enables or disables a text item; disabled, its text turns light grey (and black again
// when it comes back, so a label never stays grey on a usable row).
inline bool SetAvailable(QWidget* widget, bool available)
{
    // Needs a live widget, as there is no null check here, unlike in TagOf. The palette is a copy,
    // so the colours take effect only with setPalette. Two roles are set because labels draw with
    // WindowText and line edits with Text. The argument is returned so that callers can store it
    // as their view state in the same statement.
    widget->setEnabled(available);
    QPalette palette = widget->palette();
    const QColor colour = available ? QColor(Qt::black) : QColor(Qt::lightGray);
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
    return available;
}

} // namespace huetuner

class OmrelBALabelItemRV1 final : public OmrelBAItemRV1, public ViewAvailableInterface, public LocalizableInterface {
public:
    explicit OmrelBALabelItemRV1(QLabel* widget)
        : widget_(widget)
    {
    }
    int tag() const override { return huetuner::TagOf(widget_); }
    void setViewAvailable(bool available) override { viewState_ = huetuner::SetAvailable(widget_, available); }
    void applyLocalizableStrings(const std::string& key, const pdekit::Bundle& bundle) override
    {
        widget_->setText(QString::fromStdString(bundle.localizedString(key)));
    }
    // Shows the given text as it is, without a bundle lookup.
    void setRangeStrings(const std::string& text) { widget_->setText(QString::fromStdString(text)); }
    QLabel* widget() const { return widget_; }

private:
    // Does not own the label. The pointer turns null when Qt destroys the widget, after which
    // tag() gives 0 but the text and availability methods must not be called.
    QPointer<QLabel> widget_;
};

class OmrelBAIntegerTextFieldItemRV1 final : public OmrelBAItemRV1,
                                             public ActionInterface,
                                             public ViewAvailableInterface,
                                             public TextFieldInterface,
                                             public IntegerInterface {
public:
    explicit OmrelBAIntegerTextFieldItemRV1(QLineEdit* widget)
        : widget_(widget)
    {
    }
    int tag() const override { return huetuner::TagOf(widget_); }
    void setViewAvailable(bool available) override { viewState_ = huetuner::SetAvailable(widget_, available); }
    // Only stores the bounds; text already in the field is not checked against them until the next
    // textDidChange.
    void setRange(int32_t max, int32_t min) override
    {
        max_ = max;
        min_ = min;
    }
    std::string getString() const override { return widget_->text().toStdString(); }
    void setString(const std::string& text) override { widget_->setText(QString::fromStdString(text)); }
    // The number is parsed from the field's text on each call, so the text is the single place
    // where the value lives.
    int32_t getInt() const override { return pdekit::LeadingInt32(getString()); }
    void catchEventCall() override {}

    // The input filter, on every edit: only '0'-'9' and '-' stay; the value is kept in
    // the range; "-" and "-0" are left for the user to go on typing.
    void textDidChange()
    {
        std::string kept;
        // Only ASCII characters pass this test, so narrowing them to char loses nothing; digits of
        // other scripts are dropped.
        for (QChar c : widget_->text())
            if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-'))
                kept.push_back(static_cast<char>(c.unicode()));
        // With a range of -100 to 100, typing "1a50" keeps "150", which exceeds the maximum and
        // becomes "100". "007" is rewritten from its number as "7".
        const int32_t value = pdekit::LeadingInt32(kept);
        // The range tests come before the test for "-" and "-0", so an unfinished minus sign stays
        // only if its parsed value lies within the range.
        if (value > max_)
            setString(std::to_string(max_));
        else if (value < min_)
            setString(std::to_string(min_));
        else if (kept == "-" || kept == "-0")
            setString(kept);
        else
            setString(std::to_string(value));
    }
    int32_t max() const { return max_; }
    int32_t min() const { return min_; }
    QLineEdit* widget() const { return widget_; }

private:
    QPointer<QLineEdit> widget_;
    // Until setRange is called the range is 0 to 0, so typing 5 turns into 0.
    int32_t max_ = 0;
    int32_t min_ = 0;
};

// Its value counts the clicks since the last read.
class OmrelBAStepperItemRV1 final : public OmrelBAItemRV1,
                                    public ActionInterface,
                                    public ViewAvailableInterface,
                                    public StepperInterface {
public:
    explicit OmrelBAStepperItemRV1(PdeStepper* widget)
        : widget_(widget)
    {
    }
    int tag() const override { return huetuner::TagOf(widget_); }
    void setViewAvailable(bool available) override
    {
        // A stepper shows no text of its own, so it is enabled or disabled without the palette
        // change the text items get.
        viewState_ = available;
        widget_->setEnabled(available);
    }
    int32_t getSteps() override
    {
        // The count is read before it is zeroed, so each click is reported once. After three
        // clicks up the first call gives 3 and an immediate second call gives 0; two readers would
        // therefore split the clicks between them.
        const int64_t steps = widget_->value();
        widget_->setValue(0);
        return static_cast<int32_t>(steps);
    }
    void catchEventCall() override {}
    PdeStepper* widget() const { return widget_; }

private:
    QPointer<PdeStepper> widget_;
};

class OmrelBABoxItemRV1 final : public OmrelBAItemRV1, public ViewAvailableInterface, public LocalizableInterface {
public:
    explicit OmrelBABoxItemRV1(QGroupBox* widget)
        : widget_(widget)
    {
    }
    int tag() const override { return huetuner::TagOf(widget_); }
    // Only kept: nothing of the panel greys the box.
    void setViewAvailable(bool available) override { viewState_ = available; }
    void applyLocalizableStrings(const std::string& key, const pdekit::Bundle& bundle) override
    {
        // The localized string goes to the group box's title, where the label item uses its text.
        widget_->setTitle(QString::fromStdString(bundle.localizedString(key)));
    }
    QGroupBox* widget() const { return widget_; }

private:
    // Not owned, like the other items' widgets; it becomes null once the box is destroyed.
    QPointer<QGroupBox> widget_;
};
