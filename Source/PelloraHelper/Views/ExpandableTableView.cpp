/*
 * Turns the viewport's mouse events into hover calls that feed a tracker; when the tracker reports
 * a change, the delegate is told and the affected rows are repainted. Enter and MouseMove both run
 * hoverEntered before hoverMoved, so the view counts as entered before a row is looked up. A
 * resize takes the same entry and exit paths using the cursor's position, because the viewport's
 * edge can pass under a still mouse.
 */
#include "PelloraHelper/Views/ExpandableTableView.h"

#include "PelloraHelper/Views/QtGeometry.h"

#include <QCursor>
#include <QEnterEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>

ExpandableTableView::ExpandableTableView(QWidget* parent) : QTableView(parent)
{
    setMouseTracking(true);
    // The viewport receives the mouse events, so without tracking here moves would arrive only
    // while a button is held.
    viewport()->setMouseTracking(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setShowGrid(false);
    horizontalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(static_cast<int>(views::kResultRowHeight));
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
}

void ExpandableTableView::hoverEntered()
{
    // Every mouse move comes through here, so this guard keeps the delegate to one call per entry.
    if (tracker_.mouseOverView()) {
        return;
    }
    tracker_.entered();
    if (hoverDelegate_) {
        hoverDelegate_->didEnterExpandableTableView();
    }
}

void ExpandableTableView::hoverMoved(QPoint viewportPos)
{
    const int row = rowAt(viewportPos.y());
    const auto change = tracker_.moved(row);
    if (!change) {
        return;
    }
    if (hoverDelegate_) {
        // The delegate's rectangle is in this view's coordinates, hence mapTo, while redrawRow
        // stays in the viewport's. A negative row (rowAt gives -1 where there is no row) comes
        // with an empty QRect.
        hoverDelegate_->didChangeHoverRow(change->row, change->row >= 0 ? QRect(viewport()->mapTo(this, QPoint(0, rowViewportPosition(change->row))), QSize(viewport()->width(), rowHeight(change->row))) : QRect());
    }
    if (change->redrawOld) {
        redrawRow(*change->redrawOld);
    }
    if (change->redrawNew) {
        redrawRow(*change->redrawNew);
    }
}

void ExpandableTableView::hoverExited()
{
    if (const auto row = tracker_.exited()) {
        redrawRow(*row);
    }
    if (hoverDelegate_) {
        hoverDelegate_->didExitExpandableTableView();
    }
}

void ExpandableTableView::updateTrackingAreas()
{
    const QPoint pos = viewport()->mapFromGlobal(QCursor::pos());
    // Entering here picks no row; that waits for the next hoverMoved.
    if (viewport()->rect().contains(pos) && isVisible()) {
        hoverEntered();
    } else if (tracker_.mouseOverView()) {
        hoverExited();
    }
}

bool ExpandableTableView::viewportEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Enter:
        hoverEntered();
        hoverMoved(static_cast<QEnterEvent*>(event)->position().toPoint());
        break;
    case QEvent::MouseMove:
        hoverEntered();
        hoverMoved(static_cast<QMouseEvent*>(event)->position().toPoint());
        break;
    case QEvent::Leave:
        hoverExited();
        break;
    default:
        break;
    }
    return QTableView::viewportEvent(event);
}

void ExpandableTableView::paintEvent(QPaintEvent* event)
{
    QTableView::paintEvent(event);
    QPainter painter(viewport());
    painter.fillRect(QRectF(0, 0, 1, viewport()->height()), views::ToQColor(views::WithAlpha(views::kSlate, 0.3)));
}

void ExpandableTableView::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    updateTrackingAreas();
    viewport()->update();
}

void ExpandableTableView::redrawRow(int row)
{
    // The tracker can still hold a row the model has since dropped: with row 7 remembered and 3
    // rows left, there is nothing to redraw.
    if (!model() || row < 0 || row >= model()->rowCount(rootIndex())) {
        return;
    }
    viewport()->update(QRect(0, rowViewportPosition(row), viewport()->width(), rowHeight(row)));
}
