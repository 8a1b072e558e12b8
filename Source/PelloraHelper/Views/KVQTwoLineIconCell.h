// The result rows: an icon, the queue's name and its location on a second line, the
// hover highlight, and a spinner at the right edge while the queue installs.
//
// The model gives the title (Qt::DisplayRole), the icon (Qt::DecorationRole), and the
// roles below. The spinner belongs to the row's key, so it survives a new search result
// that lists the same queue.
#pragma once

#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <map>

class ExpandableTableView;
class QTimer;

// A small spinning progress indicator.
class KVQProgressSpinner : public QWidget {
public:
    explicit KVQProgressSpinner(QWidget* parent);
    int step() const { return step_; }
    // Over the hover highlight the spokes are drawn light, so they stay visible.
    void setOnHighlight(bool onHighlight);
    bool onHighlight() const { return onHighlight_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer* timer_;
    int step_ = 0;
    bool onHighlight_ = false;
};

class KVQTwoLineIconCell : public QStyledItemDelegate {
public:
    static constexpr int SecondLineRole = Qt::UserRole + 1;
    static constexpr int InProgressRole = Qt::UserRole + 2;
    static constexpr int ItemKeyRole = Qt::UserRole + 3;  // the queue id

    explicit KVQTwoLineIconCell(ExpandableTableView* table);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The spinner of a row key, or none while it does not install.
    KVQProgressSpinner* spinnerFor(const QString& key) const;
    // Stops and removes the spinner of a row key at once (its install ended), whether
    // or not the row is drawn again.
    void releaseSpinner(const QString& key) const;

private:
    void placeSpinner(const QString& key, bool inProgress, const QRect& frame, bool hovering) const;

    ExpandableTableView* table_;
    mutable std::map<QString, QPointer<KVQProgressSpinner>> spinners_;
};
