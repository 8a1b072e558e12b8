/*
 * Takes the desktop theme's printer icon and hands it a small drawn printer, in four sizes, as the
 * fallback.
 */
#include "driver-addons/pdehost/ApplicationIcon.h"

#include <QPainter>
#include <QPixmap>

namespace pdehost {

namespace {

QPixmap DrawnPrinter(int side)
{
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The shapes are placed on a grid of 20 by 20 units. At side 32 the factor is 1.6, so the
    // sheet 10 units wide covers 16 pixels.
    painter.scale(side / 20.0, side / 20.0);
    painter.setPen(QPen(QColor(0x30, 0x38, 0x40), 0.8));
    painter.setBrush(Qt::white);
    painter.drawRect(QRectF(5, 1.5, 10, 6));
    painter.setBrush(QColor(0x50, 0x5f, 0x73));
    // Painted after the upper sheet, whose lower edge it covers, and before the front sheet, which
    // lies over it.
    painter.drawRoundedRect(QRectF(1.5, 7, 17, 7.5), 1.5, 1.5);
    painter.setBrush(Qt::white);
    painter.drawRect(QRectF(5, 12, 10, 6.5));
    return pixmap;
}

} // namespace

QIcon ApplicationIcon()
{
    QIcon drawn;
    for (const int side : {16, 32, 48, 64})
        drawn.addPixmap(DrawnPrinter(side));
    return QIcon::fromTheme(QStringLiteral("printer"), drawn);
}

} // namespace pdehost
