/*
 * Maps the rules' colours to palette colours and builds the paths and gradients that the views
 * paint with. Nothing is kept between calls, so a changed palette takes effect with the next paint
 * that passes it in.
 */
#include "PelloraHelper/Views/QtGeometry.h"

namespace views {

QColor ThemedText(Rgba rule, const QPalette& palette, QPalette::ColorRole role)
{
    // The Active group is named explicitly, so text does not change colour when the window loses
    // focus. A colour that matches none of the three rules is converted as it is.
    if (rule == kBlack) {
        return palette.color(QPalette::Active, role);
    }
    if (rule == kSecondLineGrey) {
        return palette.color(QPalette::Active, QPalette::PlaceholderText);
    }
    if (rule == kDisabledText) {
        return palette.color(QPalette::Disabled, role);
    }
    return ToQColor(rule);
}

bool IsDarkPalette(const QPalette& palette)
{
    // Lightness runs from 0 to 255, so 127 counts as dark and 128 as light.
    return palette.color(QPalette::Active, QPalette::Base).lightness() < 128;
}

QColor PanelGround(const QPalette& palette, double alpha)
{
    QColor ground = palette.color(QPalette::Active, QPalette::Base);
    ground.setAlphaF(static_cast<float>(alpha));
    return ground;
}

QPainterPath RoundedRectPainterPath(const QRectF& rect, double radius, int corners)
{
    const RoundedRectPath shape = RoundedRect(FromQRect(rect), radius, corners);
    const double r = shape.radius;
    QPainterPath path;
    // Each corner is entered along the edge from the previous one; a rounded corner is a
    // quarter arc whose box sits inside the rectangle at that corner. Path order: 1, 4, 8, 2.
    const QPointF c1 = ToQPoint(shape.corners[0].corner);
    const QPointF c4 = ToQPoint(shape.corners[1].corner);
    const QPointF c8 = ToQPoint(shape.corners[2].corner);
    const QPointF c2 = ToQPoint(shape.corners[3].corner);
    // A rounded first corner starts r further along the top edge, exactly where the last arc ends,
    // so the outline closes without a stray line.
    if (shape.corners[0].rounded && r > 0) {
        path.moveTo(c1.x() + r, c1.y());
    } else {
        path.moveTo(c1);
    }
    if (shape.corners[1].rounded && r > 0) {
        path.lineTo(c4.x() - r, c4.y());
        // Qt measures angles anticlockwise from three o'clock, so a sweep of -90 turns clockwise.
        // For a 100 by 50 rectangle at the origin with radius 5, the edge stops at (95, 0) and the
        // arc, in the box (90, 0, 10, 10), ends at (100, 5).
        path.arcTo(QRectF(c4.x() - 2 * r, c4.y(), 2 * r, 2 * r), 90, -90);
    } else {
        path.lineTo(c4);
    }
    if (shape.corners[2].rounded && r > 0) {
        path.lineTo(c8.x(), c8.y() - r);
        path.arcTo(QRectF(c8.x() - 2 * r, c8.y() - 2 * r, 2 * r, 2 * r), 0, -90);
    } else {
        path.lineTo(c8);
    }
    if (shape.corners[3].rounded && r > 0) {
        path.lineTo(c2.x() + r, c2.y());
        path.arcTo(QRectF(c2.x(), c2.y() - 2 * r, 2 * r, 2 * r), 270, -90);
    } else {
        path.lineTo(c2);
    }
    if (shape.corners[0].rounded && r > 0) {
        path.lineTo(c1.x(), c1.y() + r);
        path.arcTo(QRectF(c1.x(), c1.y(), 2 * r, 2 * r), 180, -90);
    }
    path.closeSubpath();
    return path;
}

QLinearGradient HighlightGradient(const QRectF& rect, bool reversed)
{
    // The gradient is tied to the coordinates of this rectangle, so pass the one being filled.
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, ToQColor(reversed ? kHighlightBottom : kHighlightTop));
    gradient.setColorAt(1, ToQColor(reversed ? kHighlightTop : kHighlightBottom));
    return gradient;
}

} // namespace views
