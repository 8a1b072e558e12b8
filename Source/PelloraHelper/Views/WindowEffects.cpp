/*
 * Runs two window animations, each driven by a QVariantAnimation going from 0 to 1 whose value
 * changes call setProgress. SqueezeFlip narrows the window itself, while FlareEffect makes the
 * window transparent and animates a picture of it in a separate ghost window. Both save the
 * window's state before changing it and put it back at the end, or in the destructor when the run
 * is cut short.
 */
#include "PelloraHelper/Views/WindowEffects.h"

#include "PelloraHelper/Views/QtGeometry.h"

#include <QPainter>
#include <QPixmap>

#include <cmath>

void EnableBlurForWindow(QWidget* window)
{
    // Areas the window leaves unpainted show what lies behind it, so its content has to draw its
    // own ground.
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setAttribute(Qt::WA_NoSystemBackground);
}

SqueezeFlip::SqueezeFlip(QWidget* window, double seconds, std::function<void()> done)
    : window_(window), done_(std::move(done)), animation_(std::make_unique<QVariantAnimation>())
{
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(static_cast<int>(std::lround(seconds * 1000)));
    QObject::connect(animation_.get(), &QVariantAnimation::valueChanged,
                     [this](const QVariant& value) { setProgress(value.toDouble()); });
}

SqueezeFlip::~SqueezeFlip()
{
    animation_->stop();
    // The saved geometry becomes valid only in capture(), so an effect that never touched the
    // window leaves it alone here.
    if (window_ && !finished_ && original_.isValid()) {
        restore();
    }
}

void SqueezeFlip::start()
{
    if (!window_) {
        return;
    }
    capture();
    finished_ = false;
    animation_->start();
}

bool SqueezeFlip::running() const
{
    return animation_->state() == QAbstractAnimation::Running;
}

void SqueezeFlip::capture()
{
    original_ = window_->geometry();
    // A layout's minimum width (a fixed-width text) would hold the window wide, and the
    // narrowing would slide it sideways instead, off the screen at its edge.
    minimumWidth_ = window_->minimumWidth();
    window_->setMinimumWidth(1);
}

void SqueezeFlip::restore()
{
    window_->setMinimumWidth(minimumWidth_);
    window_->setGeometry(original_);
}

void SqueezeFlip::setProgress(double t)
{
    if (!window_ || finished_) {
        return;
    }
    // Lets setProgress be called without start(); the state is then saved at the first step.
    if (!original_.isValid()) {
        capture();
    }
    // A window cannot be narrower than one pixel.
    const int width = std::max(1, static_cast<int>(std::lround(original_.width() * views::SqueezeWidthFactor(t))));
    // Half of the lost width goes to each side, keeping the centre in place: at a factor of 0.5 a
    // 300-pixel window becomes 150 wide and moves 75 to the right.
    window_->setGeometry(original_.x() + (original_.width() - width) / 2, original_.y(), width, original_.height());
    if (t >= 1) {
        // Set before the rest, so further progress calls return early and the destructor does not
        // restore again. The window has its full frame back by the time done_ runs.
        finished_ = true;
        animation_->stop();
        restore();
        if (done_) {
            done_();
        }
    }
}

namespace {

// The picture of the window that grows and fades.
class FlareGhost : public QWidget {
public:
    // The ghost takes neither input nor focus, so the user's work is not interrupted, and closing
    // it also deletes it.
    explicit FlareGhost(QPixmap picture)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus),
          picture_(std::move(picture))
    {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_DeleteOnClose);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(rect(), picture_);
    }

private:
    QPixmap picture_;
};

} // namespace

FlareEffect::FlareEffect(QWidget* window, bool closeWindow, NSCGSSecretsWindowDelegate* delegate)
    : window_(window), closeWindow_(closeWindow), delegate_(delegate),
      animation_(std::make_unique<QVariantAnimation>())
{
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(static_cast<int>(std::lround(views::kFlareSeconds * 1000)));
    QObject::connect(animation_.get(), &QVariantAnimation::valueChanged,
                     [this](const QVariant& value) { setProgress(value.toDouble()); });
}

FlareEffect::~FlareEffect()
{
    animation_->stop();
    if (ghost_) {
        ghost_->close();
    }
    if (running_ && window_) {
        window_->setWindowOpacity(originalOpacity_);
    }
}

void FlareEffect::start()
{
    // A second start during a run would save the opacity 0 set below as the original and leave the
    // window invisible afterwards.
    if (!window_ || running_) {
        return;
    }
    running_ = true;
    original_ = window_->geometry();
    originalOpacity_ = window_->windowOpacity();
    // The picture is taken and shown before the window turns transparent, so there is no moment
    // with neither on screen. Opacity is used instead of hiding, which keeps the window open
    // during the effect.
    ghost_ = new FlareGhost(window_->grab());
    ghost_->setGeometry(original_);
    ghost_->setWindowOpacity(originalOpacity_);
    ghost_->show();
    window_->setWindowOpacity(0);
    animation_->start();
}

void FlareEffect::setProgress(double t)
{
    if (!running_) {
        return;
    }
    const views::FlareFrame frame = views::FlareAt(t, views::FromQRect(QRectF(original_)));
    if (ghost_) {
        // Rounds outwards to whole pixels, so the ghost is never smaller than the computed frame.
        ghost_->setGeometry(views::ToQRect(frame.frame).toAlignedRect());
        // The fade is relative to the window's own opacity: an alpha of 0.5 on a window at 0.8
        // gives 0.4.
        ghost_->setWindowOpacity(frame.alpha * originalOpacity_);
    }
    if (t >= 1) {
        finish();
    }
}

void FlareEffect::finish()
{
    // Cleared first, so later progress calls do nothing and the destructor leaves the opacity
    // alone.
    running_ = false;
    animation_->stop();
    if (ghost_) {
        ghost_->close();
    }
    if (!window_) {
        return;
    }
    if (closeWindow_) {
        // Closes while still transparent, so the window does not flash up, and then restores the
        // opacity for the next time it is shown. This path returns without calling the delegate.
        window_->close();
        window_->setWindowOpacity(originalOpacity_);
        return;
    }
    window_->setWindowOpacity(originalOpacity_);
    if (delegate_) {
        delegate_->animationDidFinish(window_);
    }
}
