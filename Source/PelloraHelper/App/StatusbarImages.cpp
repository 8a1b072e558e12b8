#include "StatusbarImages.h"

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

} // namespace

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
