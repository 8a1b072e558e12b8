/*
 * Paints a result row from the model's roles and a computed layout, and keeps a spinner widget
 * over each row that reports an install in progress. Painting drives the spinners: paint passes
 * the row's key, state and frame to placeSpinner, which creates, moves or releases the widget. The
 * spinners are children of the table's viewport, found by key in a map, and each turns on its own
 * timer between row paints.
 */
#include "PelloraHelper/Views/KVQTwoLineIconCell.h"

#include "PelloraHelper/Views/ExpandableTableView.h"
#include "PelloraHelper/Views/QtGeometry.h"

#include <QIcon>
#include <QPainter>
#include <QTimer>

KVQProgressSpinner::KVQProgressSpinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this))
{
    const int side = static_cast<int>(views::kSpinnerSide);
    resize(side, side);
    // The spinner lies over a row, so mouse events must pass through it or the table would lose
    // its hover there.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QObject::connect(timer_, &QTimer::timeout, this, [this] {
        // Twelve steps of 80 ms make one turn in just under a second.
        step_ = (step_ + 1) % 12;
        update();
    });
    timer_->start(80);
}

void KVQProgressSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 12; ++i) {
        QColor colour = onHighlight_ ? QColor(Qt::white) : views::ToQColor(views::kSlate);
        // The spoke numbered step_ is faintest (0.15) and the one before it is fully opaque. At
        // step 3, spoke 3 gets 0.15 and spoke 2 gets 0.15 + 0.85 * 11 / 11 = 1, so the bright end
        // moves clockwise as the step grows. Adding 12 keeps the remainder from going negative.
        colour.setAlphaF(static_cast<float>(0.15 + 0.85 * ((i + 12 - step_) % 12) / 11.0));
        painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -3.5), QPointF(0, -7));
        painter.rotate(30);
    }
}

KVQTwoLineIconCell::KVQTwoLineIconCell(ExpandableTableView* table) : QStyledItemDelegate(table), table_(table) {}

KVQProgressSpinner* KVQTwoLineIconCell::spinnerFor(const QString& key) const
{
    const auto found = spinners_.find(key);
    return found == spinners_.end() ? nullptr : found->second.data();
}

void KVQTwoLineIconCell::releaseSpinner(const QString& key) const
{
    const auto found = spinners_.find(key);
    if (found == spinners_.end()) {
        return;
    }
    if (found->second) {
        // deleteLater waits for the event loop, so hiding first takes the spinner off the screen
        // at once.
        found->second->hide();
        found->second->deleteLater();
    }
    spinners_.erase(found);
}

void KVQProgressSpinner::setOnHighlight(bool onHighlight)
{
    if (onHighlight_ != onHighlight) {
        onHighlight_ = onHighlight;
        update();
    }
}

void KVQTwoLineIconCell::placeSpinner(const QString& key, bool inProgress, const QRect& frame, bool hovering) const
{
    if (!inProgress) {
        releaseSpinner(key);
        return;
    }
    auto found = spinners_.find(key);
    // An entry can outlive its widget, since the viewport deletes its children; the QPointer is
    // then null and a new spinner replaces it under the same key. Rows with equal keys share one
    // spinner.
    if (found == spinners_.end() || !found->second) {
        found = spinners_.insert_or_assign(key, QPointer<KVQProgressSpinner>(new KVQProgressSpinner(table_->viewport())))
                    .first;
    }
    KVQProgressSpinner* spinner = found->second;
    if (spinner->geometry() != frame) {
        spinner->setGeometry(frame);
    }
    spinner->setOnHighlight(hovering);
    spinner->show();
}

void KVQTwoLineIconCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The hover comes from the table's tracker, not from the option's state flags, so the
    // highlight follows the same row the delegate is told about.
    const bool hovering = table_ && index.row() == table_->mouseOverRow();
    const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
    const QSize iconSize = icon.isNull() ? QSize(0, 0) : QSize(30, 30);
    const QRectF cell = option.rect;
    const views::TwoLineCellLayout layout = views::TwoLineIconCell(
        views::FromQRect(cell), {static_cast<double>(iconSize.width()), static_cast<double>(iconSize.height())},
        hovering);

    // Runs on every paint, also for rows not installing, because that is how a spinner goes away
    // when the model's flag turns false.
    placeSpinner(index.data(ItemKeyRole).toString(), index.data(InProgressRole).toBool(),
                 views::ToQRect(layout.spinner).toRect(), hovering);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (hovering) {
        painter->fillRect(cell, views::HighlightGradient(cell));
    } else if (option.backgroundBrush.style() != Qt::NoBrush) {
        painter->fillRect(cell, option.backgroundBrush);
    }
    if (!icon.isNull()) {
        painter->drawPixmap(views::ToQPoint(layout.iconOrigin), icon.pixmap(iconSize));
    }
    // The second line's font is derived from this one at 85 percent, so 10 points become 8.5, and
    // each line is elided with its own font's metrics.
    QFont font = option.font;
    painter->setFont(font);
    const QFontMetricsF metrics(font);
    const QString title = metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, layout.textWidth);
    painter->setPen(views::ThemedText(layout.titleColour, option.palette, QPalette::Text));
    painter->drawText(views::ToQPoint(layout.titleBaseline), title);
    const QString second = index.data(SecondLineRole).toString();
    if (!second.isEmpty()) {
        QFont small = font;
        small.setPointSizeF(font.pointSizeF() * 0.85);
        painter->setFont(small);
        const QString elided = QFontMetricsF(small).elidedText(second, Qt::ElideRight, layout.textWidth);
        painter->setPen(views::ThemedText(layout.secondLineColour, option.palette, QPalette::Text));
        painter->drawText(views::ToQPoint(layout.secondLineBaseline), elided);
    }
    painter->restore();
}

QSize KVQTwoLineIconCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // Only the width of the base hint is kept; the height is the same constant the table uses for
    // its row sections.
    size.setHeight(static_cast<int>(views::kResultRowHeight));
    return size;
}
