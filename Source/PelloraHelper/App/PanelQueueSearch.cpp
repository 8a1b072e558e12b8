// The panel's queue search: searching on the search queue and handing the result back,
// the hover details and the installation of a queue.
#include "PelloraHelper/App/PanelController.h"

#include "PelloraHelper/App/PrinterDetailsPopover.h"
#include "PelloraHelper/App/QueueSearchTable.h"
#include "PelloraHelper/PelloraHelper/PanelText.h"
#include "PelloraHelper/PelloraHelper/PelloraManager.h"
#include "PelloraHelper/Views/KVQTwoLineIconCell.h"
#include "PelloraHelper/Panels/AlertSheet.h"
#include "PelloraHelper/Panels/PanelWidgets.h"
#include "PelloraHelper/Panels/ProgressWindowController.h"

#include "Platform/RunLoop.h"
#include "Platform/SerialQueue.h"

#include <QItemSelectionModel>
#include <QLineEdit>

void PanelController::endSearches()
{
    {
        std::lock_guard lock(handOff_->mutex);
        handOff_->closing = true;
    }
    // Waits for the search under way (its rows are dropped) and drops the rest.
    searchQueue_.reset();
}

// --- Search ---------------------------------------------------------------------------------

void PanelController::runSearch()
{
    // The text is copied here, before the job is queued, so the search queue never touches the
    // widget and each edit searches for what it held at that moment.
    const std::string text = searchField_->text().toStdString();
    if (!manager_.isConnectedToServer()) {
        return;
    }
    // Raised before the job is queued, so the count already covers this edit while it waits behind
    // earlier ones.
    ++pendingSearches_;
    // The job and the callback it posts each hold their own reference, so the mutex and the flag
    // can still be read after the controller is gone; both must look at the flag before they use
    // `this`.
    std::shared_ptr<HandOff> handOff = handOff_;
    // Never merged or cancelled: each edit searches, one after the other.
    searchQueue_->async([this, text, handOff] {
        {
            std::lock_guard lock(handOff->mutex);
            if (handOff->closing) {
                --pendingSearches_;
                return;
            }
        }
        std::optional<std::vector<queuesearch::QueueEntry>> rows = manager_.searchQueues(text);
        // No value leaves the rows of the last search in the table. An empty list is a result like
        // any other and clears them.
        if (!rows) {
            --pendingSearches_;
            return;
        }
        // Handed over once: the main thread shows the rows and ends the search; the
        // queue goes on to the next edit meanwhile.
        loop_.post([this, handOff, rows = std::move(*rows)]() mutable {
            {
                // Looked at again because the panel may have begun closing while the rows waited
                // in the loop. The lock ends before the rows are shown.
                std::lock_guard lock(handOff->mutex);
                if (handOff->closing) {
                    return;
                }
            }
            applySearchResult(std::move(rows));
            --pendingSearches_;
        });
    });
}

void PanelController::applySearchResult(std::vector<queuesearch::QueueEntry> rows)
{
    {
        // The mutex covers only the exchange of the rows; the panel is resized after it is
        // released, from the new row count.
        std::lock_guard lock(mutex_);
        searchModel_->setSearchResult(std::move(rows));
    }
    resizePanel();
}

// --- Hover details --------------------------------------------------------------------------

void PanelController::didEnterExpandableTableView() {}

// A row without a queue, such as -1, leaves the popover as it was. The row's rectangle is turned
// into screen coordinates because the popover is a window of its own.
void PanelController::didChangeHoverRow(int row, QRect rowRect)
{
    const queuesearch::QueueEntry* queue = searchModel_->queueAt(row);
    if (queue == nullptr) {
        return;
    }
    printerDetailsPopover_->fill(queuesearch::DetailsOf(*queue));
    const QRect global(printersTableView_->mapToGlobal(rowRect.topLeft()), rowRect.size());
    printerDetailsPopover_->showNextTo(global, availableGeometry());
}

void PanelController::didExitExpandableTableView()
{
    printerDetailsPopover_->hide();
}

// --- Install --------------------------------------------------------------------------------

KVQAlert* PanelController::installAlert() const
{
    return installAlert_.data();
}

KVQProgressSpinner* PanelController::installSpinnerFor(const std::string& queueId) const
{
    return resultCell_->spinnerFor(ToQString(queueId));
}

// Treats a selected row as a click: the selection is read, then cleared at once so that the same
// row can be chosen again. If clearing it calls this method once more, the empty selection ends
// that call.
void PanelController::tableViewSelectionDidChange()
{
    const QModelIndexList selected = printersTableView_->selectionModel()->selectedRows();
    if (selected.isEmpty()) {
        return;
    }
    const queuesearch::QueueEntry* found = searchModel_->queueAt(selected.front().row());
    printersTableView_->clearSelection();
    if (found == nullptr) {
        return;
    }
    // A copy, since the pointer leads into the model's rows and a search result arriving while the
    // alert is open replaces them.
    const queuesearch::QueueEntry queue = *found;
    // Lets the alert's answer notice that the controller is gone; it must be tested before any
    // member is used.
    std::weak_ptr<int> alive = lifetime_;
    installAlert_ = KVQBeginAlertSheet(
        LocalizedText("Install printer?"), LocalizedText("Ok"), LocalizedText("Cancel"), std::nullopt, nullptr,
        [this, alive, queue](KVQAlert*, int code) {
            if (alive.expired() || code != kInstallConfirmed) {
                return;
            }
            // The row is marked and the progress item added before the installation is requested,
            // so that its end finds both to undo.
            searchModel_->downloadingItem(queue.id).inProgress = true;
            searchModel_->reloadData();
            progressWindowController_->addProgressItem(queue.id, queue.name);
            manager_.installPrinter(queue.id, queue.name, queue.location, queue.model);
        },
        "%@", {queue.name});
    searchModel_->reloadData();
}

// Undoes by queue id what confirming the installation set up, whatever the outcome was. The mark
// is cleared before the reload so that the row is redrawn without progress.
void PanelController::didFinishInstallPrinterQueueAttempt(const std::string& printerId)
{
    progressWindowController_->removeProgressItem(printerId);
    searchModel_->downloadingItem(printerId).inProgress = false;
    resultCell_->releaseSpinner(ToQString(printerId));
    searchModel_->reloadData();
}
