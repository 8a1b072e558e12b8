/*
 * Computes layouts, colours, animation values and window positions as plain data for widgets to
 * draw. The functions depend on their arguments alone; HoverTracker is the one piece that keeps
 * state between calls. For placement, StatusRectForWindow turns the status item into the area
 * below it, and PlaceUnderStatusItem finds the item again by going up one height, so the two must
 * agree on that shape. Widths and heights left after an inset stop at 0 instead of turning
 * negative.
 */
#include "PelloraHelper/PelloraHelper/ViewRules.h"

#include <algorithm>
#include <cmath>

namespace views {

RoundedRectPath RoundedRect(const Rect& rect, double radius, int corners)
{
    RoundedRectPath path;
    // A radius of 8 in a 40 x 10 rectangle becomes 5, so two arcs on one side cannot overlap; a
    // negative radius becomes 0.
    path.radius = std::max(0.0, std::min(radius, std::min(rect.width, rect.height) / 2));
    path.corners = {
        {{rect.x, rect.y}, (corners & kCornerMinXMinY) != 0},
        {{rect.maxX(), rect.y}, (corners & kCornerMaxXMinY) != 0},
        {{rect.maxX(), rect.maxY()}, (corners & kCornerMaxXMaxY) != 0},
        {{rect.x, rect.maxY()}, (corners & kCornerMinXMaxY) != 0},
    };
    return path;
}

std::string Trim(const std::string& text)
{
    constexpr const char* kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    // Text of white space alone ends here, since substr would throw for a start of npos. Otherwise
    // " a b \n" has first 1 and last 3, which gives the three characters "a b".
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

Point ImageOrigin(Size view, Size image)
{
    // Halves round away from zero: a 17-wide image in a 24-wide view starts at 4, not 3.5. An
    // image larger than the view gets a negative origin and sticks out evenly.
    return {std::round((view.width - image.width) / 2), std::round((view.height - image.height) / 2)};
}

MenuButtonLook MenuButtonCell(Rect bounds, double leading, bool enabled, bool hovering)
{
    MenuButtonLook look;
    look.text = kBlack;
    // Being disabled wins over hovering, so a disabled button gets neither the highlight nor white
    // text.
    if (enabled && hovering) {
        look.fillHighlight = true;
        look.text = kWhite;
    } else if (!enabled) {
        look.text = kDisabledText;
    }
    look.titleRect = {bounds.x + leading, bounds.y, std::max(0.0, bounds.width - leading), bounds.height};
    return look;
}

ConnectButtonLook ConnectButtonCell(Rect bounds, double leading, bool hovering)
{
    ConnectButtonLook look;
    look.fillHighlight = hovering;
    // Fixed coordinates: the circle does not follow `bounds`, unlike the band and the title.
    look.circle = {3, 1, 31, 31};
    look.band = {bounds.x, bounds.y + 7, bounds.width, std::max(0.0, bounds.height - 14)};
    look.text = hovering ? kWhite : kBlack;
    // The title sits in the band, beside the circle.
    look.titleRect = {bounds.x + leading, look.band.y, std::max(0.0, bounds.width - leading), look.band.height};
    return look;
}

TwoLineCellLayout TwoLineIconCell(Rect cell, Size icon, bool hovering)
{
    TwoLineCellLayout layout;
    // The 3 points are the gap left of the icon. A 24-wide icon makes a 27-wide column, and in a
    // 200-wide cell the text area is 173 and each line at most 163. Lines start 3 points into that
    // area, which leaves 7 free at the right.
    const double iconWidth = icon.width + 3;
    layout.iconColumn = {cell.x, cell.y, iconWidth, cell.height};
    layout.iconOrigin = {cell.x + 3, cell.y + std::ceil((cell.height - icon.height) / 2)};
    layout.textArea = {cell.x + iconWidth, cell.y, std::max(0.0, cell.width - iconWidth), cell.height};
    layout.textWidth = std::max(0.0, layout.textArea.width - 10);
    layout.titleBaseline = {layout.textArea.x + 3, cell.y + 14};
    layout.secondLineBaseline = {layout.textArea.x + 3, cell.y + 26};
    layout.spinner = {cell.maxX() - kSpinnerSide, cell.y + 8, kSpinnerSide, kSpinnerSide};
    layout.titleColour = hovering ? kWhite : kBlack;
    layout.secondLineColour = hovering ? kWhite : kSecondLineGrey;
    return layout;
}

// After entered(), moved(2) reports only a new row 2, moved(5) has rows 2 and 5 redrawn, and
// moved(-1) only row 5. The old row must be noted before lastOverRow_ is overwritten.
std::optional<HoverTracker::Change> HoverTracker::moved(int row)
{
    if (!overView_) {
        return std::nullopt;
    }
    mouseOverRow_ = row;
    if (row == lastOverRow_) {
        return std::nullopt;
    }
    Change change;
    change.row = row;
    if (lastOverRow_ >= 0) {
        change.redrawOld = lastOverRow_;
    }
    lastOverRow_ = row;
    if (row >= 0) {
        change.redrawNew = row;
    }
    return change;
}

std::optional<int> HoverTracker::exited()
{
    // From here moved() reports nothing until entered() is called again, so a late move cannot
    // bring the hover back.
    overView_ = false;
    std::optional<int> redraw;
    if (mouseOverRow_ >= 0) {
        redraw = mouseOverRow_;
    }
    mouseOverRow_ = -1;
    lastOverRow_ = -1;
    return redraw;
}

FlareFrame FlareAt(double t, Rect window)
{
    t = std::clamp(t, 0.0, 1.0);
    FlareFrame frame;
    // At t = 0 the curve gives 0.97 + 0.03 = 1.0 exactly.
    frame.scale = 3 * (t - 0.1) * (t - 0.1) + 0.97;
    frame.alpha = (1 - t) * (1 - t);
    const double width = window.width * frame.scale;
    const double height = window.height * frame.scale;
    frame.frame = {window.x - (width - window.width) / 2, window.y - (height - window.height) / 2, width, height};
    return frame;
}

double SqueezeWidthFactor(double t)
{
    t = std::clamp(t, 0.0, 1.0);
    // Linear both ways: 0.5 at t = 0.25, 0 at 0.5, and 0.5 again at 0.75.
    return std::abs(1 - 2 * t);
}

Rect StatusRectForWindow(const std::optional<Rect>& statusItem, Rect screen, double barThickness)
{
    if (statusItem) {
        return {statusItem->x, statusItem->y + statusItem->height, statusItem->width, statusItem->height};
    }
    return {screen.x + std::round((screen.width - kStatusItemSide) * 0.5), screen.y + barThickness, kStatusItemSide,
            barThickness};
}

Rect PlaceUnderStatusItem(Rect statusRect, Size size, bool flushLeft, Rect available)
{
    Rect window {0, statusRect.y, size.width, size.height};
    window.x = flushLeft ? statusRect.maxX() - size.width : statusRect.x + (statusRect.width - size.width) / 2;
    // The item itself is the rectangle's height above it; a tray in the lower half of the
    // screen opens the window upwards, its bottom on the item's top.
    const double itemTop = statusRect.y - statusRect.height;
    // With a screen 1080 high and a 24-high item at 1056, statusRect.y is 1080 and itemTop 1056,
    // past the middle at 540; a window 400 high then starts at 656.
    if (available.height > 0 && itemTop > available.y + available.height / 2) {
        window.y = itemTop - size.height;
    }
    if (available.width > 0) {
        // The inner max keeps clamp's upper bound from falling below its lower one, which would be
        // undefined. A window wider than the area is therefore pinned to its left edge.
        window.x = std::clamp(window.x, available.x, std::max(available.x, available.maxX() - window.width));
    }
    if (available.height > 0) {
        window.y = std::clamp(window.y, available.y, std::max(available.y, available.maxY() - window.height));
    }
    return window;
}

Rect FallbackStatusWindow(Rect available)
{
    return {available.x + std::round((available.width - kStatusItemSide) / 2), available.y, kStatusItemSide,
            kStatusItemSide};
}

Rect StatusItemAtPointer(Point pointer, Rect available)
{
    Rect item {std::round(pointer.x - kStatusItemSide / 2), std::round(pointer.y - kStatusItemSide / 2), kStatusItemSide,
               kStatusItemSide};
    // The same need for ordered bounds: an area smaller than the item skips the clamp. A pointer
    // at x = 5 gives -7, which is moved to 0 when the area starts there.
    if (available.width >= kStatusItemSide) {
        item.x = std::clamp(item.x, available.x, available.maxX() - kStatusItemSide);
    }
    if (available.height >= kStatusItemSide) {
        item.y = std::clamp(item.y, available.y, available.maxY() - kStatusItemSide);
    }
    return item;
}

} // namespace views
