/*
 * Draws the printer icons with QPainter instead of loading image files, so each size is rendered
 * on its own rather than scaled from another. StatusbarImage() maps a name to a Look and collects
 * one Printer() pixmap per size; BundleImage() handles the search rows' icon itself and passes
 * other names on. Both drawing functions work on a 20 by 20 grid that the painter scales to the
 * pixel size.
 */
#include "PelloraHelper/App/StatusbarImages.h"

#include <QPainter>
#include <QPixmap>

namespace {

enum class Look { Connected, Alternate, NotConnected };

QPixmap Printer(int side, Look look)
{
    const bool alternate = look == Look::Alternate;
    const bool off = look == Look::NotConnected;
    QPixmap pixmap(side, side);
    // A new QPixmap holds undefined pixels, so it is cleared before shapes that leave gaps are
    // drawn.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Pen widths scale too: at side 16 the factor is 0.8, so the 1.2 outline becomes 0.96 pixels.
    painter.scale(side / 20.0, side / 20.0);
    const QColor line = alternate ? QColor(Qt::white) : QColor(0x30, 0x38, 0x40);
    // Not connected: a faded printer with a red "no entry" badge.
    const QColor body = alternate ? QColor(Qt::white) : off ? QColor(0x9a, 0xa4, 0xb0) : QColor(0x50, 0x5f, 0x73);
    const QColor paper = alternate ? QColor(0x36, 0x60, 0xf2) : QColor(Qt::white);
    painter.setPen(QPen(line, 1.2));
    painter.setBrush(paper);
    painter.drawRect(QRectF(5, 2, 10, 5));
    painter.setBrush(body);
    painter.drawRoundedRect(QRectF(2, 7, 16, 7), 1.5, 1.5);
    painter.setBrush(paper);
    painter.drawRect(QRectF(5, 12, 10, 6));
    painter.setPen(Qt::NoPen);
    // The lamp. When not connected it has the body's colour and so disappears into it.
    painter.setBrush(alternate ? QColor(0x36, 0x60, 0xf2) : off ? QColor(0x9a, 0xa4, 0xb0) : QColor(0x8f, 0xd1, 0x8f));
    painter.drawEllipse(QPointF(15, 9.5), 0.9, 0.9);
    // Drawn last to lie over the printer: radius 4.5 around (15, 15) plus half the pen reaches
    // from 10 to 20, exactly the grid's edge.
    if (off) {
        painter.setBrush(QColor(0xc6, 0x28, 0x28));
        painter.setPen(QPen(Qt::white, 1));
        painter.drawEllipse(QPointF(15, 15), 4.5, 4.5);
        painter.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(12.6, 15), QPointF(17.4, 15));
    }
    return pixmap;
}

// The result rows' queue image: the same printer in colour, with a page coming out.
QPixmap DefaultPrinter(int side)
{
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(side / 20.0, side / 20.0);
    painter.setPen(QPen(QColor(0x30, 0x38, 0x40), 0.8));
    painter.setBrush(Qt::white);
    painter.drawRect(QRectF(5, 1.5, 10, 6));
    painter.setBrush(QColor(0x6a, 0x87, 0xf5));
    painter.drawRoundedRect(QRectF(1.5, 7, 17, 7.5), 1.5, 1.5);
    painter.setBrush(Qt::white);
    painter.drawRect(QRectF(5, 12, 10, 6.5));
    painter.setPen(QPen(QColor(0x9a, 0xa4, 0xb0), 0.6));
    // Three printed lines, all inside the lower page, which spans y 12 to 18.5.
    for (double y : {14.0, 15.5, 17.0}) {
        painter.drawLine(QPointF(6.5, y), QPointF(13.5, y));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x8f, 0xd1, 0x8f));
    painter.drawEllipse(QPointF(16, 9.5), 0.9, 0.9);
    return pixmap;
}

} // namespace

QIcon BundleImage(const QString& name)
{
    if (name != QLatin1String("DefaultPrinterIcon")) {
        return StatusbarImage(name);
    }
    QIcon icon;
    for (int side : {30, 60}) {
        icon.addPixmap(DefaultPrinter(side));
    }
    return icon;
}

QIcon StatusbarImage(const QString& name)
{
    Look look = Look::Connected;
    if (name == QLatin1String("StatusbarIconAlternate")) {
        look = Look::Alternate;
    } else if (name == QLatin1String("StatusbarIconDisconnected")) {
        look = Look::NotConnected;
    } else if (name != QLatin1String("StatusbarIcon")) {
        return {};
    }
    QIcon icon;
    for (int side : {16, 20, 22, 24, 32, 48, 64}) {
        icon.addPixmap(Printer(side, look));
    }
    return icon;
}
