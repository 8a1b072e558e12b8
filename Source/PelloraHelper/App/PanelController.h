// The panel that drops down from the status item: its frame (the search field and the
// result table come with the queue search), the connect/disconnect button, the
// self-service and billing buttons, and the status line while not connected. It opens
// under the status item (above it when the tray is at the bottom of the screen), closes
// on Escape, on a second click and when it loses the focus.
#pragma once

#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>

class ExpandableTableView;
class KVQHoverButton;
class KVQStatusItemView;
class NotificationCenter;
class PelloraManager;
class QLabel;
class QLineEdit;
class QTimer;
class QVariantAnimation;

class PanelController {
public:
    // Table height of an empty result; the window is 69 taller.
    static constexpr int kEmptyTableHeight = 142;
    static constexpr int kFrameHeight = 69;
    static constexpr int kPanelWidth = 320;

    // `statusRectSource` gives the status item's rectangle on the screen (none: invalid).
    PanelController(KVQStatusItemView* statusItemView, PelloraManager& manager, NotificationCenter& center,
                    std::function<QRect()> statusItemRect);
    ~PanelController();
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
    KVQStatusItemView* statusItemView() const { return statusItemView_; }
    // Called when the status item is to be hidden or shown (the tray icon follows).
    void setStatusItemVisibilityHandler(std::function<void(bool visible)> handler)
    {
        visibilityHandler_ = std::move(handler);
    }

private:
    class Panel;
    void setHasActivePanel(bool active);
    void resizePanel();

    KVQStatusItemView* statusItemView_;
    PelloraManager& manager_;
    NotificationCenter& center_;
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
};
