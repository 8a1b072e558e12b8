// The core's plain geometry and colours as Qt values.
#pragma once

#include "PelloraHelper/PelloraHelper/ViewRules.h"

#include <QColor>
#include <QPalette>
#include <QLinearGradient>
#include <QPainterPath>
#include <QRectF>

namespace views {

inline QColor ToQColor(Rgba c)
{
    return QColor::fromRgbF(static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b),
                            static_cast<float>(c.a));
}
inline QRectF ToQRect(const Rect& r) { return {r.x, r.y, r.width, r.height}; }
inline Rect FromQRect(const QRectF& r) { return {r.x(), r.y(), r.width(), r.height()}; }
inline QPointF ToQPoint(Point p) { return {p.x, p.y}; }
inline Point ToPoint(const QPointF& p) { return {p.x(), p.y()}; }

// The rounded rectangle with only the corners of `corners` rounded (see RoundedRect).
QPainterPath RoundedRectPainterPath(const QRectF& rect, double radius, int corners = kAllCorners);

// A text colour of the rules in the desktop's theme: black text becomes the palette's
// text of `role`, the greys its placeholder and disabled texts; white on the highlight
// stays white.
QColor ThemedText(Rgba rule, const QPalette& palette, QPalette::ColorRole role = QPalette::WindowText);
// A dark theme: its field colour is darker than middle grey.
bool IsDarkPalette(const QPalette& palette);
// The panel's ground: the palette's field colour (white in light themes) at `alpha`.
QColor PanelGround(const QPalette& palette, double alpha = 1);

// The hover highlight over `rect`: the top colour at the top, the bottom colour at the
// bottom (`reversed`: the other way round, the spotlight background).
QLinearGradient HighlightGradient(const QRectF& rect, bool reversed = false);

} // namespace views
