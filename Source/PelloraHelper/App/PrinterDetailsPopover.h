// The details of the hovered queue: a small window beside its row (to the right, or to
// the left when the screen ends there) with model, paper, duplex, quota, comment and
// status. Everything in it is plain text.
#pragma once

#include "PelloraHelper/PelloraHelper/QueueSearchRules.h"

#include <QWidget>

class QLabel;

class PrinterDetailsPopover : public QWidget {
public:
    explicit PrinterDetailsPopover(QWidget* parent = nullptr);

    void fill(const queuesearch::QueueDetails& details);
    // Shows the window beside `rowRect` (screen coordinates), inside `available`.
    void showNextTo(const QRect& rowRect, const QRect& available);

    QLabel* modelTextField() const { return modelTextField_; }
    QLabel* paperSizeTextField() const { return paperSizeTextField_; }
    QLabel* duplexTextField() const { return duplexTextField_; }
    QLabel* quotaTextField() const { return quotaTextField_; }
    QLabel* commentTextField() const { return commentTextField_; }
    QLabel* statusTextField() const { return statusTextField_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* modelTextField_;
    QLabel* paperSizeTextField_;
    QLabel* duplexTextField_;
    QLabel* quotaTextField_;
    QLabel* commentTextField_;
    QLabel* statusTextField_;
    bool arrowOnRight_ = false;
};
