// What the tray application's custom views decide, without Qt: colours, rectangles,
// rounded-rectangle paths, the hover-row tracking of the result table and the curve of
// the closing flare. The widgets only draw what these say.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace views {

struct Rgba {
    double r = 0, g = 0, b = 0, a = 1;
    bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba kHighlightTop {0.416, 0.529, 0.961, 1};
inline constexpr Rgba kHighlightBottom {0.212, 0.369, 0.949, 1};
inline constexpr Rgba kSlate {0.315, 0.371, 0.45, 1};
inline constexpr Rgba WithAlpha(Rgba c, double a) { return {c.r, c.g, c.b, a}; }

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool operator==(const Rect&) const = default;
};

// --- Rounded rectangles ---------------------------------------------------------------
// Corner bits: 1 = (min x, min y), 4 = (max x, min y), 8 = (max x, max y), 2 = (min x,
// max y). In the views' coordinates y grows downwards, so 10 rounds the bottom corners.
enum Corner : int { kCornerMinXMinY = 1, kCornerMinXMaxY = 2, kCornerMaxXMinY = 4, kCornerMaxXMaxY = 8 };
inline constexpr int kAllCorners = 15;
inline constexpr int kBottomCorners = kCornerMinXMaxY | kCornerMaxXMaxY;

struct PathCorner {
    Point corner;  // the rectangle's corner point
    bool rounded = false;
};
struct RoundedRectPath {
    double radius = 0;               // already limited to half the smaller side
    std::vector<PathCorner> corners; // in path order 1, 4, 8, 2; the path is closed
};
RoundedRectPath RoundedRect(const Rect& rect, double radius, int corners = kAllCorners);

// The text without leading and trailing white space and line ends.
std::string Trim(const std::string& text);

// --- Status item ----------------------------------------------------------------------
inline constexpr double kStatusItemSide = 24;
// Where the image goes: centred, rounded to whole points.
Point ImageOrigin(Size view, Size image);

// --- Hover buttons ----------------------------------------------------------------------
// Leading insets of the panel's buttons.
inline constexpr double kSelfServiceLeading = 12;
inline constexpr double kClientBillingLeading = 12;
inline constexpr double kConnectLeading = 35;
inline constexpr double kPreferencesLeading = 4;

struct MenuButtonLook {
    bool fillHighlight = false;  // the hover gradient over the bounds
    Rgba text;                   // black, white while hovered, or the disabled grey
    Rect titleRect;              // clipped to the bounds
};
inline constexpr Rgba kBlack {0, 0, 0, 1};
inline constexpr Rgba kWhite {1, 1, 1, 1};
inline constexpr Rgba kDisabledText {0.55, 0.55, 0.55, 1};
inline constexpr Rgba kSecondLineGrey {0.5, 0.5, 0.5, 1};
MenuButtonLook MenuButtonCell(Rect bounds, double leading, bool enabled, bool hovering);
// The connect button: while hovered a circle (3, 1, 31 x 31) and the bounds inset by 7
// vertically are highlighted; no disabled look.
struct ConnectButtonLook {
    bool fillHighlight = false;
    Rect circle;
    Rect band;
    Rgba text;
    Rect titleRect;
};
ConnectButtonLook ConnectButtonCell(Rect bounds, double leading, bool hovering);

// --- Two-line icon cell -----------------------------------------------------------------
inline constexpr double kResultRowHeight = 30;
inline constexpr double kSpinnerSide = 16;
struct TwoLineCellLayout {
    Rect iconColumn;
    Point iconOrigin;
    Rect textArea;
    // The two lines are drawn on baselines 14 and 26 points down the row, each elided at
    // its tail to `textWidth`.
    Point titleBaseline;
    Point secondLineBaseline;
    double textWidth = 0;
    Rect spinner;
    Rgba titleColour;
    Rgba secondLineColour;
};
TwoLineCellLayout TwoLineIconCell(Rect cell, Size icon, bool hovering);

// --- Hover-row tracking -----------------------------------------------------------------
// The result table's mouse tracking: which rows to redraw and what the delegate hears.
class HoverTracker {
public:
    struct Change {
        int row = -1;                   // the new hovered row (-1: none)
        std::optional<int> redrawOld;   // the row that lost the hover
        std::optional<int> redrawNew;   // the row that got it
    };
    // The mouse entered the table.
    void entered() { overView_ = true; }
    // The mouse moved onto `row` (-1: no row). A change the delegate hears of, or none
    // when the row stays the same or the mouse is not over the table.
    std::optional<Change> moved(int row);
    // The mouse left: the row to redraw (if any); both rows become -1.
    std::optional<int> exited();
    int mouseOverRow() const { return mouseOverRow_; }
    int lastOverRow() const { return lastOverRow_; }
    bool mouseOverView() const { return overView_; }

private:
    bool overView_ = false;
    int mouseOverRow_ = -1;
    int lastOverRow_ = -1;
};

// --- Window effects ----------------------------------------------------------------------
inline constexpr double kFlareSeconds = 0.3;
struct FlareFrame {
    double scale = 1;   // the window's size factor about its centre
    double alpha = 1;
    Rect frame;         // the grown window, centred on the original
};
// t in [0, 1] (clamped): scale 3(t-0.1)^2+0.97, alpha (1-t)^2. t = 0 gives 1.0 and 1,
// t = 1 gives 3.4 and 0.
FlareFrame FlareAt(double t, Rect window);
// The flip, drawn as a squeeze: the window's width factor at t in [0, 1] (1 -> 0 -> 1).
double SqueezeWidthFactor(double t);

// --- Placement --------------------------------------------------------------------------
// The area just below the status item (its rectangle moved down by its height); without
// one, a 24-wide rectangle at the top centre of the screen.
Rect StatusRectForWindow(const std::optional<Rect>& statusItem, Rect screen, double barThickness);
// A window of `size` under the status rectangle: its top on the rectangle's top, its right
// edge on the rectangle's right edge (flush left) or centred on it. When the status item
// sits in the lower half of the screen (a bottom tray), the window goes above it instead.
// Always kept inside `available` (the screen's available geometry).
Rect PlaceUnderStatusItem(Rect statusRect, Size size, bool flushLeft, Rect available);
// The fallback status window: 24 x 24 at the top centre of the available geometry.
Rect FallbackStatusWindow(Rect available);
// The status item of a tray that tells no geometry (StatusNotifierItem hosts): a square of
// the item's side centred on the pointer at activation, kept inside `available`.
Rect StatusItemAtPointer(Point pointer, Rect available);

} // namespace views
