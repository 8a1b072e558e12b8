// Window effects: translucency in place of a background blur, a squeeze in place of the
// flip, and the closing flare. None of them blocks: they run on Qt's animation timer and
// report their end through a callback.
#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <memory>

// Told when a flare that did not close its window has ended.
class NSCGSSecretsWindowDelegate {
public:
    virtual ~NSCGSSecretsWindowDelegate() = default;
    virtual void animationDidFinish(QWidget* window) = 0;
};

// The window's background shows what lies behind it (where the window system composes).
void EnableBlurForWindow(QWidget* window);

// The flip of a window's content, drawn as a squeeze: the window narrows about its
// centre to nothing and widens back over `seconds`; `done` runs at the end. Forwards and
// backwards look alike.
class SqueezeFlip {
public:
    SqueezeFlip(QWidget* window, double seconds, std::function<void()> done = {});
    ~SqueezeFlip();
    void start();
    // The state at t in [0, 1] (what the animation sets at each frame).
    void setProgress(double t);
    bool running() const;

private:
    void capture();
    void restore();

    QPointer<QWidget> window_;
    QRect original_;
    int minimumWidth_ = 0;
    std::function<void()> done_;
    std::unique_ptr<QVariantAnimation> animation_;
    bool finished_ = false;
};

// The window grows about its centre from 1.0 to 3.4 times its size while it fades out,
// over 0.3 s. A picture of the window does the growing (a top-level window of its own),
// the window itself is transparent meanwhile. At the end, with `closeWindow`, the window
// is closed and its opacity restored; otherwise its opacity is restored and the
// delegate's animationDidFinish is called.
class FlareEffect {
public:
    FlareEffect(QWidget* window, bool closeWindow, NSCGSSecretsWindowDelegate* delegate);
    ~FlareEffect();
    void start();
    // The state at t in [0, 1]; t = 1 also ends the effect.
    void setProgress(double t);
    bool running() const { return running_; }
    // The growing picture while the effect runs (for tests and screenshots).
    QWidget* ghost() const { return ghost_.data(); }

private:
    void finish();

    QPointer<QWidget> window_;
    bool closeWindow_;
    NSCGSSecretsWindowDelegate* delegate_;
    QRect original_;
    double originalOpacity_ = 1;
    QPointer<QWidget> ghost_;
    std::unique_ptr<QVariantAnimation> animation_;
    bool running_ = false;
};
