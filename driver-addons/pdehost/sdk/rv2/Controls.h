// The RV2 panel controls: thin wrappers over the Qt widgets of a panel's form that can
// be greyed out together (changeState) and that show and give a value as text.
#pragma once

#include "driver-addons/pdehost/sdk/Stepper.h"
#include "driver-addons/pdehost/sdk/Text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <optional>
#include <string>

namespace rv2 {

// Qt reads the std::string as UTF-8 here, and toStdString() in the getters below writes UTF-8
// again, so text survives the trip in both directions.
inline QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The face a print ticket sees of a control. Tickets keep plain pointers to these objects, write
// one value to every target through setStringValue and, in the base saveTicket, store the
// stringValue of the first target only. Whoever creates a control must therefore keep it alive as
// long as a ticket may use it.
class ViewComponent {
public:
    virtual ~ViewComponent() = default;
    // true: usable; false: greyed out.
    virtual void changeState(bool on) = 0;
    virtual std::string stringValue() const = 0;
    virtual void setStringValue(const std::string& value) = 0;
};

// As text a check box is "1" or "0", while the print settings hold "On" or "Off". PrintTicketValid
// does that translation and so works with state and setState instead of the text functions.
class CheckBox final : public ViewComponent {
public:
    explicit CheckBox(QCheckBox* widget)
        : widget_(widget)
    {
    }
    void changeState(bool on) override { widget_->setEnabled(on); }
    std::string stringValue() const override { return std::to_string(state()); }
    void setStringValue(const std::string& value) override { setState(pdekit::LeadingInt32(value)); }
    // 1 on, 0 off.
    int state() const { return widget_->isChecked() ? 1 : 0; }
    // Only 1 checks the box; any other number, such as 2 or -1, clears it.
    void setState(int state) { widget_->setChecked(state == 1); }
    void setTitle(const std::string& title) { widget_->setText(q(title)); }
    QCheckBox* widget() const { return widget_; }

private:
    // Not owned: the form's widget tree deletes the widget, and the pointer then turns null. The
    // methods use it without a test, so they may be called only while the form exists. The same
    // holds for the other controls.
    QPointer<QCheckBox> widget_;
};

// Items have a title (shown) and a represented object (the value saved).
class PopUpButton final : public ViewComponent {
public:
    explicit PopUpButton(QComboBox* widget)
        : widget_(widget)
    {
    }
    void changeState(bool on) override { widget_->setEnabled(on); }
    // The shown title, which may be localised. For the value to save, use selectedValue.
    std::string stringValue() const override { return widget_->currentText().toStdString(); }
    void setStringValue(const std::string& value) override { selectItemWithTitle(value); }
    void removeAllItems() { widget_->clear(); }
    // The value goes into the item's user data, the same place currentData reads in selectedValue.
    void addItem(const std::string& title, const std::string& value) { widget_->addItem(q(title), q(value)); }
    int numberOfItems() const { return widget_->count(); }
    // Replaces title and value together, so that what is shown and what is saved stay a pair. The
    // item keeps its index, and the selection is not moved.
    void setItem(int index, const std::string& title, const std::string& value)
    {
        widget_->setItemText(index, q(title));
        widget_->setItemData(index, q(value));
    }
    // No item with that title: nothing selected.
    void selectItemWithTitle(const std::string& title) { widget_->setCurrentIndex(widget_->findText(q(title))); }
    // The represented object of the selected item; none when nothing is selected.
    std::optional<std::string> selectedValue() const
    {
        const QVariant data = widget_->currentData();
        // An item added without data also counts as no value. An item whose value is the empty
        // string does have data, so it yields an empty string, not none.
        if (widget_->currentIndex() < 0 || !data.isValid())
            return std::nullopt;
        return data.toString().toStdString();
    }
    QComboBox* widget() const { return widget_; }

private:
    QPointer<QComboBox> widget_;
};

// The range belongs to this wrapper and not to the widget: setStringValue writes any text
// unchecked. Limits take effect only where a caller passes a number through verifyValue, as
// FilterTypedNumber does after an edit.
class TextBox final : public ViewComponent {
public:
    explicit TextBox(QLineEdit* widget)
        : widget_(widget)
    {
    }
    void changeState(bool on) override { widget_->setEnabled(on); }
    std::string stringValue() const override { return widget_->text().toStdString(); }
    void setStringValue(const std::string& value) override { widget_->setText(q(value)); }
    void setValueRange(int64_t min, int64_t max)
    {
        min_ = min;
        max_ = max;
    }
    // Clamps without touching the widget. With a range of 1 to 100, 0 gives 1, 250 gives 100 and
    // 50 stays 50.
    int64_t verifyValue(int64_t value) const
    {
        if (value < min_)
            return min_;
        if (value > max_)
            return max_;
        return value;
    }
    int64_t min() const { return min_; }
    int64_t max() const { return max_; }
    // Kept as a dynamic property on the widget itself, so code that holds just the QLineEdit can
    // read it too. Empty when it was never set.
    std::string identifier() const { return widget_->property("identifier").toString().toStdString(); }
    void setIdentifier(const std::string& identifier) { widget_->setProperty("identifier", q(identifier)); }
    QLineEdit* widget() const { return widget_; }

private:
    QPointer<QLineEdit> widget_;
    // Until setValueRange is called both limits are 0, and verifyValue turns every number into 0.
    int64_t min_ = 0;
    int64_t max_ = 0;
};

class Button final : public ViewComponent {
public:
    explicit Button(QPushButton* widget)
        : widget_(widget)
    {
    }
    void changeState(bool on) override { widget_->setEnabled(on); }
    std::string stringValue() const override { return widget_->text().toStdString(); }
    void setStringValue(const std::string& value) override { widget_->setText(q(value)); }
    void setTitle(const std::string& title) { widget_->setText(q(title)); }
    QPushButton* widget() const { return widget_; }

private:
    QPointer<QPushButton> widget_;
};

// Speaks decimal text like a TextBox, so PrintTicketNumber can write one number to both and keep
// them in step.
class Stepper final : public ViewComponent {
public:
    explicit Stepper(PdeStepper* widget)
        : widget_(widget)
    {
    }
    void changeState(bool on) override { widget_->setEnabled(on); }
    std::string stringValue() const override { return std::to_string(widget_->value()); }
    void setStringValue(const std::string& value) override { widget_->setValue(pdekit::LeadingInteger(value)); }
    // Handed on to the widget, whereas a TextBox keeps its own limits; a pair showing the same
    // number needs both set alike.
    void setRange(int64_t min, int64_t max) { widget_->setRange(min, max); }
    std::string identifier() const { return widget_->property("identifier").toString().toStdString(); }
    void setIdentifier(const std::string& identifier) { widget_->setProperty("identifier", q(identifier)); }
    PdeStepper* widget() const { return widget_; }

private:
    QPointer<PdeStepper> widget_;
};

// A label is never disabled: greying out only turns its text light grey.
class TextLabel final : public ViewComponent {
public:
    explicit TextLabel(QLabel* widget)
        : widget_(widget)
    {
    }
    void changeState(bool on) override
    {
        // Works on a copy of the palette and changes one role, so the label's other colours stay
        // as they are. Switching on sets black, not whatever colour the form had given the text.
        QPalette palette = widget_->palette();
        palette.setColor(QPalette::WindowText, on ? QColor(Qt::black) : QColor(Qt::lightGray));
        widget_->setPalette(palette);
    }
    std::string stringValue() const override { return widget_->text().toStdString(); }
    void setStringValue(const std::string& value) override { widget_->setText(q(value)); }
    QLabel* widget() const { return widget_; }

private:
    QPointer<QLabel> widget_;
};

} // namespace rv2
