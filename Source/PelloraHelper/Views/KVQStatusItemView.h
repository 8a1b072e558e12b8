// The status item's view: the icon, its alternate while highlighted (the panel is open),
// and a click that runs the action. It is the fallback status window's content where no
// tray exists; with a tray it is kept hidden and supplies the icon and the rectangle.
#pragma once

#include <QIcon>
#include <QRect>
#include <QWidget>

#include <functional>

class KVQStatusItemView : public QWidget {
public:
    KVQStatusItemView(QIcon image, QIcon alternateImage, QWidget* parent = nullptr);

    void setIsHighlighted(bool highlighted);
    // The image while not highlighted (the connected and not-connected looks).
    void setImage(QIcon image);
    // Told of every highlight change (a tray icon shows the same image).
    void setHighlightObserver(std::function<void(bool)> observer) { highlightObserver_ = std::move(observer); }
    bool isHighlighted() const { return isHighlighted_; }
    // The icon to show now: the alternate one while highlighted.
    const QIcon& currentImage() const { return isHighlighted_ ? alternateImage_ : image_; }

    // The target and action in one: called on mouse down (left or right button).
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    // Runs the action as a click does.
    void performClick();

    // Where the item is on the screen: where it was put when that is known
    // (setGlobalRectOverride), otherwise the view's own frame.
    QRect globalRect() const;
    void setGlobalRectOverride(QRect rect) { override_ = rect; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QIcon image_;
    QIcon alternateImage_;
    bool isHighlighted_ = false;
    std::function<void()> action_;
    std::function<void(bool)> highlightObserver_;
    QRect override_;
};
