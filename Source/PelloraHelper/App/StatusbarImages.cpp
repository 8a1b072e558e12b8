#include "PelloraHelper/App/StatusbarImages.h"

#include <QPainter>
#include <QPixmap>

namespace {

QPixmap Printer(int side, bool alternate)
{
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(side / 20.0, side / 20.0);
    const QColor line = alternate ? QColor(Qt::white) : QColor(0x30, 0x38, 0x40);
    const QColor body = alternate ? QColor(Qt::white) : QColor(0x50, 0x5f, 0x73);
    const QColor paper = alternate ? QColor(0x36, 0x60, 0xf2) : QColor(Qt::white);
    painter.setPen(QPen(line, 1.2));
    painter.setBrush(paper);
    painter.drawRect(QRectF(5, 2, 10, 5));
    painter.setBrush(body);
    painter.drawRoundedRect(QRectF(2, 7, 16, 7), 1.5, 1.5);
    painter.setBrush(paper);
    painter.drawRect(QRectF(5, 12, 10, 6));
    painter.setPen(Qt::NoPen);
    painter.setBrush(alternate ? QColor(0x36, 0x60, 0xf2) : QColor(0x8f, 0xd1, 0x8f));
    painter.drawEllipse(QPointF(15, 9.5), 0.9, 0.9);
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
    const bool alternate = name == QLatin1String("StatusbarIconAlternate");
    if (!alternate && name != QLatin1String("StatusbarIcon")) {
        return {};
    }
    QIcon icon;
    for (int side : {16, 20, 22, 24, 32, 48, 64}) {
        icon.addPixmap(Printer(side, alternate));
    }
    return icon;
}
