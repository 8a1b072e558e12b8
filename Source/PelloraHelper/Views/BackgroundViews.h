// The panel's background and separator views.
#pragma once

#include <QWidget>

// The panel's frame: near-white, rounded (radius 5) at the bottom corners only, clear
// around them. Fills its parent.
class RoundWindowFrameView : public QWidget {
public:
    explicit RoundWindowFrameView(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// The highlight gradient, bottom colour at the top.
class KVQSpotlightBackgroundView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A soft shadow above a 1-pixel line at the bottom, faded out towards both ends.
class KVQShadowSeparationView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};
