/*
 * Draws a bubble with a rounded body and an arrow on its top or bottom edge, sized to its text.
 * The layout's margins reserve kArrowHeight on the arrow's side and paintEvent() leaves the same
 * strip out of the body, so the two must change together. The arrow's place is worked out at paint
 * time from the current width.
 */
#include "PelloraHelper/App/NotificationPopover.h"

#include "PelloraHelper/Views/QtGeometry.h"
#include "PelloraHelper/Views/WindowEffects.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

NotificationPopover::NotificationPopover()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      textField_(new QLabel(this))
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    EnableBlurForWindow(this);
    setWindowTitle(QStringLiteral("Pellora"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10 + kArrowHeight, 14, 10);
    textField_->setTextFormat(Qt::PlainText);
    textField_->setWordWrap(true);
    textField_->setFixedWidth(260);
    // The border's slate is too dark to read on a dark theme's ground: its text there.
    if (!views::IsDarkPalette(textField_->palette())) {
        QPalette palette = textField_->palette();
        palette.setColor(QPalette::WindowText, borderColour());
        textField_->setPalette(palette);
    }
    layout->addWidget(textField_);
}

QColor NotificationPopover::borderColour() const
{
    return views::ToQColor(views::kSlate);
}

void NotificationPopover::setText(const QString& text)
{
    textField_->setText(text);
    adjustSize();
}

QString NotificationPopover::text() const
{
    return textField_->text();
}

void NotificationPopover::setArrowOnTop(bool top)
{
    arrowOnTop_ = top;
    QMargins margins = layout()->contentsMargins();
    // The two margins add up to 28 either way, so changing the edge moves the text by 8 but not
    // the height the layout needs.
    margins.setTop(top ? 10 + kArrowHeight : 10);
    margins.setBottom(top ? 10 : 10 + kArrowHeight);
    layout()->setContentsMargins(margins);
    update();
}

void NotificationPopover::setArrowX(std::optional<int> x)
{
    arrowX_ = x;
    update();
}

int NotificationPopover::arrowX() const
{
    // The arrow's base reaches kArrowHeight to each side of the tip. At a width of 288 the tip
    // stays between 10 and 278, so 285 becomes 278. Below a width of 20 the bounds would cross,
    // which std::clamp does not allow: the middle is used.
    const int margin = kArrowHeight + 2;
    if (!arrowX_ || width() < 2 * margin) {
        return width() / 2;
    }
    return std::clamp(*arrowX_, margin, width() - margin);
}

void NotificationPopover::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the 1-pixel border wholly inside the window.
    const QRectF body = QRectF(rect()).adjusted(0.5, arrowOnTop_ ? kArrowHeight + 0.5 : 0.5, -0.5,
                                                arrowOnTop_ ? -0.5 : -kArrowHeight - 0.5);
    QPainterPath path = views::RoundedRectPainterPath(body, 6);
    // At the screen's edge the window is pushed inwards; the arrow still points at the item.
    const double middle = arrowX() + 0.5;
    QPainterPath arrow;
    if (arrowOnTop_) {
        // The base lies 1 inside the body, so united() gives one outline with no border line
        // between body and arrow.
        arrow.moveTo(middle - kArrowHeight, body.top() + 1);
        arrow.lineTo(middle, 0.5);
        arrow.lineTo(middle + kArrowHeight, body.top() + 1);
    } else {
        arrow.moveTo(middle - kArrowHeight, body.bottom() - 1);
        arrow.lineTo(middle, height() - 0.5);
        arrow.lineTo(middle + kArrowHeight, body.bottom() - 1);
    }
    arrow.closeSubpath();
    path = path.united(arrow);
    painter.setPen(QPen(borderColour(), 1));
    painter.setBrush(views::PanelGround(palette(), 0.97));
    painter.drawPath(path);
}
