/*
 * Draws a flat button entirely by itself: the look rules turn bounds, leading inset and hover
 * state into rectangles and colours, and paintEvent fills, then places the icon, then the title.
 * The hover state is a flag of its own, set by enter and leave events or directly through
 * setHovering, and cleared when the button is disabled. Setters only store a value and ask for a
 * repaint, so what is shown is worked out at paint time.
 */
#include "PelloraHelper/Views/KVQHoverButton.h"

#include "PelloraHelper/Views/QtGeometry.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>

namespace {

// What the connect button does, in its disc: the power symbol, white.
void DrawPowerGlyph(QPainter& painter, const QRectF& disc)
{
    const QRectF ring = disc.adjusted(disc.width() * 0.3, disc.height() * 0.3, -disc.width() * 0.3, -disc.height() * 0.3);
    painter.save();
    // The pen grows with the disc but stays at least 1.5 wide: a 31-pixel disc gives about 2.2,
    // and discs under 21 pixels get the minimum.
    painter.setPen(QPen(Qt::white, std::max(1.5, disc.width() / 14), Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    // The ring open at the top (angles in 1/16 degree, from three o'clock).
    painter.drawArc(ring, 120 * 16, -240 * 16);
    painter.drawLine(QPointF(ring.center().x(), ring.top() - disc.height() * 0.06), ring.center());
    painter.restore();
}

} // namespace

KVQHoverButton::KVQHoverButton(const QString& title, QWidget* parent, CellStyle style)
    : QPushButton(title, parent), style_(style)
{
    setFlat(true);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(style == CellStyle::Connect ? 33 : 22);
}

void KVQHoverButton::setLeading(double leading)
{
    leading_ = leading;
    update();
}

void KVQHoverButton::setAlternateTitle(const QString& title)
{
    alternateTitle_ = title;
    update();
}

void KVQHoverButton::setHovering(bool hovering)
{
    hovering_ = hovering;
    update();
}

QString KVQHoverButton::shownTitle() const
{
    // The alternate title also shows while the button is held down, before the click has changed
    // the checked state.
    if ((isChecked() || isDown()) && !alternateTitle_.isEmpty()) {
        return alternateTitle_;
    }
    return text();
}

QSize KVQHoverButton::sizeHint() const
{
    // Measures both titles and takes the wider, so switching between them needs no other width.
    // With a leading of 20 and titles of 60 and 80 pixels the hint is 20 + 80 + 12 = 112 wide.
    const int titleWidth = std::max(fontMetrics().horizontalAdvance(text()),
                                    fontMetrics().horizontalAdvance(alternateTitle_));
    return {static_cast<int>(leading_) + titleWidth + 12, std::max(minimumHeight(), fontMetrics().height() + 8)};
}

void KVQHoverButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const views::Rect bounds = views::FromQRect(QRectF(rect()));
    QRectF titleRect;
    QColor textColour;
    if (style_ == CellStyle::Connect) {
        // The enabled state is not passed for this style, which is why a disabled connect button
        // looks no different here apart from its icon.
        const views::ConnectButtonLook look = views::ConnectButtonCell(bounds, leading_, hovering_);
        if (look.fillHighlight) {
            const QRectF band = views::ToQRect(look.band);
            painter.fillRect(band, views::HighlightGradient(band));
            const QRectF circle = views::ToQRect(look.circle);
            painter.setPen(Qt::NoPen);
            painter.setBrush(views::HighlightGradient(circle));
            painter.drawEllipse(circle);
            // The drawn symbol stands in only when no icon is set; otherwise the icon is painted
            // further down, over the circle.
            if (icon().isNull()) {
                DrawPowerGlyph(painter, circle);
            }
        }
        titleRect = views::ToQRect(look.titleRect);
        textColour = views::ThemedText(look.text, palette());
    } else {
        const views::MenuButtonLook look = views::MenuButtonCell(bounds, leading_, isEnabled(), hovering_);
        if (look.fillHighlight) {
            painter.fillRect(rect(), views::HighlightGradient(rect()));
        }
        titleRect = views::ToQRect(look.titleRect);
        textColour = views::ThemedText(look.text, palette());
    }
    if (!icon().isNull()) {
        const QSize size = iconSize();
        // The connect icon is centred in a 31-pixel square at (3, 1), so a 16-pixel icon lands at
        // (10.5, 8.5). A menu icon sits 2 pixels from the left, centred vertically.
        const QPointF at(style_ == CellStyle::Connect ? 3 + (31 - size.width()) / 2.0 : 2,
                         style_ == CellStyle::Connect ? 1 + (31 - size.height()) / 2.0 : (height() - size.height()) / 2.0);
        painter.drawPixmap(at, icon().pixmap(size, isEnabled() ? QIcon::Normal : QIcon::Disabled));
    }
    painter.setClipRect(rect());
    // Must be set after the circle, which leaves the painter with no pen and would make the text
    // invisible.
    painter.setPen(textColour);
    const QString title = fontMetrics().elidedText(shownTitle(), Qt::ElideRight, static_cast<int>(titleRect.width()));
    painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter, title);
}

void KVQHoverButton::enterEvent(QEnterEvent* event)
{
    setHovering(true);
    QPushButton::enterEvent(event);
}

void KVQHoverButton::leaveEvent(QEvent* event)
{
    setHovering(false);
    QPushButton::leaveEvent(event);
}

void KVQHoverButton::changeEvent(QEvent* event)
{
    // A button hidden or moved away under the mouse loses its hover.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) {
        // Becoming enabled again does not set the flag, so the highlight returns with the next
        // enter event or setHovering(true).
        hovering_ = false;
    }
    QPushButton::changeEvent(event);
}
