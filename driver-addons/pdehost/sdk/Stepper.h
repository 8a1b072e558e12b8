// A small up/down stepper: two arrow buttons over an integer value kept in a range.
// Each click moves the value by the increment and reports the new value; what the panel
// does with it (the text box's typing path, or a count of steps) is the panel's.
#pragma once

#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <functional>

class PdeStepper : public QWidget {
public:
    explicit PdeStepper(QWidget* parent = nullptr)
        : QWidget(parent)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        for (auto* button : {&up_, &down_}) {
            *button = new QToolButton(this);
            (*button)->setArrowType(button == &up_ ? Qt::UpArrow : Qt::DownArrow);
            (*button)->setAutoRepeat(true);
            (*button)->setFixedSize(18, 12);
            layout->addWidget(*button);
        }
        setFixedSize(18, 24);
        QObject::connect(up_, &QToolButton::clicked, this, [this] { step(+1); });
        QObject::connect(down_, &QToolButton::clicked, this, [this] { step(-1); });
    }

    int64_t value() const { return value_; }
    void setValue(int64_t value) { value_ = std::clamp(value, minimum_, maximum_); }
    int64_t minimum() const { return minimum_; }
    int64_t maximum() const { return maximum_; }
    void setRange(int64_t minimum, int64_t maximum)
    {
        minimum_ = minimum;
        maximum_ = std::max(minimum, maximum);
        setValue(value_);
    }
    void setIncrement(int64_t increment) { increment_ = increment; }
    // Called after each click with the new value.
    void setOnStep(std::function<void(int64_t)> onStep) { onStep_ = std::move(onStep); }
    QToolButton* upButton() const { return up_; }
    QToolButton* downButton() const { return down_; }

    // What a click does (also the entry for tests and keyboard handling).
    void step(int direction)
    {
        if (!isEnabled())
            return;
        const int64_t room = direction > 0 ? maximum_ - value_ : value_ - minimum_;
        const int64_t by = std::min(increment_, room);
        setValue(direction > 0 ? value_ + by : value_ - by);
        if (onStep_)
            onStep_(value_);
    }

private:
    QToolButton* up_ = nullptr;
    QToolButton* down_ = nullptr;
    int64_t value_ = 0;
    int64_t minimum_ = 0;
    int64_t maximum_ = 100;
    int64_t increment_ = 1;
    std::function<void(int64_t)> onStep_;
};
