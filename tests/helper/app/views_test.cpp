/*
 * Drives the helper's Qt views by hand and checks the result in grabbed pixels, widget geometry
 * and recorded callbacks. The table tests share a fixture with three rows, a cell delegate and a
 * hover recorder, while the other tests build their own windows. Hover and animation progress are
 * fed in by direct calls, so the expected frames do not depend on cursor movement or on timing;
 * one flare test lets the real timer run instead. Events are pumped after showing a widget or
 * changing its state, because layout, painting and deferred deletion need the event loop before
 * results can be read.
 */
#include "PelloraHelper/Views/BackgroundViews.h"
#include "PelloraHelper/Views/ExpandableTableView.h"
#include "PelloraHelper/Views/KVQHoverButton.h"
#include "PelloraHelper/Views/KVQStatusItemView.h"
#include "PelloraHelper/Views/KVQTwoLineIconCell.h"
#include "PelloraHelper/Views/QtGeometry.h"
#include "PelloraHelper/Views/WindowEffects.h"

#include "tests/helper/app/QtTestMain.h"

#include <QImage>
#include <QPixmap>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <vector>

namespace {

using helpertest::PumpReady;
using helpertest::SaveScreenshot;

// Sums the absolute differences of the three channels, so the result runs from 0 for equal colours
// to 765 for black against white. For example, (10, 20, 30) against (15, 18, 30) gives 5 + 2 + 0 =
// 7. Alpha is ignored, so tests that care about transparency must check it separately.
int ColourDistance(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

QIcon SquareIcon(QColor colour)
{
    QPixmap pixmap(30, 30);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

// Logs the hover callbacks as strings in call order, so a test can detect a missing, repeated or
// misplaced event with one vector comparison. The row's rectangle is dropped and therefore not
// checked.
struct RecordingHoverDelegate : ExpandableTableViewDelegate {
    void didEnterExpandableTableView() override { events.push_back("enter"); }
    void didChangeHoverRow(int row, QRect) override { events.push_back("row " + std::to_string(row)); }
    void didExitExpandableTableView() override { events.push_back("exit"); }
    std::vector<std::string> events;
};

class ResultTable : public testing::Test {
protected:
    void SetUp() override
    {
        // Each entry holds the title, the second line and the item key. The last one covers an
        // overlong title together with an empty second line.
        const char* rows[][3] = {{"Floor_2", "Second floor, east", "q2"},
                                 {"Reception colour", "Lobby", "q3"},
                                 {"Basement plotter with a very long name that will not fit", "", "q4"}};
        for (const auto& row : rows) {
            auto* item = new QStandardItem(QString::fromUtf8(row[0]));
            item->setData(QString::fromUtf8(row[1]), KVQTwoLineIconCell::SecondLineRole);
            // The key is how a test finds a row's spinner later: row 1 is looked up as "q3".
            item->setData(QString::fromUtf8(row[2]), KVQTwoLineIconCell::ItemKeyRole);
            item->setData(SquareIcon(QColor(90, 140, 90)), Qt::DecorationRole);
            model.appendRow(item);
        }
        table.setModel(&model);
        table.setItemDelegate(cell);
        table.setHoverDelegate(&delegate);
        // Away from the offscreen cursor, which sits at the origin.
        table.setGeometry(500, 500, 300, 110);
        table.show();
        PumpReady();
    }

    // Renders the viewport into an image without reading the screen. The fixed sample points in
    // the tests rely on one image pixel per widget pixel, that is, a device pixel ratio of 1.
    QImage grab() { return table.viewport()->grab().toImage(); }

    // Members are destroyed in reverse order, so declaring the model before the table keeps it
    // alive until the table is gone.
    QStandardItemModel model;
    ExpandableTableView table;
    // Must stay below the table, since its initialiser passes the table to the constructor. The
    // view does not take ownership of an item delegate set on it.
    KVQTwoLineIconCell* cell = new KVQTwoLineIconCell(&table);
    RecordingHoverDelegate delegate;
};

TEST_F(ResultTable, HoveredRowShowsTheHighlightWithAWhiteTitle)
{
    table.hoverEntered();
    table.hoverMoved(QPoint(100, 45));  // row 1
    // Rows are 30 pixels high, so y 45 and y 50 both fall in row 1. The second move must not
    // produce another event, which is why the expected list holds a single "row 1".
    table.hoverMoved(QPoint(120, 50));  // still row 1
    PumpReady();
    EXPECT_EQ(table.mouseOverRow(), 1);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"enter", "row 1"}));
    const QImage image = grab();
    SaveScreenshot(table.viewport(), "views-result-table-hovered");

    // Near the top and bottom of row 1 (y 30..59), right of the icon: the two ends of
    // the gradient.
    EXPECT_LT(ColourDistance(image.pixelColor(280, 30), views::ToQColor(views::kHighlightTop)), 12);
    EXPECT_LT(ColourDistance(image.pixelColor(280, 59), views::ToQColor(views::kHighlightBottom)), 12);
    // The title is drawn in white over it; row 0's title is dark on white.
    auto hasTextOf = [&](int top, auto isText) {
        // Scans a band of the title line to the right of the icon and stops at the first match.
        // One matching pixel is enough, so the check does not depend on exact glyph shapes.
        for (int y = top + 3; y < top + 15; ++y) {
            for (int x = 36; x < 120; ++x) {
                if (isText(image.pixelColor(x, y))) {
                    return true;
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(hasTextOf(30, [](QColor c) { return c.red() > 235 && c.green() > 235 && c.blue() > 235; }));
    EXPECT_TRUE(hasTextOf(0, [](QColor c) { return c.red() < 80 && c.green() < 80 && c.blue() < 80; }));
    EXPECT_GT(ColourDistance(image.pixelColor(280, 5), views::ToQColor(views::kHighlightTop)), 100)
        << "the row not hovered has no highlight";

    // Leaving must clear both the current and the last row to -1, and the highlight must be gone
    // after the next paint.
    table.hoverExited();
    EXPECT_EQ(table.mouseOverRow(), -1);
    EXPECT_EQ(table.lastOverRow(), -1);
    EXPECT_EQ(delegate.events.back(), "exit");
    PumpReady();
    EXPECT_GT(ColourDistance(grab().pixelColor(280, 30), views::ToQColor(views::kHighlightTop)), 100);
}

TEST_F(ResultTable, SpinnerFollowsTheInstallAndGoesOnTheNextRedraw)
{
    model.item(1)->setData(true, KVQTwoLineIconCell::InProgressRole);
    PumpReady();
    // Spinners follow painting: the cell is asked for one only after a forced synchronous repaint
    // has drawn the row with its in-progress flag set.
    table.viewport()->repaint();
    KVQProgressSpinner* spinner = cell->spinnerFor("q3");
    ASSERT_NE(spinner, nullptr);
    // The spinner touches the viewport's right edge. Row 1 starts at y 30, so its top at 38 lies 8
    // pixels into the row.
    EXPECT_EQ(spinner->geometry(), QRect(table.viewport()->width() - 16, 38, 16, 16));
    EXPECT_TRUE(spinner->isVisible());
    SaveScreenshot(table.viewport(), "views-result-table-installing");
    EXPECT_FALSE(spinner->onHighlight());

    // Over the blue hover highlight the spokes turn light, or they could not be seen.
    table.hoverEntered();
    table.hoverMoved(QPoint(100, 45));
    PumpReady();
    table.viewport()->repaint();
    EXPECT_TRUE(spinner->onHighlight());
    const QImage spokes = spinner->grab().toImage();
    bool light = false;
    // Looks for one pixel that is both light and nearly opaque. The alpha test matters because a
    // transparent pixel can still carry light colour values.
    for (int y = 0; y < spokes.height() && !light; ++y)
        for (int x = 0; x < spokes.width() && !light; ++x)
            light = spokes.pixelColor(x, y).lightness() > 200 && spokes.pixelColor(x, y).alpha() > 200;
    EXPECT_TRUE(light);
    SaveScreenshot(table.viewport(), "views-result-table-installing-hovered");
    table.hoverExited();
    PumpReady();
    table.viewport()->repaint();
    EXPECT_FALSE(spinner->onHighlight());

    model.item(1)->setData(false, KVQTwoLineIconCell::InProgressRole);
    // Clearing the flag alone is not what is tested; the repaint is what drops the spinner. The
    // local pointer must not be used after this.
    table.viewport()->repaint();
    EXPECT_EQ(cell->spinnerFor("q3"), nullptr);
}

TEST(FrameView, RoundedOnlyAtTheBottom)
{
    QWidget window(nullptr, Qt::FramelessWindowHint);
    // Without a translucent background the window would fill its own corners, and the alpha checks
    // at the bottom could not see the rounding.
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.resize(200, 100);
    // The window owns the frame view as its child and deletes it. It is created after the resize,
    // when the window already has its final 200 by 100 size.
    new RoundWindowFrameView(&window);
    window.show();
    PumpReady();
    const QImage image = window.grab().toImage();
    SaveScreenshot(&window, "views-round-frame");
    EXPECT_GE(image.pixelColor(0, 0).alpha(), 240) << "top-left is square";
    EXPECT_GE(image.pixelColor(199, 0).alpha(), 240) << "top-right is square";
    EXPECT_LE(image.pixelColor(0, 99).alpha(), 10) << "bottom-left is rounded";
    EXPECT_LE(image.pixelColor(199, 99).alpha(), 10) << "bottom-right is rounded";
    EXPECT_GE(image.pixelColor(100, 99).alpha(), 240);
    EXPECT_EQ(image.pixelColor(100, 50).red(), 255);
}

// Records which window each finished animation reported. The pointers are only compared, never
// dereferenced.
struct RecordingWindowDelegate : NSCGSSecretsWindowDelegate {
    void animationDidFinish(QWidget* window) override { finished.push_back(window); }
    std::vector<QWidget*> finished;
};

TEST(Flare, GrowsFromOneToThreePointFourWhileFadingThenRestoresAndTellsTheDelegate)
{
    struct Case {
        bool close;
    };
    // Runs the same animation for both modes: without close the window stays visible and the
    // delegate hears of it once; with close the window ends hidden and the delegate is not called.
    for (const Case c : {Case{false}, Case{true}}) {
        QWidget window(nullptr, Qt::FramelessWindowHint);
        window.setGeometry(400, 300, 100, 40);
        window.show();
        PumpReady();
        RecordingWindowDelegate delegate;
        FlareEffect flare(&window, c.close, &delegate);
        flare.start();
        // No events are pumped between start and the last progress step, so the test alone decides
        // which frame is shown.
        flare.setProgress(0);
        ASSERT_NE(flare.ghost(), nullptr);
        EXPECT_EQ(flare.ghost()->geometry(), QRect(400, 300, 100, 40));
        EXPECT_DOUBLE_EQ(flare.ghost()->windowOpacity(), 1.0);
        EXPECT_TRUE(flare.running());

        // Kept because the last frame is inspected after the animation has ended. The ghost must
        // survive until the events are pumped, after which the effect reports null.
        QWidget* ghost = flare.ghost();
        flare.setProgress(1);
        // The picture's last frame: 3.4 times the size about the same centre, alpha 0.
        EXPECT_EQ(ghost->geometry(), QRect(280, 252, 340, 136));
        EXPECT_DOUBLE_EQ(ghost->windowOpacity(), 0.0);
        EXPECT_FALSE(flare.running());
        EXPECT_DOUBLE_EQ(window.windowOpacity(), 1.0) << "restored";
        EXPECT_EQ(window.isVisible(), !c.close);
        EXPECT_EQ(delegate.finished, c.close ? std::vector<QWidget*>{} : std::vector<QWidget*>{&window});
        PumpReady();
        EXPECT_EQ(flare.ghost(), nullptr) << "the picture is gone";
    }
}

TEST(Flare, RunsOnTheAnimationTimerWithoutBlocking)
{
    QWidget window;
    window.setGeometry(100, 100, 80, 30);
    window.show();
    RecordingWindowDelegate delegate;
    FlareEffect flare(&window, false, &delegate);
    flare.start();
    EXPECT_TRUE(flare.running()) << "start returns at once";
    // Here the event loop advances the effect, and the delegate call is the sign that it reached
    // the end.
    EXPECT_TRUE(helpertest::PumpUntil([&] { return !delegate.finished.empty(); }));
}

TEST(Squeeze, NarrowsAboutTheCentreAndEndsAtTheOriginalGeometry)
{
    // Plain, and with content of a fixed width (the pop-up's text), whose layout would
    // hold the window wide and slide it sideways.
    for (const bool fixedContent : {false, true}) {
        SCOPED_TRACE(fixedContent);
        QWidget window;
        if (fixedContent) {
            auto* layout = new QVBoxLayout(&window);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* text = new QWidget(&window);
            text->setFixedSize(200, 50);
            layout->addWidget(text);
        }
        window.setGeometry(100, 100, 200, 50);
        window.show();
        PumpReady();
        // Read after the window is shown, when the layout has imposed its content's width as the
        // minimum. The flip has to lift that limit to get narrower and put the same value back at
        // the end.
        const int minimumWidth = window.minimumWidth();
        bool done = false;
        SqueezeFlip flip(&window, 0.5, [&] { done = true; });
        flip.start();
        flip.setProgress(0.25);
        // At a quarter of the way the width is half of 200. The left edge moves in by 50 to 150,
        // which keeps the centre at x 200.
        EXPECT_EQ(window.geometry(), QRect(150, 100, 100, 50));
        flip.setProgress(1);
        EXPECT_EQ(window.geometry(), QRect(100, 100, 200, 50));
        EXPECT_EQ(window.minimumWidth(), minimumWidth);
        EXPECT_TRUE(done);
    }
}

TEST(Buttons, HoverLightsUpEnabledButtonsOnly)
{
    QWidget panel;
    auto* layout = new QVBoxLayout(&panel);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* selfService = new KVQHoverButton("Self-service", &panel);
    selfService->setLeading(views::kSelfServiceLeading);
    auto* billing = new KVQHoverButton("Client billing", &panel);
    billing->setLeading(views::kClientBillingLeading);
    billing->setEnabled(false);
    auto* connect = new KVQHoverButton("Disconnect", &panel, KVQHoverButton::CellStyle::Connect);
    connect->setLeading(views::kConnectLeading);
    for (auto* button : {selfService, billing, connect}) {
        layout->addWidget(button);
    }
    panel.resize(220, 100);
    panel.show();
    PumpReady();
    SaveScreenshot(&panel, "views-buttons");
    selfService->setHovering(true);
    // The disabled button gets the same hover call as the others, so its unlit pixel shows that
    // the button itself refuses the highlight.
    billing->setHovering(true);
    connect->setHovering(true);
    PumpReady();
    SaveScreenshot(&panel, "views-buttons-hovered");
    const QImage lit = selfService->grab().toImage();
    EXPECT_LT(ColourDistance(lit.pixelColor(selfService->width() - 2, 0), views::ToQColor(views::kHighlightTop)), 20);
    const QImage unlit = billing->grab().toImage();
    EXPECT_GT(ColourDistance(unlit.pixelColor(billing->width() - 2, 0), views::ToQColor(views::kHighlightTop)), 100);
    const QImage circle = connect->grab().toImage();
    // This style is sampled at (18, 3), inside its circle, not at the right edge as for the other
    // two. The tolerance is wider here, 60 against 20.
    EXPECT_LT(ColourDistance(circle.pixelColor(3 + 15, 1 + 2), views::ToQColor(views::kHighlightTop)), 60);
}

TEST(StatusItem, ClickRunsTheActionAndHighlightShowsTheAlternateImage)
{
    QPixmap plain(20, 20);
    plain.fill(Qt::black);
    QPixmap alternate(20, 20);
    alternate.fill(Qt::white);
    KVQStatusItemView view{QIcon(plain), QIcon(alternate)};
    int clicks = 0;
    view.setAction([&] { ++clicks; });
    view.show();
    PumpReady();
    view.performClick();
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(view.grab().toImage().pixelColor(12, 12), QColor(Qt::black));
    view.setIsHighlighted(true);
    SaveScreenshot(&view, "views-status-item-highlighted");
    // The grab paints the view afresh, so the highlighted state shows without pumping events
    // first.
    EXPECT_EQ(view.grab().toImage().pixelColor(12, 12), QColor(Qt::white));
}

} // namespace
