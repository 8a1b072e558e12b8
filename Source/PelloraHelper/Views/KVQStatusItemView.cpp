/*
 * Shows one of two icons on a plain or highlighted ground and runs a stored action on mouse down.
 * The highlight flag picks both the ground and the icon, and its setter passes the new value to an
 * observer that can mirror it elsewhere.
 */
#include "PelloraHelper/Views/KVQStatusItemView.h"

#include "PelloraHelper/Views/QtGeometry.h"

#include <QMouseEvent>
#include <QPainter>

KVQStatusItemView::KVQStatusItemView(QIcon image, QIcon alternateImage, QWidget* parent)
    : QWidget(parent), image_(std::move(image)), alternateImage_(std::move(alternateImage))
{
    const int side = static_cast<int>(views::kStatusItemSide);
    resize(side, side);
}

void KVQStatusItemView::setIsHighlighted(bool highlighted)
{
    isHighlighted_ = highlighted;
    update();
    // Called after the flag is stored, so an observer that asks for currentImage() gets the new
    // icon. It is also called when the value has not changed.
    if (highlightObserver_) {
        highlightObserver_(highlighted);
    }
}

void KVQStatusItemView::setImage(QIcon image)
{
    image_ = std::move(image);
    update();
}

void KVQStatusItemView::performClick()
{
    if (action_) {
        action_();
    }
}

QRect KVQStatusItemView::globalRect() const
{
    // A default QRect is not valid, so the view's own frame is used until an override is set, and
    // setting an empty one goes back to it.
    if (override_.isValid()) {
        return override_;
    }
    return QRect(mapToGlobal(QPoint(0, 0)), size());
}

void KVQStatusItemView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The bar's background: the highlight while the panel is open, a neutral bar otherwise.
    if (isHighlighted_) {
        painter.fillRect(rect(), views::HighlightGradient(rect()));
    } else {
        painter.fillRect(rect(), palette().color(QPalette::Window));
    }
    const QSize imageSize = size() - QSize(4, 4);
    const views::Point origin = views::ImageOrigin({static_cast<double>(width()), static_cast<double>(height())},
                                                   {static_cast<double>(imageSize.width()),
                                                    static_cast<double>(imageSize.height())});
    const QPixmap pixmap = currentImage().pixmap(imageSize, devicePixelRatioF());
    // The pixmap is in device pixels and the target in logical ones, so the whole source rectangle
    // is scaled into imageSize. At a ratio of 2, an 18-pixel image can come from a 36-pixel
    // pixmap.
    painter.drawPixmap(QRectF(QPointF(origin.x, origin.y), QSizeF(imageSize)), pixmap, QRectF(pixmap.rect()));
}

void KVQStatusItemView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) {
        performClick();
    }
}

void KVQStatusItemView::mouseReleaseEvent(QMouseEvent*)
{
    update();
}
