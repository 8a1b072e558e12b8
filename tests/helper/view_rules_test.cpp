/*
 * Checks the numbers behind a tray panel's drawing and placement: corner paths, hover state,
 * animation curves, cell layouts and screen positions. The functions under test get plain values
 * and return plain values, so the expected results can be worked out by hand from the literals.
 * Rectangles are written as x, y, width, height, with y growing downwards. HoverTracker is the one
 * object that carries state from call to call: entered() has to come before moved() reports
 * anything, and exited() puts it back to the start. The placement functions form a chain, in which
 * an item rectangle passes through StatusRectForWindow and the result goes to
 * PlaceUnderStatusItem.
 */
#include "PelloraHelper/PelloraHelper/ViewRules.h"

#include <gtest/gtest.h>

namespace views {
namespace {

TEST(RoundedRect, RadiusIsLimitedToHalfTheSmallerSide)
{
    struct Case {
        Rect rect;
        double radius;
        double expected;
    };
    // For 100 x 40 the limit is 40 / 2 = 20, so 5 passes unchanged and 30 becomes 20. For 8 x 40
    // the width is the smaller side and the limit is 4. A negative radius becomes 0.
    const Case cases[] = {
        {{0, 0, 100, 40}, 5, 5},
        {{0, 0, 100, 40}, 30, 20},
        {{0, 0, 8, 40}, 30, 4},
        {{0, 0, 100, 40}, -3, 0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(RoundedRect(c.rect, c.radius).radius, c.expected) << c.radius;
    }
}

TEST(RoundedRect, CornersRunInPathOrderAndTheMaskPicksTheRoundedOnes)
{
    // The far edges are sums of origin and size: 10 + 100 = 110 and 20 + 40 = 60.
    const RoundedRectPath path = RoundedRect({10, 20, 100, 40}, 5, kBottomCorners);
    // Fatal on purpose, because the lines below index the four corners without another check.
    ASSERT_EQ(path.corners.size(), 4u);
    // Order 1, 4, 8, 2: (min, min), (max, min), (max, max), (min, max).
    EXPECT_EQ(path.corners[0].corner, (Point{10, 20}));
    EXPECT_EQ(path.corners[1].corner, (Point{110, 20}));
    EXPECT_EQ(path.corners[2].corner, (Point{110, 60}));
    EXPECT_EQ(path.corners[3].corner, (Point{10, 60}));
    // The frame view's mask 10 rounds the two bottom corners (y grows downwards) only.
    EXPECT_EQ(kBottomCorners, 10);
    // The mask is tested against each corner's own bit, not its position: 10 is 8 + 2, and in the
    // order 1, 4, 8, 2 those bits belong to the third and fourth corners.
    EXPECT_FALSE(path.corners[0].rounded);
    EXPECT_FALSE(path.corners[1].rounded);
    EXPECT_TRUE(path.corners[2].rounded);
    EXPECT_TRUE(path.corners[3].rounded);
}

TEST(Trim, RemovesWhiteSpaceAndLineEndsAtBothEndsOnly)
{
    // The last pair shows that a line end between two letters survives while the blanks, tab and
    // carriage return around them go. Input made of white space alone comes back empty.
    const std::pair<std::string, std::string> cases[] = {
        {"  CORP \n", "CORP"}, {"\r\n\t", ""}, {"", ""}, {"a b", "a b"}, {" \ta\nb\r ", "a\nb"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(Trim(in), out) << in;
    }
}

// The calls build on each other: each expected old row is the row left by the move before it, so
// the steps cannot be reordered.
TEST(HoverTracker, MovingWithinOneRowNotifiesOnceAndLeavingResetsBothRows)
{
    HoverTracker tracker;
    EXPECT_FALSE(tracker.moved(2)) << "not over the table yet";
    tracker.entered();
    auto change = tracker.moved(2);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->row, 2);
    // Both redraw fields are optional rows. No row was lit before this move, so there is no old
    // one to redraw.
    EXPECT_FALSE(change->redrawOld);
    EXPECT_EQ(change->redrawNew, 2);
    EXPECT_FALSE(tracker.moved(2)) << "same row again";

    change = tracker.moved(5);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->redrawOld, 2);
    EXPECT_EQ(change->redrawNew, 5);

    // Row -1 stands for no row. It is still reported as a change, since row 5 has to lose its
    // highlight, but there is nothing new to draw.
    change = tracker.moved(-1);  // below the last row
    ASSERT_TRUE(change);
    EXPECT_EQ(change->row, -1);
    EXPECT_EQ(change->redrawOld, 5);
    EXPECT_FALSE(change->redrawNew);

    tracker.moved(3);
    // The row that was lit is handed back, so that the caller can still redraw it after the
    // tracker has forgotten it.
    EXPECT_EQ(tracker.exited(), 3);
    EXPECT_EQ(tracker.mouseOverRow(), -1);
    EXPECT_EQ(tracker.lastOverRow(), -1);
    EXPECT_FALSE(tracker.mouseOverView());
    tracker.entered();
    EXPECT_TRUE(tracker.moved(3)) << "after leaving, the same row is a change again";
}

TEST(Flare, CurveAtItsEndsAndInBetween)
{
    // The centre is (100 + 200 / 2, 50 + 40 / 2) = (200, 70), and it must stay there at every
    // scale.
    const Rect window {100, 50, 200, 40};
    const FlareFrame start = FlareAt(0, window);
    EXPECT_DOUBLE_EQ(start.scale, 1.0);
    EXPECT_DOUBLE_EQ(start.alpha, 1.0);
    EXPECT_NEAR(start.frame.width, 200, 1e-9);

    const FlareFrame end = FlareAt(1, window);
    EXPECT_DOUBLE_EQ(end.scale, 3.4);
    EXPECT_DOUBLE_EQ(end.alpha, 0.0);
    // Grown about the centre.
    EXPECT_NEAR(end.frame.x + end.frame.width / 2, 200, 1e-9);
    EXPECT_NEAR(end.frame.y + end.frame.height / 2, 70, 1e-9);
    // 200 * 3.4 = 680, which puts the left edge at 200 - 340 = -140; the frame may reach past the
    // window.
    EXPECT_NEAR(end.frame.width, 680, 1e-9);

    // The smallest size comes at t = 0.1, just under the original.
    EXPECT_DOUBLE_EQ(FlareAt(0.1, window).scale, 0.97);
    // A straight fade would give 0.5 here, so this value pins the faster start of the fade.
    EXPECT_DOUBLE_EQ(FlareAt(0.5, window).alpha, 0.25);
    EXPECT_DOUBLE_EQ(FlareAt(2, window).scale, 3.4) << "clamped";
}

TEST(Squeeze, NarrowsToNothingHalfWayAndComesBack)
{
    EXPECT_DOUBLE_EQ(SqueezeWidthFactor(0), 1);
    EXPECT_DOUBLE_EQ(SqueezeWidthFactor(0.5), 0);
    // The four points fit |1 - 2t|: at 0.75 that is |1 - 1.5| = 0.5.
    EXPECT_DOUBLE_EQ(SqueezeWidthFactor(0.75), 0.5);
    EXPECT_DOUBLE_EQ(SqueezeWidthFactor(1), 1);
}

TEST(Cells, HoverColoursAndRectangles)
{
    // The two flags are enabled and hovered, in that order. The inset of 12 moves the title right
    // and is taken off its width: 120 - 12 = 108.
    const MenuButtonLook idle = MenuButtonCell({0, 0, 120, 22}, 12, true, false);
    EXPECT_FALSE(idle.fillHighlight);
    EXPECT_EQ(idle.text, kBlack);
    EXPECT_EQ(idle.titleRect, (Rect{12, 0, 108, 22}));
    const MenuButtonLook hovered = MenuButtonCell({0, 0, 120, 22}, 12, true, true);
    EXPECT_TRUE(hovered.fillHighlight);
    EXPECT_EQ(hovered.text, kWhite);
    const MenuButtonLook disabled = MenuButtonCell({0, 0, 120, 22}, 12, false, true);
    EXPECT_FALSE(disabled.fillHighlight) << "a disabled button never lights up";
    EXPECT_EQ(disabled.text, kDisabledText);

    const ConnectButtonLook connect = ConnectButtonCell({0, 0, 150, 33}, 35, true);
    // The circle's side is the height less one pixel above and below, 33 - 2 = 31. The band of 19
    // is centred in the height: (33 - 19) / 2 = 7.
    EXPECT_EQ(connect.circle, (Rect{3, 1, 31, 31}));
    EXPECT_EQ(connect.band, (Rect{0, 7, 150, 19}));
    EXPECT_EQ(connect.titleRect, (Rect{35, 7, 115, 19}));
    EXPECT_EQ(connect.text, kWhite);

    // The row starts at y = 60 rather than 0, so that a layout which forgot the row's own offset
    // would fail. The text area begins after the icon at 3 + 30 = 33, the baselines lie 14 and 26
    // below the row's top, and the spinner ends at the right edge, 284 + 16 = 300.
    const TwoLineCellLayout row = TwoLineIconCell({0, 60, 300, 30}, {30, 30}, false);
    EXPECT_EQ(row.iconOrigin, (Point{3, 60}));
    EXPECT_EQ(row.textArea.x, 33);
    EXPECT_EQ(row.titleBaseline, (Point{36, 74}));
    EXPECT_EQ(row.secondLineBaseline, (Point{36, 86}));
    EXPECT_EQ(row.textWidth, 257);
    EXPECT_EQ(row.spinner, (Rect{284, 68, 16, 16}));
    EXPECT_EQ(row.titleColour, kBlack);
    EXPECT_EQ(row.secondLineColour, kSecondLineGrey);
    const TwoLineCellLayout hovered2 = TwoLineIconCell({0, 60, 300, 30}, {30, 30}, true);
    EXPECT_EQ(hovered2.titleColour, kWhite);
    EXPECT_EQ(hovered2.secondLineColour, kWhite);
}

TEST(Placement, UnderTheItemAboveABottomTrayAndAlwaysOnTheScreen)
{
    const Rect screen {0, 0, 1280, 800};
    const Rect available {0, 0, 1280, 776};  // a bar at the bottom
    struct Case {
        const char* what;
        Rect item;
        Size size;
        bool flushLeft;
        Rect expected;
    };
    // Flush left lines up the right edges: 1000 + 24 - 300 = 724. Centred gives 1012 - 150 = 862.
    // Above the bottom icon the top is 776 - 211 = 565. Near the edges the centred x would be -128
    // and 1132, and is pulled to 0 and 1280 - 300 = 980. A panel too tall to fit keeps its top at
    // 0 and runs over the bottom.
    const Case cases[] = {
        {"top tray, flush left", {1000, 0, 24, 24}, {300, 211}, true, {724, 24, 300, 211}},
        {"top tray, centred", {1000, 0, 24, 24}, {300, 211}, false, {862, 24, 300, 211}},
        {"bottom tray: above the icon", {1000, 776, 24, 24}, {300, 211}, true, {724, 565, 300, 211}},
        {"near the left edge: kept on the screen", {10, 0, 24, 24}, {300, 211}, false, {0, 24, 300, 211}},
        {"near the right edge", {1270, 0, 24, 24}, {300, 211}, false, {980, 24, 300, 211}},
        {"taller than the screen", {1000, 0, 24, 24}, {300, 900}, true, {724, 0, 300, 900}},
    };
    for (const Case& c : cases) {
        const Rect status = StatusRectForWindow(c.item, screen, 24);
        EXPECT_EQ(PlaceUnderStatusItem(status, c.size, c.flushLeft, available), c.expected) << c.what;
    }
}

TEST(Placement, WithoutAnItemTheTopCentreStandsIn)
{
    EXPECT_EQ(StatusRectForWindow(std::nullopt, {0, 0, 1280, 800}, 24), (Rect{628, 24, 24, 24}));
    EXPECT_EQ(FallbackStatusWindow({0, 0, 1280, 776}), (Rect{628, 0, 24, 24}));
    EXPECT_EQ(ImageOrigin({24, 24}, {20, 20}), (Point{2, 2}));
    // (24 - 17) / 2 = 3.5 and (22 - 17) / 2 = 2.5 both round up.
    EXPECT_EQ(ImageOrigin({24, 22}, {17, 17}), (Point{4, 3})) << "rounded";
}

TEST(Placement, ATrayWithoutGeometryPutsTheItemUnderThePointerInsideTheScreen)
{
    // A bottom panel of 1280 x 800 with 24 px taken by it: available 0..776.
    const Rect available {0, 0, 1280, 776};
    struct Case {
        Point pointer;
        Rect item;
        const char* what;
    };
    // Half the item's side, 12, is taken off the pointer and the result is then limited. For
    // (1275, 790) that gives (1263, 778), pulled back to 1280 - 24 = 1256 and 776 - 24 = 752.
    const Case cases[] = {
        {{640, 300}, {628, 288, 24, 24}, "centred on the pointer"},
        {{1275, 790}, {1256, 752, 24, 24}, "the bottom right corner, pulled inside"},
        {{2, 3}, {0, 0, 24, 24}, "the top left corner"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusItemAtPointer(c.pointer, available), c.item) << c.what;
    }
    // The panel then opens upwards from the bottom item and stays on the screen.
    const Rect item = StatusItemAtPointer({1275, 790}, available);
    // The right edges meet at 1256 + 24 = 1280, so x is 1280 - 320 = 960, and the panel ends where
    // the item starts: 752 - 211 = 541.
    const Rect panel = PlaceUnderStatusItem(StatusRectForWindow(item, {0, 0, 1280, 800}, 24), {320, 211}, true, available);
    EXPECT_EQ(panel, (Rect{960, 541, 320, 211}));
}

} // namespace
} // namespace views
