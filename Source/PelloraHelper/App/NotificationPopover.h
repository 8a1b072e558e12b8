// The fallback pop-up where no notification server runs: a borderless bubble with an
// arrow towards the status item, the text in the window's border colour, shown as plain
// text whatever it holds.
#pragma once

#include <QWidget>

#include <optional>

class QLabel;

class NotificationPopover : public QWidget {
public:
    static constexpr int kArrowHeight = 8;
    static constexpr int kArrowDistance = 2;  // between the status item and the arrow's tip

    NotificationPopover();
    void setText(const QString& text);
    QString text() const;
    QLabel* textField() const { return textField_; }
    QColor borderColour() const;
    // Which edge carries the arrow: the top (under the item) or the bottom (above it).
    void setArrowOnTop(bool top);
    bool arrowOnTop() const { return arrowOnTop_; }
    // Where the arrow's tip is, from the window's left edge (the status item's centre);
    // none: the middle. Kept inside the window with its base.
    void setArrowX(std::optional<int> x);
    int arrowX() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* textField_;
    bool arrowOnTop_ = true;
    std::optional<int> arrowX_;
};
