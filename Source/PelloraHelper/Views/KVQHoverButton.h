// The panel's menu-like buttons: a flat title moved right by `leading`, the hover
// highlight with a white title while the mouse is over an enabled button. The connect
// button has its own look (a highlighted circle beside a band) and no disabled look.
#pragma once

#include <QPushButton>

class KVQHoverButton : public QPushButton {
public:
    enum class CellStyle { Menu, Connect };

    explicit KVQHoverButton(const QString& title, QWidget* parent = nullptr, CellStyle style = CellStyle::Menu);

    double leading() const { return leading_; }
    void setLeading(double leading);
    // The title shown while the button is checked (empty: the title).
    void setAlternateTitle(const QString& title);
    bool isHovering() const { return hovering_; }
    // What entering and leaving do.
    void setHovering(bool hovering);
    // The title drawn now.
    QString shownTitle() const;
    // Wide enough for the title after the leading inset.
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    CellStyle style_;
    double leading_ = 0;
    bool hovering_ = false;
    QString alternateTitle_;
};
