// The panel that drops down from the status item: the queue search (each edit of the
// search field searches on a serial queue of its own; the rows show each queue's
// install state, hovering shows its details, a click offers to install it), the
// connect/disconnect button, the self-service and billing buttons, and the status line
// while not connected. It opens under the status item (above it when the tray is at the
// bottom of the screen), closes on Escape, on a second click and when it loses the focus.
#pragma once

#include "Common/PlistValue.h"
#include "PelloraHelper/PelloraHelper/QueueSearchRules.h"
#include "PelloraHelper/Views/ExpandableTableView.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class RunLoop;
class SerialQueue;
}

class KVQAlert;
class KVQHoverButton;
class KVQProgressSpinner;
class KVQTwoLineIconCell;
class PrinterDetailsPopover;
class ProgressWindowController;
class QTableView;
class QueueSearchTableModel;
struct PlistValue;
class KVQStatusItemView;
class NotificationCenter;
class PelloraManager;
class QLabel;
class QLineEdit;
class QTimer;
class QVariantAnimation;

class PanelController : public ExpandableTableViewDelegate {
public:
    // Table height of an empty result; the window is 69 taller.
    static constexpr int kEmptyTableHeight = 142;
    static constexpr int kFrameHeight = 69;
    static constexpr int kPanelWidth = 320;
    static constexpr const char* kSearchQueueLabel = "vnd.pellora.searchQueue";
    // The code of the install confirmation's "Ok".
    static constexpr int kInstallConfirmed = 1000;

    // `statusRectSource` gives the status item's rectangle on the screen (none: invalid).
    // Search results come back to the main thread through `loop`.
    PanelController(KVQStatusItemView* statusItemView, PelloraManager& manager, NotificationCenter& center,
                    platform::RunLoop& loop, std::function<QRect()> statusItemRect);
    ~PanelController() override;
    PanelController(const PanelController&) = delete;
    PanelController& operator=(const PanelController&) = delete;

    // hasActivePanel turned false (the window lost the focus or closed): the application
    // closes the panel.
    void setHasActivePanelObserver(std::function<void(bool)> observer) { observer_ = std::move(observer); }
    bool hasActivePanel() const { return hasActivePanel_; }

    void togglePanel();
    void openPanel();
    void closePanel();
    void updatePanel();
    void clearUIAndRestart(bool wasConnected);
    void didDisconnectFromNetwork();
    // Queues one search of the field's text (nothing while not connected).
    void runSearch();
    // A click on a result row: the install confirmation.
    void tableViewSelectionDidChange();
    // The end of an install attempt of `printerId`: its progress row and spinner go.
    void didFinishInstallPrinterQueueAttempt(const std::string& printerId);
    // Hover delegate of the result table: the details.
    void didEnterExpandableTableView() override;
    void didChangeHoverRow(int row, QRect rowRect) override;
    void didExitExpandableTableView() override;
    void connectPressed();
    void selfServicePressed();
    void clientBillingPressed();
    void enableClientBilling(bool enabled);
    void setStatusItemHidden(bool hidden);
    void setSelfServiceHidden(bool hidden);

    // The area just below the status item, in screen coordinates.
    QRect statusRectForWindow() const;
    // Puts `window` under the status item: right edges aligned (flush left) or centred.
    void placeUnderStatusItem(QWidget* window, bool flushLeft) const;

    QWidget* window() const;
    KVQHoverButton* connectButton() const { return connectButton_; }
    KVQHoverButton* selfServiceButton() const { return selfServiceButton_; }
    KVQHoverButton* clientBillingButton() const { return clientBillingButton_; }
    KVQHoverButton* preferencesButton() const { return preferencesButton_; }
    QLabel* messageTextField() const { return messageTextField_; }
    QLineEdit* searchField() const { return searchField_; }
    ExpandableTableView* printersTableView() const { return printersTableView_; }
    QueueSearchTableModel* searchTableModel() const { return searchModel_; }
    KVQTwoLineIconCell* resultCell() const { return resultCell_; }
    // The spinner of a queue's row while it installs (none otherwise).
    KVQProgressSpinner* installSpinnerFor(const std::string& queueId) const;
    PrinterDetailsPopover* printerDetailsPopover() const { return printerDetailsPopover_.get(); }
    ProgressWindowController* progressWindowController() const { return progressWindowController_.get(); }
    // The install confirmation on screen now (none when it has ended).
    KVQAlert* installAlert() const;
    QTableView* clientBillingTableView() const { return clientBillingTableView_.get(); }
    // The heights of the last resizePanel, as the height rule gives them (the widgets
    // round them up to whole pixels).
    queuesearch::PanelHeights panelHeights() const { return heights_; }
    // The height the widget of the result table area has.
    int tableAreaHeight() const;
    // Searches queued and not yet handed back (or dropped).
    int pendingSearches() const { return pendingSearches_.load(); }
    KVQStatusItemView* statusItemView() const { return statusItemView_; }
    // Called when the status item is to be hidden or shown (the tray icon follows).
    void setStatusItemVisibilityHandler(std::function<void(bool visible)> handler)
    {
        visibilityHandler_ = std::move(handler);
    }

private:
    class Panel;
    // What the search queue shares with the main thread. The controller sets `closing`
    // when it goes away: rows handed over after that are dropped and queued searches end
    // at once. The queue never waits for the main thread.
    struct HandOff {
        std::mutex mutex;
        bool closing = false;
    };
    static QRect availableGeometry();
    void setHasActivePanel(bool active);
    void resizePanel();
    // While connected: the status line tells of a search that found nothing.
    void showSearchOutcome();
    // The status line over the empty table; while it says a connection is under way the
    // Connect button waits.
    void showStatusLine(const QString& text);
    // Lets the search under way end without its hand-off and drops those queued.
    void endSearches();
    // Main thread, under the controller's lock: the rows of a search reply.
    void applySearchResult(std::vector<queuesearch::QueueEntry> rows);

    KVQStatusItemView* statusItemView_;
    PelloraManager& manager_;
    NotificationCenter& center_;
    platform::RunLoop& loop_;
    std::function<QRect()> statusItemRect_;
    std::function<void(bool)> observer_;
    std::function<void(bool)> visibilityHandler_;
    bool hasActivePanel_ = false;
    bool closing_ = false;
    std::unique_ptr<Panel> window_;
    QLineEdit* searchField_ = nullptr;
    ExpandableTableView* printersTableView_ = nullptr;
    KVQHoverButton* selfServiceButton_ = nullptr;
    KVQHoverButton* clientBillingButton_ = nullptr;
    KVQHoverButton* connectButton_ = nullptr;
    KVQHoverButton* preferencesButton_ = nullptr;
    QLabel* messageTextField_ = nullptr;
    QTimer* updatePanelTimer_ = nullptr;
    QVariantAnimation* fade_ = nullptr;
    QTimer* orderOut_ = nullptr;

    QWidget* tableArea_ = nullptr;
    QueueSearchTableModel* searchModel_ = nullptr;
    KVQTwoLineIconCell* resultCell_ = nullptr;
    std::unique_ptr<PrinterDetailsPopover> printerDetailsPopover_;
    std::unique_ptr<ProgressWindowController> progressWindowController_;
    std::unique_ptr<QTableView> clientBillingTableView_;
    QPointer<KVQAlert> installAlert_;
    queuesearch::PanelHeights heights_ {queuesearch::kEmptyTableHeight,
                                        queuesearch::kEmptyTableHeight + queuesearch::kFrameHeight};
    std::mutex mutex_;  // the controller's lock: the search result is applied under it
    std::atomic<int> pendingSearches_ {0};
    std::shared_ptr<HandOff> handOff_;
    std::uint64_t installObserver_ = 0;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);  // work posted to the loop checks it
    // Last: its destructor waits for the search under way, which may still use the above.
    std::unique_ptr<platform::SerialQueue> searchQueue_;
};
