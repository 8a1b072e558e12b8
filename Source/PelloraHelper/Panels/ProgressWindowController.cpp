/*
 * Shows one busy row for each queue id in progressItemTable_ and keeps the window open while rows
 * remain. Adding or removing an item changes the table first and then has reloadData() rebuild the
 * view from it. Removing the last item closes the window, and closing it by whatever route clears
 * the table.
 */
#include "PelloraHelper/Panels/ProgressWindowController.h"

#include "PelloraHelper/PelloraHelper/PanelGeometry.h"
#include "PelloraHelper/Panels/PanelWidgets.h"
#include "PelloraHelper/PelloraHelper/MessageBoxRules.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>

ProgressWindowController::ProgressWindowController(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("ProgressWindowController"));
    setWindowTitle(QStringLiteral("Pellora"));
    auto* layout = new QVBoxLayout(this);
    tableView_ = new QTableWidget(0, 2, this);
    tableView_->setObjectName(QStringLiteral("progressItemTable"));
    tableView_->horizontalHeader()->hide();
    tableView_->verticalHeader()->hide();
    tableView_->setShowGrid(false);
    tableView_->setSelectionMode(QAbstractItemView::NoSelection);
    tableView_->setFocusPolicy(Qt::NoFocus);
    // The spinner cell needs 30 pixels, a margin of 6 plus a width of 24, and so fits in 36.
    tableView_->setColumnWidth(0, 36);
    tableView_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    tableView_->verticalHeader()->setDefaultSectionSize(30);
    layout->addWidget(tableView_);
    resize(340, 160);
    // Comes after resize(), since center() works from the window's current size.
    center();
}

void ProgressWindowController::addProgressItem(const std::string& queueId, const std::string& printerName)
{
    // An id that is already listed gets its text replaced, not a second row.
    progressItemTable_[queueId] = ProgressRowText(printerName);
    reloadData();
    show();
    raise();
    activateWindow();
}

void ProgressWindowController::removeProgressItem(const std::string* queueId)
{
    // A null id removes nothing but still closes a window that has no rows; an unknown id leaves
    // the table unchanged.
    if (queueId != nullptr) {
        progressItemTable_.erase(*queueId);
        reloadData();
    }
    if (progressItemTable_.empty())
        close();
}

void ProgressWindowController::closeEvent(QCloseEvent* event)
{
    // Closing by hand forgets every row.
    progressItemTable_.clear();
    reloadData();
    // Centred while closing, so that a window the user had moved opens in the middle next time.
    center();
    QWidget::closeEvent(event);
}

void ProgressWindowController::changeEvent(QEvent* event)
{
    // Covers each state change that leaves the window not minimised, such as restoring it, and
    // gives the rows fresh spinners.
    if (event->type() == QEvent::WindowStateChange && !(windowState() & Qt::WindowMinimized))
        reloadData();
    QWidget::changeEvent(event);
}

// Rebuilds every row. The view owns what it is given, so putting in a new cell widget or item
// deletes the one it replaces.
void ProgressWindowController::reloadData()
{
    tableView_->setRowCount(static_cast<int>(progressItemTable_.size()));
    int row = 0;
    for (const auto& [queueId, text] : progressItemTable_) {
        auto* spinner = new QProgressBar;
        spinner->setObjectName(QStringLiteral("ProgressCell"));
        spinner->setRange(0, 0);  // busy: no known end
        spinner->setTextVisible(false);
        spinner->setFixedSize(24, 12);
        // A cell widget is stretched to fill its cell; the wrapper takes the stretching and the
        // spinner keeps its fixed size.
        auto* cell = new QWidget;
        auto* cellLayout = new QHBoxLayout(cell);
        cellLayout->setContentsMargins(6, 0, 0, 0);
        cellLayout->addWidget(spinner);
        tableView_->setCellWidget(row, 0, cell);
        auto* name = new QTableWidgetItem(ToQString(text));
        name->setData(Qt::UserRole, ToQString(queueId));
        name->setFlags(Qt::ItemIsEnabled);
        tableView_->setItem(row, 1, name);
        ++row;
    }
}

void ProgressWindowController::center()
{
    const QScreen* screen = this->screen();
    if (screen == nullptr)
        return;
    const QRect area = screen->availableGeometry();
    // Measured with the window frame, because move() also places the frame's corner and not the
    // content's.
    const PanelRect rect =
        CenteredOn({area.x(), area.y(), area.width(), area.height()}, frameGeometry().width(), frameGeometry().height());
    move(rect.x, rect.y);
}
