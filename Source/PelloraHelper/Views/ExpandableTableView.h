// The result table that tracks which row the mouse is over, redraws the rows that gain
// and lose the hover and tells its delegate (the details pop-over follows the row).
#pragma once

#include "PelloraHelper/PelloraHelper/ViewRules.h"

#include <QRect>
#include <QTableView>

class ExpandableTableViewDelegate {
public:
    virtual ~ExpandableTableViewDelegate() = default;
    virtual void didEnterExpandableTableView() = 0;
    virtual void didChangeHoverRow(int row, QRect rowRect) = 0;
    virtual void didExitExpandableTableView() = 0;
};

class ExpandableTableView : public QTableView {
public:
    explicit ExpandableTableView(QWidget* parent = nullptr);

    // Not owned; none: hover changes are tracked and drawn but told to nobody.
    void setHoverDelegate(ExpandableTableViewDelegate* delegate) { hoverDelegate_ = delegate; }
    int mouseOverRow() const { return tracker_.mouseOverRow(); }
    int lastOverRow() const { return tracker_.lastOverRow(); }
    bool mouseOverView() const { return tracker_.mouseOverView(); }

    // What the mouse events do, callable with a position in the viewport's coordinates.
    void hoverEntered();
    void hoverMoved(QPoint viewportPos);
    void hoverExited();
    // Acts as if the mouse had entered or left, by where the cursor is now (the tracking
    // area is re-created after a resize).
    void updateTrackingAreas();

protected:
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void redrawRow(int row);

    views::HoverTracker tracker_;
    ExpandableTableViewDelegate* hoverDelegate_ = nullptr;
};
