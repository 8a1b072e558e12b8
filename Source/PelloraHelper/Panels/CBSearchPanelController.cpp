/*
 * Runs one lookup after another while the popover is open, and ends with the first row picked.
 * Both the button and Return lead to search(), which replaces results_ and has reloadResults()
 * redraw the table from it. Table row i stands for results_[i], so the two have to change
 * together. Picking a row makes tableViewSelectionDidChange() pass its text to the callback and
 * close. Selection changes made by the code itself are muted, as they would otherwise count as a
 * pick.
 */
#include "PelloraHelper/Panels/CBSearchPanelController.h"

#include "Common/Client/ClientHooks.h"
#include "PelloraHelper/PelloraHelper/PanelText.h"
#include "PelloraHelper/Panels/PanelWidgets.h"
#include "PelloraHelper/PelloraHelper/PelloraManager.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>

CBSearchPanelController::CBSearchPanelController(PelloraManager& manager,
                                                 std::function<void(const std::string&)> chosen, QWidget* parent)
    : QWidget(parent, Qt::Popup), manager_(manager), chosen_(std::move(chosen))
{
    setObjectName(QStringLiteral("SearchPanel"));
    auto* layout = new QVBoxLayout(FramedContent(this));
    auto* row = new QHBoxLayout;
    searchField_ = new QLineEdit(this);
    searchField_->setObjectName(QStringLiteral("searchField"));
    searchField_->setPlaceholderText(ToQString(LocalizedText("Search billing codes")));
    searchField_->setClearButtonEnabled(true);
    auto* searchButton = new QPushButton(ToQString(LocalizedText("Search")), this);
    searchButton->setObjectName(QStringLiteral("searchButton"));
    row->addWidget(searchField_, 1);
    row->addWidget(searchButton);
    layout->addLayout(row);

    resultsTableView_ = new QTableWidget(0, 3, this);
    resultsTableView_->setObjectName(QStringLiteral("resultsTableView"));
    resultsTableView_->setHorizontalHeaderLabels(
        {ToQString(LocalizedText("Name")), ToQString(LocalizedText("Code")), ToQString(LocalizedText("Allowed"))});
    resultsTableView_->verticalHeader()->hide();
    resultsTableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    resultsTableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    resultsTableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    resultsTableView_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    resultsTableView_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    resultsTableView_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    layout->addWidget(resultsTableView_);
    resize(380, 260);

    connect(searchButton, &QPushButton::clicked, this, [this] { search(); });
    connect(searchField_, &QLineEdit::returnPressed, this, [this] { search(); });
    // A selection change is the pick itself: one click, or an arrow key that moves to a row,
    // finishes the search with no confirming step.
    connect(resultsTableView_, &QTableWidget::itemSelectionChanged, this,
            [this] { tableViewSelectionDidChange(); });
}

// Places the popover centred over the anchor, then runs a search at once with whatever text the
// field still holds. With a height of 260, an anchor at y 700 gives y 440; one at y 200 gives -60,
// which is off a screen that starts at 0, so the popover goes under the anchor instead. A null
// anchor leaves the position as it was.
void CBSearchPanelController::showWindowAsPopover(QWidget* anchor)
{
    if (anchor != nullptr) {
        const QPoint topLeft = anchor->mapToGlobal(QPoint(0, 0));
        int y = topLeft.y() - height();
        const QScreen* screen = anchor->screen();
        if (screen != nullptr && y < screen->availableGeometry().top())
            y = topLeft.y() + anchor->height();
        move(topLeft.x() + anchor->width() / 2 - width() / 2, y);
    }
    show();
    raise();
    searchField_->setFocus();
    search();
    // When the search brings no reply, the old rows stay along with their selection. Clicking a
    // row that is still selected reports no change, so without this the same code could not be
    // picked twice running.
    clearSelection();
}

void CBSearchPanelController::search()
{
    // An unreadable reply returns early and keeps the old rows; a readable reply with no codes in
    // it empties the table.
    const auto codes = ReadBillingSearchReply(manager_.searchBillingCode(searchString()));
    if (!codes)
        return;
    results_ = *codes;
    reloadResults();
}

void CBSearchPanelController::clearSelection()
{
    const QSignalBlocker quiet(resultsTableView_);
    resultsTableView_->clearSelection();
}

std::string CBSearchPanelController::searchString() const
{
    return searchField_->text().toStdString();
}

void CBSearchPanelController::setSearchString(const std::string& text)
{
    searchField_->setText(ToQString(text));
}

// Rebuilds the table from results_, one row for each entry in the same order, which is what lets a
// row number serve as an index later.
void CBSearchPanelController::reloadResults()
{
    // Dropping a selected row changes the selection; unmuted, that would reach
    // tableViewSelectionDidChange() in the middle of the rebuild.
    const QSignalBlocker quiet(resultsTableView_);
    resultsTableView_->clearContents();
    resultsTableView_->setRowCount(static_cast<int>(results_.size()));
    for (std::size_t i = 0; i < results_.size(); ++i) {
        const int row = static_cast<int>(i);
        resultsTableView_->setItem(row, 0, new QTableWidgetItem(ToQString(results_[i].name)));
        resultsTableView_->setItem(row, 1, new QTableWidgetItem(ToQString(results_[i].code)));
        resultsTableView_->setItem(row, 2, new QTableWidgetItem(ToQString(results_[i].getAllowedYN())));
    }
}

void CBSearchPanelController::tableViewSelectionDidChange()
{
    // The list holds the cells of the one selected row, so the first cell is enough to find it. It
    // is empty when the selection was removed rather than made.
    const QList<QTableWidgetItem*> selected = resultsTableView_->selectedItems();
    if (selected.isEmpty())
        return;
    const int row = selected.front()->row();
    if (row < 0 || static_cast<std::size_t>(row) >= results_.size())
        return;
    // The text is copied out of results_ before the callback runs, so it stays valid even if the
    // callback leads to a new search.
    const std::string text = results_[static_cast<std::size_t>(row)].selectionText();
    ConsoleLog("selected billing code is %s", text.c_str());
    if (chosen_)
        chosen_(text);
    close();
}
