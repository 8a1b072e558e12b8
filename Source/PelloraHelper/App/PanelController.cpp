/*
 * Builds and runs the drop-down panel: a frameless window with the search field, result table and
 * buttons, and the timers that refresh it and fade it out. Clicks, focus changes and a one-second
 * timer lead to methods that read the manager's state and push it into the widgets, with
 * updatePanel as the common refresh. Two flags steer opening and closing: hasActivePanel_ says
 * whether the panel counts as open, closing_ that a fade-out is under way. Install notifications
 * may arrive on another thread, so they are posted to the run loop before they touch a widget. The
 * window is sized before it is placed, because placement uses its current size.
 */
#include "PelloraHelper/App/PanelController.h"

#include "PelloraHelper/App/PrinterDetailsPopover.h"
#include "PelloraHelper/App/QueueSearchTable.h"
#include "PelloraHelper/PelloraHelper/PanelText.h"
#include "PelloraHelper/PelloraHelper/PelloraManager.h"
#include "PelloraHelper/PelloraHelper/ViewRules.h"
#include "PelloraHelper/Views/BackgroundViews.h"
#include "PelloraHelper/Views/ExpandableTableView.h"
#include "PelloraHelper/Views/KVQHoverButton.h"
#include "PelloraHelper/Views/KVQStatusItemView.h"
#include "PelloraHelper/Views/KVQTwoLineIconCell.h"
#include "PelloraHelper/Views/QtGeometry.h"
#include "PelloraHelper/Panels/AlertSheet.h"
#include "PelloraHelper/Panels/PanelWidgets.h"
#include "PelloraHelper/Panels/ProgressWindowController.h"
#include "Common/PlistValue.h"

#include "Common/Client/PelloraDaemonProxy.h"
#include "Platform/RunLoop.h"
#include "Platform/SerialQueue.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

// A null rectangle stands for "no screen"; resizePanel tests isValid() and then gives the height
// rule 0.
QRect PanelController::availableGeometry()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// The borderless window: translucent around the frame view, always able to take the
// focus. Escape and losing the focus end it.
class PanelController::Panel : public QWidget {
public:
    // Runs inside the controller's initializer list, when members declared after window_ do not
    // exist yet, so it may only store the reference. With no parent widget, the window is owned by
    // window_ alone.
    explicit Panel(PanelController& controller)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), controller_(controller)
    {
        setAttribute(Qt::WA_TranslucentBackground);
        setWindowTitle(QStringLiteral("Pellora"));
        setMouseTracking(true);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape) {
            controller_.closePanel();  // cancelOperation:
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void changeEvent(QEvent* event) override
    {
        // Reports the loss of focus once: closePanel clears hasActivePanel_ before the fade
        // starts, so the deactivation that follows a close passes through silently. Nothing is
        // hidden here; that is left to the observer.
        if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow() &&
            controller_.hasActivePanel() && !controller_.closing_) {
            controller_.setHasActivePanel(false);
        }
        QWidget::changeEvent(event);
    }
    void closeEvent(QCloseEvent* event) override
    {
        // Reached when the window itself is closed, for example by the window manager; hide() at
        // the end of a fade sends no close event. The flag must drop here too, or the next toggle
        // would close a panel that is already gone.
        if (controller_.hasActivePanel()) {
            controller_.setHasActivePanel(false);
        }
        QWidget::closeEvent(event);
    }

private:
    PanelController& controller_;
};

PanelController::PanelController(KVQStatusItemView* statusItemView, PelloraManager& manager,
                                 NotificationCenter& center, platform::RunLoop& loop,
                                 std::function<QRect()> statusItemRect)
    : statusItemView_(statusItemView), manager_(manager), center_(center), loop_(loop),
      statusItemRect_(std::move(statusItemRect)), window_(std::make_unique<Panel>(*this)),
      handOff_(std::make_shared<HandOff>()), searchQueue_(std::make_unique<platform::SerialQueue>())
{
    // The Qt parent of the panel's widgets, timers and animation, and the context object of the
    // connections below, so all of these go when window_ is destroyed.
    QWidget* panel = window_.get();
    new RoundWindowFrameView(panel);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(8, 8, 8, 6);
    layout->setSpacing(4);

    searchField_ = new QLineEdit(panel);
    searchField_->setPlaceholderText(QStringLiteral("Search printers"));
    searchField_->setClearButtonEnabled(true);
    layout->addWidget(searchField_);

    // The result table, with the status line over it while not connected.
    auto* tableArea = new QWidget(panel);
    tableArea_ = tableArea;
    tableArea->setFixedHeight(kEmptyTableHeight);
    auto* tableLayout = new QVBoxLayout(tableArea);
    tableLayout->setContentsMargins(0, 0, 0, 0);
    printersTableView_ = new ExpandableTableView(tableArea);
    printersTableView_->setObjectName(QStringLiteral("printersTableView"));
    printersTableView_->setStyleSheet(QStringLiteral("background: transparent;"));
    searchModel_ = new QueueSearchTableModel(printersTableView_);
    // Must come before the selectionChanged connection below: setModel gives the view a new
    // selection model, and a connection to an earlier one would stay silent.
    printersTableView_->setModel(searchModel_);
    resultCell_ = new KVQTwoLineIconCell(printersTableView_);
    printersTableView_->setItemDelegate(resultCell_);
    printersTableView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    printersTableView_->setFocusPolicy(Qt::NoFocus);
    printersTableView_->setHoverDelegate(this);
    tableLayout->addWidget(printersTableView_);
    // Not added to the layout, so it can lie over the table. Its geometry therefore has to be set
    // by hand, here and again in resizePanel.
    messageTextField_ = new QLabel(tableArea);
    messageTextField_->setTextFormat(Qt::PlainText);
    messageTextField_->setAlignment(Qt::AlignCenter);
    messageTextField_->setWordWrap(true);
    // The theme's quiet text colour, readable on light and dark panels alike.
    messageTextField_->setForegroundRole(QPalette::PlaceholderText);
    // The width is the panel's less the layout's side margins: 320 - 8 - 8 = 304.
    messageTextField_->setGeometry(0, 0, kPanelWidth - 16, kEmptyTableHeight);
    layout->addWidget(tableArea);

    auto* separator = new KVQShadowSeparationView(panel);
    separator->setFixedHeight(6);
    layout->addWidget(separator);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(2);
    connectButton_ = new KVQHoverButton(QStringLiteral("Connect"), panel, KVQHoverButton::CellStyle::Connect);
    connectButton_->setLeading(views::kConnectLeading);
    connectButton_->setFixedWidth(112);
    selfServiceButton_ = new KVQHoverButton(QStringLiteral("Self-service"), panel);
    selfServiceButton_->setLeading(views::kSelfServiceLeading);
    clientBillingButton_ = new KVQHoverButton(QStringLiteral("Billing"), panel);
    clientBillingButton_->setLeading(views::kClientBillingLeading);
    preferencesButton_ = new KVQHoverButton(QString(), panel);
    preferencesButton_->setLeading(views::kPreferencesLeading);
    // No preference pane exists here.
    preferencesButton_->hide();
    for (KVQHoverButton* button : {connectButton_, selfServiceButton_, clientBillingButton_}) {
        button->setFixedHeight(33);
        button->setMinimumWidth(button->sizeHint().width());
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);

    // User edits only: emptying the field from here searches nothing.
    QObject::connect(searchField_, &QLineEdit::textEdited, panel, [this] { runSearch(); });
    QObject::connect(printersTableView_->selectionModel(), &QItemSelectionModel::selectionChanged, panel,
                     [this] { tableViewSelectionDidChange(); });
    QObject::connect(connectButton_, &QPushButton::clicked, panel, [this] { connectPressed(); });
    QObject::connect(selfServiceButton_, &QPushButton::clicked, panel, [this] { selfServicePressed(); });
    QObject::connect(clientBillingButton_, &QPushButton::clicked, panel, [this] { clientBillingPressed(); });

    // Ticks only between openPanel and closePanel; a hidden panel is not polled.
    updatePanelTimer_ = new QTimer(panel);
    updatePanelTimer_->setInterval(1000);
    QObject::connect(updatePanelTimer_, &QTimer::timeout, panel, [this] { updatePanel(); });
    fade_ = new QVariantAnimation(panel);
    fade_->setDuration(150);
    fade_->setStartValue(1.0);
    fade_->setEndValue(0.0);
    QObject::connect(fade_, &QVariantAnimation::valueChanged, panel,
                     [panel](const QVariant& value) { panel->setWindowOpacity(value.toDouble()); });
    // Hides the window 200 ms after closePanel, which leaves the 150 ms fade time to reach zero
    // opacity first. Clearing closing_ here is what lets a later closePanel start a new fade.
    orderOut_ = new QTimer(panel);
    orderOut_->setSingleShot(true);
    orderOut_->setInterval(200);
    QObject::connect(orderOut_, &QTimer::timeout, panel, [this] {
        closing_ = false;
        window_->hide();
    });

    printerDetailsPopover_ = std::make_unique<PrinterDetailsPopover>();
    progressWindowController_ = std::make_unique<ProgressWindowController>();
    clientBillingTableView_ = std::make_unique<QTableView>();
    clientBillingTableView_->setObjectName(QStringLiteral("clientBillingTableView"));
    clientBillingTableView_->setModel(new ClientBillingSampleModel(clientBillingTableView_.get()));
    clientBillingTableView_->verticalHeader()->hide();

    // The manager posts it on the thread of the event (the push listener's or the main).
    std::weak_ptr<int> alive = lifetime_;
    // The callback only reads the id and posts; the widgets are touched on the loop. The weak
    // pointer is tested when the posted work runs, so work still queued after the controller's end
    // does nothing. A notification without userInfo or "printerId" is passed on with an empty id.
    installObserver_ = center_.addObserver(
        PelloraNotificationDidFinishInstallPrinterQueueAttempt, [this, alive](const Notification& notification) {
            std::string printerId;
            if (notification.userInfo) {
                printerId = DictionaryText(*notification.userInfo, "printerId").value_or(std::string());
            }
            loop_.post([this, alive, printerId] {
                if (!alive.expired()) {
                    didFinishInstallPrinterQueueAttempt(printerId);
                }
            });
        });

    // Starts at 320 by 142 + 69 = 211. resizePanel later keeps whatever width the window has, so
    // this call is what sets it.
    panel->resize(kPanelWidth, kEmptyTableHeight + kFrameHeight);
    updatePanel();
}

// The observer goes first so that no new work is posted, then the searches are ended. The table
// outlives this body, as it dies with window_, so its pointer back to the controller is cleared.
// After that the members go in reverse order, searchQueue_ first.
PanelController::~PanelController()
{
    center_.removeObserver(installObserver_);
    endSearches();
    printersTableView_->setHoverDelegate(nullptr);
}

QWidget* PanelController::window() const
{
    return window_.get();
}

// The path for a panel that loses its active state by itself. openPanel and closePanel write the
// flag directly, so an observer that answers by calling closePanel does not trigger itself again.
void PanelController::setHasActivePanel(bool active)
{
    hasActivePanel_ = active;
    if (observer_) {
        observer_(active);
    }
}

// Decides by the flag, not by visibility: a toggle during the fade-out finds hasActivePanel_ false
// and opens the panel again.
void PanelController::togglePanel()
{
    if (hasActivePanel_) {
        closePanel();
        hasActivePanel_ = false;
    } else {
        openPanel();
    }
}

void PanelController::openPanel()
{
    // Cancels a close in progress. Without this the pending timer would hide the reopened window
    // up to 200 ms later.
    orderOut_->stop();
    fade_->stop();
    closing_ = false;
    hasActivePanel_ = true;
    if (statusItemView_) {
        statusItemView_->setIsHighlighted(true);
    }
    // resizePanel places only a visible window, so a hidden one needs the separate placement that
    // follows.
    resizePanel();
    placeUnderStatusItem(window_.get(), true);
    // A finished or interrupted fade leaves the opacity below 1, and stopping the animation does
    // not restore it.
    window_->setWindowOpacity(1);
    window_->show();
    window_->raise();
    window_->activateWindow();
    // Refreshes at once, as the timer's first tick comes only after a second.
    updatePanel();
    updatePanelTimer_->start();
}

// Clears the flag before anything else, so the focus change caused by closing is not reported to
// the observer. It may be called repeatedly.
void PanelController::closePanel()
{
    hasActivePanel_ = false;
    if (statusItemView_) {
        statusItemView_->setIsHighlighted(false);
    }
    updatePanelTimer_->stop();
    // The details belong to the panel's rows.
    printerDetailsPopover_->hide();
    // The state above is reset in any case, but a hidden window needs no fade, and a second call
    // during a fade must not restart it and put off the hiding.
    if (!window_->isVisible() || closing_) {
        return;
    }
    closing_ = true;
    fade_->start();
    orderOut_->start();
}

// Safe to repeat, since it derives the widgets' state from the manager each time. The connected
// branch enables the Connect button explicitly because showStatusLine may have disabled it during
// an attempt.
void PanelController::updatePanel()
{
    const bool connected = manager_.isConnectedToServer();
    searchField_->setEnabled(connected);
    selfServiceButton_->setEnabled(connected);
    if (connected) {
        connectButton_->setEnabled(true);
        connectButton_->setText(QStringLiteral("Disconnect"));
        showSearchOutcome();
        enableClientBilling(manager_.isClientBillingEnabled());
    } else {
        connectButton_->setText(QStringLiteral("Connect"));
        enableClientBilling(false);
        showStatusLine(QString::fromStdString(manager_.statusMessage()));
    }
}

void PanelController::showStatusLine(const QString& text)
{
    // The state is recognised by the exact text, so the manager's status message and
    // connectPressed must both use this constant for the button to be blocked.
    const bool connecting = text == QLatin1String(PelloraManager::kConnectingMessage);
    connectButton_->setEnabled(!connecting);
    messageTextField_->setText(text);
    messageTextField_->show();
    // The label and the table overlap as siblings, so the label has to be on top to be seen.
    messageTextField_->raise();
    // An attempt to connect holds this thread until the daemon answers: said now.
    if (connecting && window_->isVisible())
        window_->repaint();
}

void PanelController::showSearchOutcome()
{
    // A search that found nothing says so instead of leaving the table blank.
    if (searchModel_->rowCount() == 0 && !searchField_->text().trimmed().isEmpty()) {
        // Needs both an empty table and a real search text: a field holding only spaces is trimmed
        // to nothing and leads to the other branch, which hides the label.
        messageTextField_->setText(QStringLiteral("No printers found"));
        messageTextField_->show();
        messageTextField_->raise();
    } else {
        messageTextField_->hide();
    }
}

void PanelController::enableClientBilling(bool enabled)
{
    clientBillingButton_->setEnabled(enabled);
    clientBillingButton_->setVisible(enabled);
}

// The lock covers only the swap of the rows; resizePanel then measures the emptied table. With
// true the manager is stopped before it is started, with false it is only started.
void PanelController::clearUIAndRestart(bool wasConnected)
{
    {
        std::lock_guard lock(mutex_);
        searchModel_->setSearchResult({});
    }
    resizePanel();
    if (wasConnected) {
        manager_.stop();
    }
    manager_.start();
}

void PanelController::didDisconnectFromNetwork()
{
    // clear() emits textChanged but not textEdited, so runSearch is not called.
    searchField_->clear();
    {
        std::lock_guard lock(mutex_);
        searchModel_->setSearchResult({});
    }
    resizePanel();
}

void PanelController::connectPressed()
{
    if (manager_.isConnectedToServer()) {
        clearUIAndRestart(true);
    } else {
        // Shown before start(), which can hold this thread; the updatePanel at the end then
        // replaces the line with the real outcome.
        showStatusLine(QLatin1String(PelloraManager::kConnectingMessage));
        manager_.start();
    }
    updatePanel();
}

void PanelController::selfServicePressed()
{
    manager_.selfService();
    closePanel();
}

// A missing reply, or one that is not a dictionary, still posts the notification, with an empty
// dictionary as its userInfo.
void PanelController::clientBillingPressed()
{
    const std::optional<PlistValue> reply = manager_.getActiveClientBilling();
    std::optional<ValueDictionary> userInfo;
    if (reply && reply->dictionary()) {
        userInfo = *reply->dictionary();
    }
    // The object true says "from the button": the selector opens as a pop-over on it.
    center_.post(DisplayClientBillingNotification, PlistValue(true), userInfo ? userInfo : ValueDictionary{});
}

// The handler takes "visible", the opposite of the argument, hence the negation.
void PanelController::setStatusItemHidden(bool hidden)
{
    if (visibilityHandler_) {
        visibilityHandler_(!hidden);
    }
}

void PanelController::setSelfServiceHidden(bool hidden)
{
    selfServiceButton_->setHidden(hidden);
}

// Uses the full screen geometry, since a status item usually sits in a bar that the available
// geometry leaves out. An invalid item rectangle is passed on as "no item", so the placement rule
// has to work from the screen and kStatusItemSide.
QRect PanelController::statusRectForWindow() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect screenRect = screen ? screen->geometry() : QRect(0, 0, 0, 0);
    std::optional<views::Rect> item;
    const QRect itemRect = statusItemRect_ ? statusItemRect_() : QRect();
    if (itemRect.isValid()) {
        item = views::FromQRect(QRectF(itemRect));
    }
    return views::ToQRect(views::StatusRectForWindow(item, views::FromQRect(QRectF(screenRect)), views::kStatusItemSide))
        .toRect();
}

void PanelController::placeUnderStatusItem(QWidget* window, bool flushLeft) const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    const views::Rect placed = views::PlaceUnderStatusItem(
        views::FromQRect(QRectF(statusRectForWindow())),
        {static_cast<double>(window->width()), static_cast<double>(window->height())}, flushLeft,
        views::FromQRect(QRectF(available)));
    // The casts cut off the fraction: 100.7 becomes 100.
    window->move(static_cast<int>(placed.x), static_cast<int>(placed.y));
}

int PanelController::tableAreaHeight() const
{
    return tableArea_->height();
}

// Call it after each change of the rows. It derives the table height from the row count and the
// available screen height, then brings the table area, the label and the window into line with it.
void PanelController::resizePanel()
{
    const QRect available = availableGeometry();
    heights_ = queuesearch::PanelHeightFor(static_cast<std::size_t>(searchModel_->rowCount()),
                                           available.isValid() ? available.height() : 0);
    // Rounded up so that the last row is not cut: a rule height of 150.25 gives a table of 151 and
    // a window of 151 + 69 = 220. heights_ keeps the unrounded values.
    const int table = static_cast<int>(std::ceil(heights_.table));
    tableArea_->setFixedHeight(table);
    messageTextField_->setGeometry(0, 0, kPanelWidth - 16, table);
    window_->setFixedSize(window_->width(), table + kFrameHeight);
    // The row count may have changed, so the "nothing found" text is decided anew. While not
    // connected the label holds the status line and is left alone.
    if (manager_.isConnectedToServer()) {
        showSearchOutcome();
    }
    // The width and the top edge stay, the right edge is on the status item's; a panel
    // above a bottom tray keeps its bottom on the tray instead and stays on the screen.
    if (window_->isVisible()) {
        placeUnderStatusItem(window_.get(), true);
    }
    // The rows moved under a resting mouse: the tracking follows a little later.
    QTimer::singleShot(2000, printersTableView_, [table = printersTableView_] { table->updateTrackingAreas(); });
}
