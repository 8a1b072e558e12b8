/*
 * Paints a translucent panel with rounded bottom corners, a highlight gradient and a separator
 * with a fading shadow. The panel frame also keeps itself as large as its parent by filtering the
 * parent's events.
 */
#include "PelloraHelper/Views/BackgroundViews.h"

#include "PelloraHelper/Views/QtGeometry.h"

#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QPaintEvent>

namespace {
constexpr double kFrameRadius = 5;
constexpr double kFrameAlpha = 0.97;
}

RoundWindowFrameView::RoundWindowFrameView(QWidget* parent) : QWidget(parent)
{
    // The frame covers the whole parent, so clicks have to pass through it, and lower() puts it
    // beneath its siblings.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (parent) {
        setGeometry(parent->rect());
        parent->installEventFilter(this);
    }
    lower();
}

bool RoundWindowFrameView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
    }
    // The resize is only observed; the base class's answer lets the parent still receive it.
    return QWidget::eventFilter(watched, event);
}

void RoundWindowFrameView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Source mode replaces the pixels. Blending a transparent colour over them would change
    // nothing, and old content would stay in the corners.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.fillPath(views::RoundedRectPainterPath(QRectF(rect()), kFrameRadius, views::kBottomCorners),
                     views::PanelGround(palette(), kFrameAlpha));
}

void KVQSpotlightBackgroundView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), views::HighlightGradient(rect(), true));
}

void KVQShadowSeparationView::paintEvent(QPaintEvent* event)
{
    if (width() <= 0 || height() <= 0) {
        return;
    }
    // Drawn off screen because DestinationIn scales the alpha of everything already there, which
    // on the widget would include what lies behind the shadow.
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        // Slate from alpha 0.3 at the bottom to 0 at the top.
        QLinearGradient shadow(QPointF(0, height()), QPointF(0, 0));
        shadow.setColorAt(0, views::ToQColor(views::WithAlpha(views::kSlate, 0.3)));
        shadow.setColorAt(1, views::ToQColor(views::WithAlpha(views::kSlate, 0)));
        painter.fillRect(image.rect(), shadow);
        // The mask: a grey value of 0.5 in the middle lets half through, white ends hide it.
        QLinearGradient mask(QPointF(0, 0), QPointF(width(), 0));
        mask.setColorAt(0, QColor(0, 0, 0, 0));
        // Full alpha keeps the shadow whole in the middle: 0.3 at the bottom centre, about 0.15 a
        // quarter of the way in, 0 at the sides.
        mask.setColorAt(0.5, QColor(0, 0, 0, 255));
        mask.setColorAt(1, QColor(0, 0, 0, 0));
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.fillRect(image.rect(), mask);
    }
    QPainter painter(this);
    painter.setClipRect(event->rect());
    painter.drawImage(0, 0, image);
    // Drawn after the mask, so this bottom line keeps its strength across the full width.
    painter.fillRect(QRectF(0, height() - 1, width(), 1), views::ToQColor(views::WithAlpha(views::kSlate, 0.5)));
}
