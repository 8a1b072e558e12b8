/*
 * Shows a queue's details in a frameless bubble whose arrow points at the hovered row. The caller
 * first fills in the texts, which sets the height, and then has the window placed; placing it
 * picks the side and records it in `arrowOnRight_`, which painting reads to draw the arrow. The
 * width is fixed, so only the height follows the content.
 */
#include "PelloraHelper/App/PrinterDetailsPopover.h"

#include "PelloraHelper/Panels/PanelWidgets.h"

#include <QFormLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {

// Both the strip kept free on the left and right for the arrow and half the arrow's height: in a
// window 240 wide the body runs from 8.5 to 231.5, and the arrow is 16 tall at its base.
constexpr int kArrow = 8;
constexpr int kWidth = 240;

QLabel* DetailLabel(QWidget* parent, const char* objectName)
{
    QLabel* label = PlainLabel(parent, objectName);
    // With the width fixed, a long comment must wrap and make the window taller.
    label->setWordWrap(true);
    return label;
}

} // namespace

PrinterDetailsPopover::PrinterDetailsPopover(QWidget* parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      modelTextField_(DetailLabel(this, "modelTextField")), paperSizeTextField_(DetailLabel(this, "paperSizeTextField")),
      duplexTextField_(DetailLabel(this, "duplexTextField")), quotaTextField_(DetailLabel(this, "quotaTextField")),
      commentTextField_(DetailLabel(this, "commentTextField")), statusTextField_(DetailLabel(this, "statusTextField"))
{
    setObjectName(QStringLiteral("printerDetailsPopover"));
    setAttribute(Qt::WA_TranslucentBackground);
    // The popover appears while the user may be typing a search; it must not take the keyboard
    // focus.
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* form = new QFormLayout(this);
    // 18 on each side: 8 for the arrow's strip, which is free on both sides so that the text stays
    // put when the arrow changes sides, and 10 of padding.
    form->setContentsMargins(kArrow + 10, 8, kArrow + 10, 8);
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(3);
    form->setLabelAlignment(Qt::AlignRight);
    const auto caption = [this](const char* text) {
        auto* label = new QLabel(QString::fromLatin1(text), this);
        label->setForegroundRole(QPalette::PlaceholderText);
        return label;
    };
    form->addRow(caption("Model"), modelTextField_);
    form->addRow(caption("Paper"), paperSizeTextField_);
    form->addRow(caption("Duplex"), duplexTextField_);
    form->addRow(caption("Quota"), quotaTextField_);
    form->addRow(caption("Comment"), commentTextField_);
    form->addRow(statusTextField_);
    setFixedWidth(kWidth);
}

void PrinterDetailsPopover::fill(const queuesearch::QueueDetails& details)
{
    modelTextField_->setText(ToQString(details.model));
    paperSizeTextField_->setText(ToQString(details.paperSize));
    duplexTextField_->setText(ToQString(details.duplex));
    quotaTextField_->setText(ToQString(details.quota));
    commentTextField_->setText(ToQString(details.comment));
    statusTextField_->setText(ToQString(details.status));
    adjustSize();
}

void PrinterDetailsPopover::showNextTo(const QRect& rowRect, const QRect& available)
{
    adjustSize();
    int x = rowRect.right() + 1;
    arrowOnRight_ = false;
    // Goes left only if the right side is too narrow and the left has room. On a screen 0 to 1919,
    // a row from 1000 to 1899 gives x = 1900; 1900 + 240 passes 1920 and 1000 - 240 = 760 fits, so
    // x becomes 760. If neither side fits, it stays on the right.
    if (available.isValid() && x + width() > available.right() + 1 && rowRect.left() - width() >= available.left()) {
        x = rowRect.left() - width();
        arrowOnRight_ = true;
    }
    int y = rowRect.center().y() - height() / 2;
    // The inner maximum keeps the upper bound from falling below the lower one, which std::clamp
    // requires; a window taller than the screen starts at its top.
    if (available.isValid())
        y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - height()));
    move(x, y);
    show();
    raise();
    // A window already visible may have changed its arrow's side without changing size, so the
    // repaint is asked for.
    update();
}

void PrinterDetailsPopover::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = QRectF(rect()).adjusted(kArrow + 0.5, 0.5, -kArrow - 0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(body, 6, 6);
    const double middle = height() / 2.0;
    QPainterPath arrow;
    if (arrowOnRight_) {
        // The arrow's base lies one pixel inside the body, so that uniting the two shapes leaves a
        // single outline with no line between them.
        arrow.moveTo(body.right() - 1, middle - kArrow);
        arrow.lineTo(width() - 0.5, middle);
        arrow.lineTo(body.right() - 1, middle + kArrow);
    } else {
        arrow.moveTo(body.left() + 1, middle - kArrow);
        arrow.lineTo(0.5, middle);
        arrow.lineTo(body.left() + 1, middle + kArrow);
    }
    arrow.closeSubpath();
    path = path.united(arrow);
    painter.setPen(QPen(QColor(0, 0, 0, 60), 1));
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawPath(path);
}
