// The application in the desktop session, offscreen against the recording fake daemon:
// the session's end logs out once, the status item says whether it is connected, the
// panel paints from the theme (light, dark, at scale 2) and says when a search found
// nothing.
#include "tests/helper/app/AppFixture.h"

#include "PelloraHelper/App/NotificationPopover.h"
#include "PelloraHelper/App/PanelController.h"
#include "PelloraHelper/App/PrinterDetailsPopover.h"
#include "PelloraHelper/Panels/AuthenticatePanelController.h"
#include "PelloraHelper/App/StatusbarImages.h"
#include "PelloraHelper/Views/KVQStatusItemView.h"

#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTest>

#include <csignal>

namespace {

using namespace std::chrono_literals;
using helpertest::PumpUntil;

// QColor::lightness is the HSL lightness, from 0 for black to 255 for white. A grey gives its own
// channel value, so the dark window colour 0x2b gives 43, well under the limit of 90 used for dark
// ground below.
int Lightness(QColor colour)
{
    return colour.lightness();
}

// The panel drawn at `scale` device pixels a point, saved under screenshots/helper/.
QImage RenderPanel(QWidget* panel, qreal scale, const QString& name)
{
    // The pixmap is sized in device pixels and the ratio is set before rendering, so the panel is
    // drawn enlarged rather than in a corner. The returned image is in device pixels too, so
    // callers multiply a point's coordinates by the scale.
    QPixmap pixmap(panel->size() * scale);
    pixmap.setDevicePixelRatio(scale);
    // A new pixmap has undefined content. Starting from transparent lets the alpha of a pixel tell
    // what the widget really painted.
    pixmap.fill(Qt::transparent);
    panel->render(&pixmap);
    const QString folder = QStringLiteral(PELLORA_BINARY_DIR "/screenshots/helper");
    // QPixmap::save does not create folders, so the path has to exist first; mkpath also succeeds
    // when it already does.
    QDir().mkpath(folder);
    pixmap.save(folder + "/" + name + ".png");
    return pixmap.toImage();
}

QPalette DarkPalette()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x26));
    dark.setColor(QPalette::Text, QColor(0xf0, 0xf0, 0xf0));
    dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::ButtonText, QColor(0xf0, 0xf0, 0xf0));
    dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    // setColor without a group writes the role for every colour group, so the disabled greys must
    // come after the general colours or they would be overwritten.
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    return dark;
}

class AppSessionTest : public apptest::AppFixture {
protected:
    // The palette belongs to the whole application, not to one test. Resetting it here, and not
    // only at the end of a test body, keeps a dark palette from reaching the next test when an
    // assertion returns early.
    void TearDown() override
    {
        AppFixture::TearDown();
        QApplication::setPalette(QPalette());
    }
};

TEST_F(AppSessionTest, TheSessionManagersQuitLogsOutOnceAndEndsAndLaterEndsAddNothing)
{
    launchConnected();
    std::vector<int> exits;
    delegate_->setExitHandler([&](int status) { exits.push_back(status); });
    // What the session manager's "Die" becomes in Qt: a Quit event to the application.
    QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit));
    // The event is only queued until the loop runs, and the event queue owns it from then on.
    ASSERT_TRUE(PumpUntil([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(sent(kPacketTypeLogout), 1u);
    // The session's SIGHUP and SIGTERM follow: no second log-out, no second end.
    delegate_->caughtSignal(SIGHUP);
    delegate_->caughtSignal(SIGTERM);
    // Lets anything the two signals queued take effect before counting; without it a late second
    // log-out would go unseen.
    helpertest::PumpReady();
    EXPECT_EQ(sent(kPacketTypeLogout), 1u);
    EXPECT_EQ(exits.size(), 1u);
}

TEST_F(AppSessionTest, TheStatusItemLooksAndSaysNotConnectedUntilItConnects)
{
    // launch is used instead of launchConnected so that the item can be read and grabbed before
    // the connection exists.
    launch();
    KVQStatusItemView* item = delegate_->statusItemView();
    EXPECT_EQ(item->toolTip(), "Pellora - not connected");
    const QImage off = item->grab().toImage();
    helpertest::SaveScreenshot(item, "app-status-not-connected");
    advance(500ms);
    ASSERT_TRUE(PumpUntil([&] { return item->toolTip() == "Pellora"; }));
    const QImage on = item->grab().toImage();
    helpertest::SaveScreenshot(item, "app-status-connected");
    ASSERT_EQ(off.size(), on.size());
    int differing = 0;
    for (int y = 0; y < on.height(); ++y) {
        for (int x = 0; x < on.width(); ++x) {
            // Each comparison adds 0 or 1, so the sum is the number of differing pixels. An image
            // of 20 by 20 has 400, and more than 40 of them must differ.
            differing += off.pixelColor(x, y) != on.pixelColor(x, y);
        }
    }
    EXPECT_GT(differing, on.width() * on.height() / 10) << "the two looks are told apart at a glance";
    // The highlighted item (panel open) keeps its own image whatever the state.
    EXPECT_FALSE(StatusbarImage("StatusbarIconDisconnected").isNull());
}

TEST_F(AppSessionTest, ThePanelPaintsFromTheThemeAndSaysWhenASearchFoundNothing)
{
    daemon_.answerData(kPacketTypeSearch, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                                          "<array/>\n</plist>\n");
    // Set before the launch, so the panel is built and first painted under the dark palette.
    QApplication::setPalette(DarkPalette());
    launchConnected();
    PanelController* panel = delegate_->panelController();
    panel->openPanel();
    helpertest::PumpReady();
    QTest::keyClicks(panel->searchField(), "zz");
    ASSERT_TRUE(PumpUntil([&] { return panel->pendingSearches() == 0; }));
    helpertest::PumpReady();
    EXPECT_TRUE(panel->messageTextField()->isVisible());
    EXPECT_EQ(panel->messageTextField()->text(), "No printers found");

    QWidget* window = panel->window();
    // Both scales are exact in binary floating point, so comparing with 1 picks the file name
    // reliably.
    for (const qreal scale : {1.0, 2.0}) {
        const QImage image =
            RenderPanel(window, scale, scale == 1 ? "app-panel-dark" : "app-panel-dark-scale2");
        // The frame's margin beside the search field and below the table: dark, not white.
        const int x = static_cast<int>(3 * scale);
        // With no rows the panel is 211 points high: at scale 1 the samples are at y 20, 105 and
        // 181, at scale 2 at 40, 211 and 362.
        for (const int y : {static_cast<int>(20 * scale), image.height() / 2, image.height() - static_cast<int>(30 * scale)}) {
            const QColor margin = image.pixelColor(x, y);
            // An unpainted pixel is transparent black, whose lightness of 0 would pass the
            // darkness check, so opacity is checked first.
            EXPECT_GT(margin.alpha(), 200) << scale << " at " << y;
            EXPECT_LT(Lightness(margin), 90) << scale << " at " << y;
        }
        // The message is readable on it.
        const QPoint centre = panel->messageTextField()->mapTo(window, panel->messageTextField()->rect().center());
        int brightest = 0;
        // One pixel could fall between two letters, so 121 points along the middle line of the
        // message are read and the brightest counts.
        for (int dx = -60; dx <= 60; ++dx) {
            brightest = std::max(brightest, Lightness(image.pixelColor(static_cast<int>((centre.x() + dx) * scale),
                                                                       static_cast<int>(centre.y() * scale))));
        }
        EXPECT_GT(brightest, 120) << scale;
    }

    // The other windows of the application: the same dark ground, their texts readable.
    PrinterDetailsPopover details;
    // Filled before it is sized, so that the size hint is taken with the texts in place. These
    // windows are never shown; render also draws hidden widgets.
    details.fill({"Colour Laser 9000", "A4", "Yes", "12.00", "Second floor", "Ready"});
    details.resize(details.sizeHint());
    NotificationPopover popup;
    popup.setText("Could not Connect to the Pellora Daemon");
    popup.resize(popup.sizeHint());
    AuthenticatePanelController login(delegate_->manager());
    login.resize(login.sizeHint());
    const std::pair<QWidget*, QString> others[] = {
        {&details, "app-details-dark"}, {&popup, "app-popup-dark"}, {&login, "app-login-dark"}};
    // This window hides the panel's variable of the same name inside the loop; after it, the name
    // means the panel again.
    for (const auto& [window, name] : others) {
        const QImage image = RenderPanel(window, 2, name + "-scale2");
        int light = 0;
        int bright = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Only nearly opaque pixels count, as transparent corners say nothing about the
                // ground. Light ones must stay under a twentieth: in 400 by 200 pixels, under
                // 4000, which leaves room for the letters.
                light += pixel.alpha() > 200 && Lightness(pixel) > 200;
                bright = std::max(bright, pixel.alpha() > 200 ? Lightness(pixel) : 0);
            }
        }
        EXPECT_LT(light, image.width() * image.height() / 20) << name.toStdString() << ": no light ground";
        EXPECT_GT(bright, 150) << name.toStdString() << ": its text shows";
    }

    QApplication::setPalette(QPalette());
    // Delivers the palette change to the open panel before it is drawn again.
    helpertest::PumpReady();
    const QImage light = RenderPanel(window, 1, "app-panel-light");
    EXPECT_GT(Lightness(light.pixelColor(3, light.height() / 2)), 200);
}

} // namespace
