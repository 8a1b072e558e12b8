// The tray application's delegate, offscreen, against the recording fake daemon: start-up,
// the panel frame, desktop notifications and the fallback pop-up, the daemon's message
// boxes, the distributed notifications, and SIGTERM to the real program.
#include "tests/helper/app/AppFixture.h"

#include "PelloraHelper/App/NotificationPopover.h"
#include "PelloraHelper/App/NotificationPresenter.h"
#include "PelloraHelper/App/PanelController.h"
#include "PelloraHelper/Views/KVQHoverButton.h"
#include "PelloraHelper/Views/KVQStatusItemView.h"
#include "PelloraHelper/Panels/AlertSheet.h"
#include "PelloraHelper/Panels/AuthenticatePanelController.h"
#include "PelloraHelper/Panels/CBSelectorPanelController.h"
#include "PelloraHelper/Panels/TestMessages.h"
#include "tests/helper/panels/PanelFixture.h"

#include "Common/Client/ClientHooks.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/Configuration.h"
#include "Common/PacketText.h"
#include "Common/PlistValue.h"
#include "Platform/ProcessRunner.h"
#include "tests/support/testutil/Spawn.h"

#include <QGuiApplication>
#include <QLabel>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <csignal>
#include <sys/wait.h>

namespace {

using apptest::AppFixture;
using helpertest::PumpReady;
using helpertest::PumpUntil;
using helpertest::SaveScreenshot;
using namespace std::chrono_literals;

// The fixture does not launch by itself: a test first takes the daemon away, sets its answers or
// puts a notification server on the bus, then calls launch() or launchConnected().
class AppDelegateTest : public AppFixture {};

// The clock is virtual and moves only in advance(), so 499 ms and then 1 ms more test both sides
// of the 500 ms start delay exactly.
TEST_F(AppDelegateTest, StartUpShowsTheFallbackStatusWindowAndConnectsHalfASecondLater)
{
    launch();
    QWidget* status = delegate_->fallbackStatusWindow();
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->isVisible());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Centred at the top of the available area: with x = 0 and a width of 800, the left edge is
    // (800 - 24) / 2 = 388.
    EXPECT_EQ(status->geometry(), QRect(available.x() + (available.width() - 24) / 2, available.y(), 24, 24));
    SaveScreenshot(status, "app-status-window");

    advance(499ms);
    EXPECT_EQ(sent(kPacketTypeConnect), 0u) << "not before 0.5 s";
    advance(1ms);
    ASSERT_TRUE(waitSent(kPacketTypeConnect));
    // The request reaching the daemon does not mean its answer has been handled here, so the
    // connected state gets a wait of its own.
    ASSERT_TRUE(PumpUntil([&] { return delegate_->manager().isConnectedToServer(); }));
}

// Walks one panel through open, Escape, open and close. The highlight and hasActivePanel() change
// at once on closing, while the window may hide later, which is why hiding is waited for.
TEST_F(AppDelegateTest, ClickOpensThePanelUnderTheItemAndEscapeClosesIt)
{
    launchConnected();
    KVQStatusItemView* item = delegate_->statusItemView();
    PanelController* panel = delegate_->panelController();
    QTest::mouseClick(item, Qt::LeftButton);
    PumpReady();
    QWidget* window = panel->window();
    ASSERT_TRUE(window->isVisible());
    EXPECT_TRUE(panel->hasActivePanel());
    EXPECT_TRUE(item->isHighlighted()) << "the alternate icon";
    // QRect::bottom() is y + height - 1, the last row inside the item. An item at y = 0 that is 24
    // high has bottom() 23, so the panel starts at 24.
    EXPECT_EQ(window->y(), item->geometry().bottom() + 1) << "its top under the item";
    EXPECT_EQ(window->geometry().right(), item->geometry().right()) << "flush left: right edges meet";
    EXPECT_EQ(panel->connectButton()->text(), "Disconnect");
    EXPECT_FALSE(panel->messageTextField()->isVisible());
    EXPECT_TRUE(panel->searchField()->isEnabled());
    SaveScreenshot(item, "app-status-window-highlighted");
    SaveScreenshot(window, "app-panel-connected");

    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_FALSE(item->isHighlighted());
    EXPECT_FALSE(panel->hasActivePanel());
    ASSERT_TRUE(PumpUntil([&] { return !window->isVisible(); }));

    // A second click opens it again, a third closes it.
    QTest::mouseClick(item, Qt::LeftButton);
    EXPECT_TRUE(window->isVisible());
    QTest::mouseClick(item, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return !window->isVisible(); }));
}

TEST_F(AppDelegateTest, PanelShowsConnectWithTheStatusLineWhileTheDaemonIsUnreachable)
{
    // Gone before launch(), so the first connect finds no daemon. daemon_ refers to the object
    // inside this optional and must not be used while it is empty.
    fakeDaemon_.reset();
    launch();
    advance(500ms);
    PanelController* panel = delegate_->panelController();
    // The failure arrives through the event loop after the virtual 500 ms; opening the panel
    // before the status message is set would show an earlier state.
    ASSERT_TRUE(PumpUntil(
        [&] { return delegate_->manager().statusMessage() == "Could not Connect to the Pellora Daemon"; }));
    QTest::mouseClick(delegate_->statusItemView(), Qt::LeftButton);
    PumpReady();
    EXPECT_EQ(panel->connectButton()->text(), "Connect");
    EXPECT_TRUE(panel->messageTextField()->isVisible());
    EXPECT_EQ(panel->messageTextField()->text(), "Could not Connect to the Pellora Daemon");
    EXPECT_EQ(panel->messageTextField()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(panel->searchField()->isEnabled());
    EXPECT_FALSE(panel->selfServiceButton()->isEnabled());
    EXPECT_FALSE(panel->clientBillingButton()->isVisible());
    SaveScreenshot(panel->window(), "app-panel-not-connected");

    // With the daemon back, "Connect" starts the manager again.
    testsupport::FakeDaemon& daemon = fakeDaemon_.emplace();
    QTest::mouseClick(panel->connectButton(), Qt::LeftButton);
    ASSERT_TRUE(daemon.waitForType(kPacketTypeConnect));
    // The label is expected to change as soon as the request has gone out; the test does not wait
    // for the manager to be connected.
    EXPECT_EQ(panel->connectButton()->text(), "Disconnect");
}

// There is no advance() after the click, so the virtual clock stands still: a reconnect that hung
// on a timer of that clock would never arrive and waitSent() would time out.
TEST_F(AppDelegateTest, DisconnectDropsAndReestablishesTheConnectionAtOnce)
{
    launchConnected();
    // launchConnected() has already caused a connect, so the new one is recognised by the count
    // going up, not by a connect being present.
    const std::size_t connects = sent(kPacketTypeConnect);
    delegate_->panelController()->openPanel();
    QTest::mouseClick(delegate_->panelController()->connectButton(), Qt::LeftButton);
    ASSERT_TRUE(waitSent(kPacketTypeConnect, connects + 1));
    EXPECT_TRUE(PumpUntil([&] { return delegate_->manager().isConnectedToServer(); }));
    // Two connections, command and listener, from the launch and two more from the reconnect make
    // 4.
    EXPECT_GE(daemon_.acceptedCount(), 4u) << "a new command and listener connection";
}

// No notification server is on the bus in this test, so the texts go to the pop-up, one after
// another. In virtual time "one" shows from 0 to 8 s, the second text to 16 s and "three" to 24 s,
// when the closing flare starts.
TEST_F(AppDelegateTest, WithoutANotificationServerEachTextShowsEightSecondsInOrder)
{
    launch();
    for (const char* text : {"one", "two <b>three</b>"}) {
        center_.post(DisplayPelloraNotification, PlistValue(text));
    }
    // A text can also come as "body" in the dictionary with no object; it takes its place in the
    // same queue as the others.
    center_.post(DisplayPelloraNotification, std::nullopt, ValueDictionary{{"body", "three"}, {"caption", ""}});
    NotificationPopover* popover = delegate_->notificationPresenter()->popoverWindow();
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->isVisible());
    EXPECT_EQ(popover->text(), "one");
    EXPECT_EQ(popover->textField()->textFormat(), Qt::PlainText);
    // Centred under the status item, the arrow's tip 2 points below it.
    const QRect item = delegate_->fallbackStatusWindow()->geometry();
    // The + 1 steps from the item's last row to the first row below it: an item at y = 0 that is
    // 24 high gives 24 + kArrowDistance.
    EXPECT_EQ(popover->y(), item.bottom() + 1 + NotificationPopover::kArrowDistance);
    // QRect::center() rounds to whole pixels, so an odd and an even width can differ by one even
    // when centred.
    EXPECT_LE(std::abs(popover->geometry().center().x() - item.center().x()), 1);
    SaveScreenshot(popover, "app-fallback-popup");

    advance(7999ms);
    EXPECT_EQ(popover->text(), "one");
    advance(1ms);
    EXPECT_EQ(popover->text(), "two <b>three</b>") << "shown literally";
    SaveScreenshot(popover, "app-fallback-popup-markup-literal");
    advance(8s);
    EXPECT_EQ(popover->text(), "three");
    advance(8s);
    ASSERT_TRUE(delegate_->notificationPresenter()->flareRunning());
    // A text during the flare comes after it, in the same window.
    center_.post(DisplayPelloraNotification, PlistValue("late"));
    // The flare ends by pumping events, without moving the virtual clock; the next text is shown
    // after that.
    ASSERT_TRUE(PumpUntil([&] { return !delegate_->notificationPresenter()->flareRunning(); }));
    // Shows that the window was reused, which also keeps the `popover` pointer valid for the
    // checks that follow.
    ASSERT_EQ(delegate_->notificationPresenter()->popoverWindow(), popover);
    EXPECT_EQ(popover->text(), "late");
    EXPECT_TRUE(popover->isVisible());
    advance(8s);
    // The presenter has given up its window by now, so `popover` must not be used after this.
    ASSERT_TRUE(PumpUntil([&] { return delegate_->notificationPresenter()->popoverWindow() == nullptr; }));
}

// Runs the same steps against a server that announces markup and one that does not. The text is
// escaped just for the first; "%@" must come through unchanged in both, as it would not if the
// text were taken as a format.
TEST_F(AppDelegateTest, UserNotificationsGoOneSecondLaterEscapedAndRepeatsAreDropped)
{
    struct Case {
        bool markup;
        QString body;
    };
    for (const Case& c : {Case{true, "%@ &lt;b&gt;x&lt;/b&gt;"}, Case{false, "%@ <b>x</b>"}}) {
        // On the bus before launch(), so that the presenter finds it at start-up. It goes at the
        // end of each round, which frees the service name for the next one.
        apptest::RecordingNotificationServer server(c.markup);
        launch();
        ASSERT_TRUE(delegate_->notificationPresenter()->offersUserNotifications());
        for (int i = 0; i < 5; ++i) {
            center_.post(DisplayPelloraNotification, std::nullopt,
                         ValueDictionary{{"body", "%@ <b>x</b>"}, {"caption", "Quota"}});
        }
        PumpReady();
        EXPECT_TRUE(server.notifications.empty()) << "not before 1 s";
        advance(1s);
        ASSERT_TRUE(PumpUntil([&] { return server.notifications.size() >= 4; }));
        // Gives a fifth notification the chance to arrive; without these rounds the exact count
        // below could pass too early.
        PumpReady();
        EXPECT_EQ(server.notifications.size(), 4u) << "the fifth in a row is dropped";
        EXPECT_EQ(server.notifications.front().summary, "Quota");
        EXPECT_EQ(server.notifications.front().body, c.body);
        EXPECT_EQ(delegate_->notificationPresenter()->popoverWindow(), nullptr);
        // One bubble: the repeats, sent before the server answered the first, replace it.
        EXPECT_EQ(server.notifications.front().replacesId, 0u);
        // The server gives the first call, with replacesId 0, the id 1. A repeat that names 1 gets
        // 1 back, whereas one sent with 0 would have got 2.
        for (const auto& notify : server.notifications) {
            EXPECT_EQ(notify.id, server.notifications.front().id);
        }
        // 20 s later the same text is shown again.
        advance(20s);
        center_.post(DisplayPelloraNotification, PlistValue("%@ <b>x</b>"));
        advance(1s);
        ASSERT_TRUE(PumpUntil([&] { return server.notifications.size() == 5; }));
        // Sent as a plain object without a caption, so the summary falls back to the application's
        // name, although the body is the same as before.
        EXPECT_EQ(server.notifications.back().summary, "Pellora");
        // The new notification still names the first bubble's id, 20 s later, so it takes that
        // bubble's place on the server.
        EXPECT_EQ(server.notifications.back().replacesId, server.notifications.front().id);
        // The delegate goes while the server is still on the bus, and its deferred deletes run
        // before the next round launches another on the same notification center.
        delegate_.reset();
        PumpReady();
    }
}

// Follows a message box from the daemon's push to the response packet: the ID and the
// answer-required flag must come back unchanged, and the text must be shown literally.
TEST_F(AppDelegateTest, MessageBoxPushSendsTheAnswerWithTheFlag)
{
    launchConnected();
    PacketMessageBox box {};
    InitPacketHeader(&box.fHeader, kPacketTypeMessageBox, sizeof box, false);
    CopyPacketText(box.fCaption, "Quota");
    CopyPacketText(box.fText, "%@ <b>x</b>");
    CopyPacketText(box.fMessageID, "m-1");
    box.fBoxType = 1;
    box.fAnswerRequired = 1;
    // launchConnected() has waited for the listener connection; without one, the push would have
    // nobody to reach.
    ASSERT_EQ(daemon_.push(box), 1);
    KVQAlert* alert = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        // The box is a top-level window of its own, so it is looked for among the application's
        // widgets. Hidden alerts are passed over.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* shown = dynamic_cast<KVQAlert*>(widget); shown && shown->isVisible()) {
                alert = shown;
            }
        }
        return alert != nullptr;
    }));
    // This is the object name QMessageBox itself gives its informative text label.
    auto* body = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->text(), "%@ <b>x</b>");
    EXPECT_EQ(body->textFormat(), Qt::PlainText);
    SaveScreenshot(alert, "app-message-box");
    QTest::mouseClick(alert->buttonWithCode(1000), Qt::LeftButton);
    ASSERT_TRUE(waitSent(kPacketTypeMessageResponse));
    // Held in a local so that the packet read through the `response` reference stays alive for
    // both checks.
    const std::vector<testsupport::RecordedPacket> responses = daemon_.packetsOfType(kPacketTypeMessageResponse);
    const auto& response = responses.front().as<PacketMessageResponse>();
    EXPECT_STREQ(response.fMessageID, "m-1");
    EXPECT_EQ(response.fAnswerRequired, 1);
}

// Checks that the log-in packet fills the panel and that what is typed there goes back in an
// authenticate request.
TEST_F(AppDelegateTest, LogInPushShowsThePanelWhoseAnswerGoesToTheDaemon)
{
    launchConnected();
    PacketTellAuthenticateForPrintout tell {};
    InitPacketHeader(&tell.fHeader, kPacketTypeTellAuthenticateForPrintout, sizeof tell, false);
    CopyPacketText(tell.fCaption, "Held print-out");
    CopyPacketText(tell.fText, "Log in to release it");
    CopyPacketText(tell.fDomains, "CORP;LAB;");
    ASSERT_EQ(daemon_.push(tell), 1);
    AuthenticatePanelController* login = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        // Asked again on each round, because the panel may not exist until the push has been
        // handled.
        login = panels_.authenticatePanelController();
        return login != nullptr && login->isVisible();
    }));
    // "CORP;LAB;" gives two entries: the semicolon at the end does not add an empty third one.
    // Index 1, chosen below, is therefore LAB.
    ASSERT_EQ(login->domainPopupButton()->count(), 2);
    login->usernameTextField()->setText("ann");
    login->passwordTextField()->setText("secret");
    login->domainPopupButton()->setCurrentIndex(1);
    SaveScreenshot(login, "app-login-panel");
    login->printPressed();
    ASSERT_TRUE(waitSent(kPacketTypeAuthenticate));
    const std::vector<testsupport::RecordedPacket> requests = daemon_.packetsOfType(kPacketTypeAuthenticate);
    EXPECT_EQ(PacketWideTextValue(requests.front().as<PacketAuthenticate>().fDomain), L"LAB");
    EXPECT_EQ(PacketWideTextValue(requests.front().as<PacketAuthenticate>().fUsername), L"ann");
}

// The selector has two ways in. From the panel's button it is a popover (mode 0) without Cancel or
// the this-job-only choice; from a daemon push it is a panel (mode 1) with both, tied to a ticket.
TEST_F(AppDelegateTest, BillingButtonOpensAPopoverAndADaemonRequestAFreshPanelWithCancel)
{
    // Set before the button is pressed, so that the request finds this answer ready.
    daemon_.answerData(kPacketTypeGetActiveClientBilling,
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                       "<key>Caption</key><string>Billing</string><key>CodeText</key><string>095-29-00</string>"
                       "<key>ResultText</key><string>Choose a code</string></dict></plist>");
    launchConnected();
    delegate_->panelController()->openPanel();
    delegate_->panelController()->clientBillingPressed();
    ASSERT_TRUE(waitSent(kPacketTypeGetActiveClientBilling));
    CBSelectorPanelController* fromButton = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        fromButton = panels_.cbSelectorPanel();
        return fromButton != nullptr && fromButton->isVisible();
    }));
    EXPECT_EQ(fromButton->mode(), 0) << "a popover";
    EXPECT_FALSE(fromButton->findChild<QPushButton*>("cancelButton")->isVisible());
    EXPECT_FALSE(fromButton->enableThisJobOnly());

    PacketClientBillingDialog dialog {};
    InitPacketHeader(&dialog.fHeader, kPacketTypeClientBillingDialog, sizeof dialog, false);
    CopyPacketText(dialog.fCaption, "Billing for your job");
    CopyPacketText(dialog.fCodeText, "095-29-01");
    CopyPacketText(dialog.fResultText, "Which code?");
    CopyPacketText(dialog.fTicketID, "t-7");
    ASSERT_EQ(daemon_.push(dialog), 1);
    CBSelectorPanelController* fromDaemon = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        // The popover opened by the button may still be the current selector, and visible, until
        // the push is handled; mode() == 1 tells the two apart.
        fromDaemon = panels_.cbSelectorPanel();
        return fromDaemon != nullptr && fromDaemon->isVisible() && fromDaemon->mode() == 1;
    }));
    EXPECT_TRUE(fromDaemon->findChild<QPushButton*>("cancelButton")->isVisible());
    EXPECT_EQ(fromDaemon->ticketId(), "t-7");
    EXPECT_TRUE(fromDaemon->enableThisJobOnly());
    SaveScreenshot(fromDaemon, "app-billing-selector-from-daemon");
}

// Records each change of the pop-up's text while the daemon-triggered sequence runs, then compares
// the whole list, so a missing, extra or misplaced text fails.
TEST_F(AppDelegateTest, TestPushPlaysItsSequenceWithThePopUpsInBetween)
{
    // Separate from the fixture's clock_: this one drives the sequence, clock_ drives the pop-up,
    // and the loop below has to move both.
    paneltest::VirtualScheduler scheduler;
    PelloraDaemonProxy noticeProxy(loop_, center_);
    InstallTestMessages(TestMessageActionsOf(noticeProxy), scheduler);
    launchConnected();
    PacketHeader push {};
    InitPacketHeader(&push, kPacketTypeTestMessages, sizeof push, false);
    push.fID = 7;
    ASSERT_EQ(daemon_.push(push), 1);
    ASSERT_TRUE(PumpUntil([&] { return delegate_->notificationPresenter()->popoverWindow() != nullptr; }));
    // Both timelines move a second at a time: the sequence's 5 s steps and the pop-up's
    // 8 s per text.
    std::vector<std::string> shown {delegate_->notificationPresenter()->popoverWindow()->text().toStdString()};
    // Eight texts of 8 s each need 64 s, so 90 leaves room and still ends the loop if the pop-up
    // never closes. Normally it ends when the window is gone.
    for (int second = 0; second < 90 && delegate_->notificationPresenter()->popoverWindow(); ++second) {
        scheduler.advance(1s);
        advance(1s);
        if (delegate_->notificationPresenter()->flareRunning()) {
            // The flare needs events, not virtual time. Waiting for it here keeps the next virtual
            // second from passing while the window is between texts.
            ASSERT_TRUE(PumpUntil([&] { return !delegate_->notificationPresenter()->flareRunning(); }));
        }
        // A text is noted when it differs from the last one noted, so the same text seen over
        // several seconds counts once. noDriver is listed twice because other texts lie between
        // its two showings.
        if (NotificationPopover* popover = delegate_->notificationPresenter()->popoverWindow();
            popover && popover->text().toStdString() != shown.back()) {
            shown.push_back(popover->text().toStdString());
        }
    }
    const std::string noDriver = "Server reported: no driver deployed for the client OS";
    EXPECT_EQ(shown, (std::vector<std::string>{
                         noDriver, "Creating printer queue printerNameTest failed.",
                         "Installation failed - Pellora Client version too old (driver file format incompatibility).",
                         noDriver, "Server reported: no such queue exists", "Unable to contact server",
                         "Queue queueNameTest has been removed.", "Could not Connect to the Pellora Daemon"}));
    bool alert = false;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        alert = alert || (dynamic_cast<KVQAlert*>(widget) && widget->isVisible());
    }
    EXPECT_TRUE(alert) << "the sequence ends with an alert";
    // The hook was installed with the scheduler and proxy of this test, so it is taken out before
    // they go out of scope.
    SetTestMessagesHook({});
}

// Posts the distributed notification as the preference pane would, with dbus-send.
void DbusSend(const std::string& name, const std::string& dictionary)
{
    // dbus-send reads the dictionary as a flat list of alternating keys and values: "a,Y,b,Y"
    // makes two entries. Success means the signal was sent; callers still have to wait for its
    // effect.
    platform::ProcessRunner send("/usr/bin/dbus-send",
                                 {"--session", "--type=signal", "/vnd/pellora/Distributed",
                                  "vnd.pellora.Distributed.Notification", "string:" + name,
                                  "dict:string:string:" + dictionary});
    send.errorOutput = platform::ProcessStream::Capture;
    const platform::ProcessResult result = send.run();
    ASSERT_TRUE(result.succeeded()) << result.errorOutput;
}

// A change of the UI parameters alone must leave the connection untouched, while a changed address
// or a daemon restart must reconnect. The counts taken first tell these apart.
TEST_F(AppDelegateTest, DistributedNotificationsChangeVisibilityOrRestart)
{
    launchConnected();
    // Written before the signal, which says what kind of parameter changed but carries no new
    // values. The two zeros hide the status item and the self-service button.
    ASSERT_TRUE(PelloraWriteUnsecureUserConfiguration("", "", 0, 0));
    const std::size_t connects = sent(kPacketTypeConnect);
    const std::size_t accepted = daemon_.acceptedCount();

    DbusSend("PelloraParamsDidChange", "hasDirtyUIParameters,Y");
    ASSERT_TRUE(PumpUntil([&] { return !delegate_->statusItemVisible(); }));
    // isHidden() looks at the button's own state. isVisible() would be false here anyway, because
    // the panel around it is not open.
    EXPECT_TRUE(delegate_->panelController()->selfServiceButton()->isHidden());
    PumpReady();
    EXPECT_EQ(sent(kPacketTypeConnect), connects) << "no reconnect";
    EXPECT_EQ(daemon_.acceptedCount(), accepted);

    ASSERT_TRUE(PelloraWriteUnsecureUserConfiguration("", "", 1, 1));
    DbusSend("PelloraParamsDidChange", "hasDirtyUIParameters,Y,hasDirtyAddress,Y");
    ASSERT_TRUE(waitSent(kPacketTypeConnect, connects + 1)) << "restarted";
    EXPECT_TRUE(PumpUntil([&] { return delegate_->statusItemVisible(); }));
    EXPECT_GT(daemon_.acceptedCount(), accepted) << "stop, then start: new connections";

    // The unknown name goes first, even with a dirty address: had it restarted the manager too,
    // the count would reach connects + 3.
    DbusSend("SomethingElse", "hasDirtyAddress,Y");
    DbusSend("PelloraDaemonRestart", "x,y");
    ASSERT_TRUE(waitSent(kPacketTypeConnect, connects + 2));
    PumpReady();
    EXPECT_EQ(sent(kPacketTypeConnect), connects + 2) << "only the daemon's restart reconnected";
}

// The notification comes before the 0.5 s start delay has passed, when there is no connection to
// stop.
TEST_F(AppDelegateTest, DaemonRestartWhileNotConnectedStartsWithoutStopping)
{
    daemon_.answerResult(kPacketTypeConnect, 1);
    launch();
    // Before the first start: not connected.
    delegate_->allDistributedNotifications("PelloraDaemonRestart", {});
    // No advance() has been made, so the connect timed for 0.5 s cannot be the one that arrives;
    // it comes from the notification.
    ASSERT_TRUE(waitSent(kPacketTypeConnect));
    // Checked after the connect has arrived, since a stop would come before the start and its
    // goodbye would be counted by then.
    EXPECT_EQ(sent(kPacketTypeGoodbye), 0u);
}

// The program itself: SIGTERM logs out (request 28) and ends it with status 0.
TEST_F(AppDelegateTest, SigtermToTheProgramLogsOutAndExitsZero)
{
    const std::string program = PELLORA_BINARY_DIR "/bin/PelloraHelper";
    pid_t pid = 0;
    ASSERT_NO_THROW(pid = testutil::Spawn({program}, {}, {}));
    // This test launches no delegate of its own, so the listener belongs to the program. The
    // signal must wait for it, or there might be no session to log out of. clock_ has no effect on
    // that process.
    ASSERT_TRUE(daemon_.waitForListeners(1));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // True for an ordinary exit only. SIGTERM with its default action would end the process by
    // signal, and there would be no exit status to read.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(sent(kPacketTypeLogout), 1u);
}

} // namespace
