// Alert sheets, the daemon's message boxes, the installation progress window and the
// test sequence, offscreen, against the recording fake daemon.
#include "tests/helper/panels/PanelFixture.h"

#include "Common/Client/ClientHooks.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/LocalPackets.h"
#include "Common/PacketText.h"
#include "PelloraHelper/Panels/AlertSheet.h"
#include "PelloraHelper/Panels/ProgressWindowController.h"
#include "PelloraHelper/Panels/TestMessages.h"

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <map>

using paneltest::PanelFixture;
using paneltest::Screenshot;
using paneltest::Visible;
using paneltest::VirtualScheduler;
using paneltest::WaitFor;
using namespace std::chrono_literals;

namespace {

// Finds the label by its object name, because QMessageBox has no accessor for its label widgets. A
// missing label gives "<no label>", so the caller's comparison fails with readable text instead of
// a null dereference; `format` is then left as the caller set it.
QString LabelText(QMessageBox* box, const char* name, Qt::TextFormat* format = nullptr)
{
    auto* label = box->findChild<QLabel*>(QString::fromLatin1(name));
    if (label == nullptr)
        return QStringLiteral("<no label>");
    if (format != nullptr)
        *format = label->textFormat();
    return label->text();
}

// Sorted, because the order of a message box's buttons follows the platform's layout. Expected
// lists must therefore be alphabetical: a Retry/Cancel box is compared as {"Cancel", "Retry"}.
QStringList ButtonTexts(QMessageBox* box)
{
    QStringList texts;
    for (QAbstractButton* button : box->buttons())
        texts << button->text();
    texts.sort();
    return texts;
}

class AlertSheetTest : public PanelFixture {};

TEST_F(AlertSheetTest, CodesFollowTheOrderOfAddingAndCompletionRunsOnce)
{
    // Clicked button -> code; Escape answers the second button.
    const std::pair<int, int> clicks[] = {{1000, 1000}, {1001, 1001}, {1002, 1002}, {-1, 1001}};
    for (const auto& [click, expected] : clicks) {
        std::vector<int> codes;
        // The QPointer turns null when the alert is destroyed, so the test can tell a finished
        // sheet from one that still exists without touching freed memory.
        QPointer<KVQAlert> alert = KVQBeginAlertSheet(
            "Title", "First", "Second", "Third", nullptr,
            [&codes](KVQAlert*, int code) { codes.push_back(code); }, "%@ of %@", {"one", "%@"});
        ASSERT_TRUE(alert);
        ASSERT_TRUE(WaitFor([&] { return alert->isVisible(); }));
        EXPECT_EQ(alert->buttons().size(), 3);
        // The second argument is itself "%@". The result "one of %@" shows that inserted text is
        // not searched for placeholders again.
        EXPECT_EQ(LabelText(alert, "qt_msgbox_informativelabel"), "one of %@");
        if (click == 1000)
            Screenshot(alert, "alert-three-buttons");
        if (click < 0)
            QTest::keyClick(alert, Qt::Key_Escape);
        else
            QTest::mouseClick(alert->buttonWithCode(click), Qt::LeftButton);
        // Later attempts to end it again change nothing.
        if (alert) {
            // The sheet may still exist right after the click. Ending it by both routes here must
            // not add a second code to `codes`.
            alert->done(0);
            alert->close();
        }
        // Waiting for destruction comes before reading `codes`: a late second completion would be
        // counted, and the callback holds a reference to a vector that dies with this round.
        ASSERT_TRUE(WaitFor([&] { return alert.isNull(); }));
        EXPECT_EQ(codes, std::vector<int>({expected})) << click;
    }
}

TEST_F(AlertSheetTest, DaemonMessageBoxesAnswerWithTheirFlag)
{
    connect();
    // The handler dereferences `userInfo`, so each of these notifications must carry one.
    // `manager_` is handed on with it, and the answer is later looked for among the packets the
    // fake daemon recorded.
    onMain(DisplayMessageBoxNotification,
           [this](const Notification& note) { showMessageBoxForPush(*note.userInfo, *manager_); });
    struct Case {
        std::int32_t type;
        QStringList buttons;  // sorted
        int click;            // code of the button pressed
        std::int32_t answer;
        bool answerRequired;
        QMessageBox::Icon icon;
    };
    // The code of a button is its position, while the answer depends on the box type. In type 5
    // the first button (1000) is Retry and answers 4, the second (1001) is Cancel and answers 2;
    // in type 1 the same first position answers 1.
    const Case cases[] = {
        {0, {"OK"}, 1000, 1, true, QMessageBox::Information},
        {16, {"OK"}, 1000, 1, false, QMessageBox::Critical},
        {64, {"OK"}, 1000, 1, true, QMessageBox::Information},
        {5, {"Cancel", "Retry"}, 1000, 4, true, QMessageBox::Warning},
        {5, {"Cancel", "Retry"}, 1001, 2, false, QMessageBox::Warning},
        {1, {"Cancel", "OK"}, 1000, 1, true, QMessageBox::Question},
        {1, {"Cancel", "OK"}, 1001, 2, true, QMessageBox::Question},
        {3, {"Cancel", "OK"}, 1001, 2, false, QMessageBox::Question},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        PacketMessageBox box {};
        InitPacketHeader(&box.fHeader, kPacketTypeMessageBox, sizeof box, false);
        // Caption and text carry markup and a placeholder on purpose: both have to reach the
        // labels unchanged, which the plain text format checked below confirms.
        CopyPacketText(box.fCaption, "Quota <i>warning</i>");
        CopyPacketText(box.fText, "%@ <b>x</b>");
        const std::string id = "msg-" + std::to_string(n);
        CopyPacketText(box.fMessageID, id);
        box.fBoxType = c.type;
        box.fAnswerRequired = c.answerRequired ? 1 : 0;
        ASSERT_TRUE(push(box));
        // Taking the first visible alert is enough because each round ends by waiting until none
        // is visible, so a box from the round before cannot be picked up.
        KVQAlert* alert = nullptr;
        ASSERT_TRUE(WaitFor([&] {
            const auto shown = Visible<KVQAlert>();
            alert = shown.empty() ? nullptr : shown.front();
            return alert != nullptr;
        }));
        EXPECT_EQ(ButtonTexts(alert), c.buttons) << c.type;
        EXPECT_EQ(alert->icon(), c.icon) << c.type;
        EXPECT_FALSE(alert->iconPixmap().isNull()) << c.type;
        Qt::TextFormat format = Qt::AutoText;
        EXPECT_EQ(LabelText(alert, "qt_msgbox_informativelabel", &format), "%@ <b>x</b>");
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_EQ(LabelText(alert, "qt_msgbox_label", &format), "Quota <i>warning</i>");
        EXPECT_EQ(format, Qt::PlainText);
        if (n == 0 || c.type == 5)
            Screenshot(alert, "message-box-type-" + std::to_string(c.type));
        QTest::mouseClick(alert->buttonWithCode(c.click), Qt::LeftButton);
        // Recorded responses add up over the rounds, so the wait is for the new total: `n` is 0
        // while the first id "msg-0" is built and becomes 1 here. The newest response is then the
        // last in the list.
        ASSERT_TRUE(daemon_.waitForType(kPacketTypeMessageResponse, ++n));
        const testsupport::RecordedPacket request = sent(kPacketTypeMessageResponse).back();
        // The size is asserted before the bytes are viewed as a response structure; `request` is a
        // local, so the reference taken from it stays valid through the checks.
        ASSERT_EQ(request.size(), sizeof(PacketMessageResponse));
        const auto& response = request.as<PacketMessageResponse>();
        EXPECT_STREQ(response.fMessageID, id.c_str());
        EXPECT_EQ(response.fResponse, c.answer) << c.type << " " << c.click;
        EXPECT_EQ(response.fAnswerRequired, c.answerRequired ? 1 : 0);
        ASSERT_TRUE(WaitFor([] { return Visible<KVQAlert>().empty(); }));
    }
}

TEST_F(AlertSheetTest, ProgressWindowStaysUntilTheLastInstallEnds)
{
    ProgressWindowController progress;
    progress.addProgressItem("Q-1", "Floor 1");
    progress.addProgressItem("Q-2", "Floor 2 <b>east</b>");
    ASSERT_TRUE(progress.isVisible());
    // Asserted, not just expected, because `item()` returns null for a row that does not exist and
    // the loop below dereferences it.
    ASSERT_EQ(progress.tableView()->rowCount(), 2);
    QStringList rows;
    for (int row = 0; row < 2; ++row)
        rows << progress.tableView()->item(row, 1)->text();
    EXPECT_EQ(rows, QStringList({"Installing Floor 1", "Installing Floor 2 <b>east</b>"}));
    Screenshot(&progress, "progress-two-installs");

    progress.removeProgressItem("Q-1");
    EXPECT_TRUE(progress.isVisible());
    EXPECT_EQ(progress.tableView()->rowCount(), 1);
    // Neither a null nor an unknown id may take away the row of Q-2 or hide the window while that
    // install is still listed.
    progress.removeProgressItem(nullptr);  // an unknown id only re-checks
    progress.removeProgressItem("nope");
    EXPECT_TRUE(progress.isVisible());
    progress.removeProgressItem("Q-2");
    EXPECT_FALSE(progress.isVisible());

    // Closing by hand forgets what was listed.
    progress.addProgressItem("Q-3", "Floor 3");
    // If closing kept Q-3, adding Q-4 would give two rows instead of the one expected below.
    progress.close();
    EXPECT_TRUE(progress.progressItemTable().empty());
    progress.addProgressItem("Q-4", "Floor 4");
    EXPECT_EQ(progress.tableView()->rowCount(), 1);
}

TEST_F(AlertSheetTest, TestPushPlaysItsSequenceInVirtualTime)
{
    connect();
    VirtualScheduler timeline;
    // Each text the application would show, with the moment it came.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> shown;
    // The observer captures `shown` and `timeline` by reference, so it has to be removed before
    // this test returns.
    const auto observer = center_.addObserver(DisplayPelloraNotification, [&](const Notification& note) {
        shown.emplace_back(timeline.now(), note.object && note.object->text() ? *note.object->text() : "");
    });
    PelloraDaemonProxy poster(*loop_, center_);
    InstallTestMessages(TestMessageActionsOf(poster), timeline);

    PacketHeader test {};
    InitPacketHeader(&test, kPacketTypeTestMessages, sizeof test, false);
    ASSERT_TRUE(push(test));
    // The first text belongs to moment 0s. Advancing before the push has been handled would start
    // the sequence late and shift all the recorded moments.
    ASSERT_TRUE(WaitFor([&] { return !shown.empty(); }));

    const std::vector<std::pair<std::chrono::milliseconds, std::string>> expected {
        {0s, "Server reported: no driver deployed for the client OS"},
        {5s, "Creating printer queue printerNameTest failed."},
        {10s, "Installation failed - Pellora Client version too old (driver file format incompatibility)."},
        {15s, "Server reported: no driver deployed for the client OS"},
        {20s, "Server reported: no such queue exists"},
        {25s, "Unable to contact server"},
        {30s, "Queue queueNameTest has been removed."},
        {35s, "Could not Connect to the Pellora Daemon"},
    };
    // One second at a time: each text comes exactly at its moment, and the alert last.
    for (int second = 1; second <= 40; ++second) {
        // Checked before each step: in the last round the clock stands at 39s with no alert, and
        // the step to 40s brings it, five seconds after the last text.
        EXPECT_TRUE(Visible<KVQAlert>().empty()) << second;
        timeline.advance(1s);
        // Lets work queued in Qt's event loop run before the next second passes.
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(shown, expected);
    const auto alerts = Visible<KVQAlert>();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->text(), "Install printer?");
    EXPECT_EQ(LabelText(alerts[0], "qt_msgbox_informativelabel"), "name");
    EXPECT_EQ(ButtonTexts(alerts[0]), QStringList({"Cancel", "OK"}));
    Screenshot(alerts[0], "test-sequence-alert");
    // With the alert shown, nothing may be left waiting in the scheduler.
    EXPECT_EQ(timeline.pending(), 0u);
    QTest::mouseClick(alerts[0]->buttonWithCode(1001), Qt::LeftButton);
    EXPECT_TRUE(WaitFor([] { return Visible<KVQAlert>().empty(); }));
    // The installed sequence uses `poster` and `timeline`, both locals of this test, so the hook
    // is cleared before they go.
    SetTestMessagesHook(nullptr);
    center_.removeObserver(observer);
}

} // namespace
