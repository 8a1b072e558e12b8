// The log-in panel for held print-outs, offscreen, against the recording fake daemon
// and the private KDC: password log-in with domains (push 22, request 18), Kerberos
// (push 23, request 19) silently from a cached ticket or through the panel, refusals,
// Cancel, and the password field emptied between prompts.
#include "tests/helper/panels/PanelFixture.h"

#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/LocalPackets.h"
#include "Common/PacketText.h"
#include "Common/PlistValue.h"
#include "PelloraHelper/Panels/AlertSheet.h"
#include "PelloraHelper/Panels/AuthenticatePanelController.h"
#include "tests/support/kdc/PrivateKdc.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <krb5/krb5.h>

#include <memory>

using paneltest::PanelFixture;
using paneltest::Screenshot;
using paneltest::Visible;
using paneltest::WaitFor;
using testsupport::PrivateKdc;
using testsupport::RecordedPacket;

namespace {

// Puts a ticket-granting ticket of `user` into the default cache, as a log-in does.
void CacheTicket(const std::string& user)
{
    // Reads the cache named by KRB5CCNAME at the time of the call, so the test must set that
    // variable first. An ASSERT ends this helper alone, not the test that called it.
    krb5_context context = nullptr;
    ASSERT_EQ(krb5_init_context(&context), 0);
    krb5_principal principal = nullptr;
    ASSERT_EQ(krb5_parse_name(context, (user + "@" + PrivateKdc::kRealm).c_str(), &principal), 0);
    krb5_creds creds {};
    std::string password = PrivateKdc::Password(user);
    // The password is handed over directly, so no prompter is needed. The null service name asks
    // for the ticket-granting ticket, and start time 0 means valid from now.
    ASSERT_EQ(krb5_get_init_creds_password(context, &creds, principal, password.data(), nullptr, nullptr, 0,
                                           nullptr, nullptr),
              0);
    krb5_ccache cache = nullptr;
    ASSERT_EQ(krb5_cc_default(context, &cache), 0);
    // Initializing empties the cache and makes the user its default principal. It has to come
    // before the store, which adds to an initialized cache.
    ASSERT_EQ(krb5_cc_initialize(context, cache, principal), 0);
    ASSERT_EQ(krb5_cc_store_cred(context, cache, &creds), 0);
    // Closing gives up the handle and leaves the cache file in place for the code under test. The
    // context goes last because the other releases still need it.
    krb5_cc_close(context, cache);
    krb5_free_cred_contents(context, &creds);
    krb5_free_principal(context, principal);
    krb5_free_context(context);
}

// Wires the fake daemon's log-in pushes to one reused panel and gives the tests user-level actions
// on it: type, click, wait for it to show or close. Tests call connect() and observeLogInPushes()
// before the first push, then read what the daemon recorded.
class AuthenticatePanelTest : public PanelFixture {
protected:
    // The application's handling of the log-in push: a silent Kerberos try first when
    // the push names no domains, else (or when that needs the user) the panel.
    void observeLogInPushes()
    {
        // The handler is queued to the main thread, so nothing happens after a push until the test
        // runs events, as the WaitFor helpers do.
        onMain(PelloraNotificationWillAuthenticateForPrintout, [this](const Notification& note) {
            const ValueDictionary push = *note.object->dictionary();
            // The domains test comes first, so a push that names domains never tries Kerberos.
            // When the silent try returns true the push is finished and the panel count stays
            // unchanged.
            if (push.count("domains") == 0 && manager_->attemptToAuthenticateKerberos({}, push, {}))
                return;
            ++panelsAsked_;
            // One panel serves all prompts of a test. Title and field contents can therefore carry
            // over from one prompt to the next, which the tests check.
            if (!panel_)
                panel_ = new AuthenticatePanelController(*manager_);
            panel_->makeKeyAndOrderFrontAnimatedWithDuration(10.0, QRect(), push);
        });
    }

    void pushPassword(const std::string& caption, const std::string& domains)
    {
        // The packet starts zeroed, so fields not set here stay empty. The domain list ends each
        // name with a semicolon: "CORP;LAB;" must give two entries, not a blank third.
        PacketTellAuthenticateForPrintout tell {};
        InitPacketHeader(&tell.fHeader, kPacketTypeTellAuthenticateForPrintout, sizeof tell, false);
        CopyPacketText(tell.fCaption, caption);
        // The markup in the text is deliberate: the label has to show the tags literally.
        CopyPacketText(tell.fText, "Your print-out \"Q3 <b>report</b>\" is held until you log in.");
        CopyPacketText(tell.fDomains, domains);
        ASSERT_TRUE(push(tell));
    }

    void pushKerberos()
    {
        // This push carries no domain list, so observeLogInPushes tries the cached ticket before
        // it asks the user.
        PacketTellAuthenticateKerberosForPrintout tell {};
        InitPacketHeader(&tell.fHeader, kPacketTypeTellAuthenticateKerberosForPrintout, sizeof tell, false);
        CopyPacketText(tell.fCaption, "Kerberos log-in");
        CopyPacketText(tell.fText, "Log in with your network account to release the print-out.");
        CopyPacketText(tell.fRealm, "localhost");
        CopyPacketText(tell.fService, PrivateKdc::kService);
        // push() is true only when exactly one listener got the packet, so a lost connection fails
        // here instead of as a later time-out.
        ASSERT_TRUE(push(tell));
    }

    // The alert on the screen once one shows, or none.
    static KVQAlert* shownAlert()
    {
        KVQAlert* alert = nullptr;
        // The wait's result is not needed: on a time-out alert is still null, and callers assert
        // on that before they use it.
        WaitFor([&] {
            const auto alerts = Visible<KVQAlert>();
            alert = alerts.empty() ? nullptr : alerts.front();
            return alert != nullptr;
        });
        return alert;
    }

    bool panelShown() { return WaitFor([this] { return panel_ && panel_->isVisible(); }); }
    // A panel that was never created does not count as closed, so this cannot pass merely because
    // no push was handled.
    bool panelClosed() { return WaitFor([this] { return panel_ && !panel_->isVisible(); }); }

    void fill(const std::string& user, const std::string& password)
    {
        // The fields are cleared first because the panel is reused. Typing by key events takes the
        // same path as a user's input, including the line edit's signals.
        panel_->usernameTextField()->clear();
        QTest::keyClicks(panel_->usernameTextField(), QString::fromStdString(user));
        panel_->passwordTextField()->clear();
        QTest::keyClicks(panel_->passwordTextField(), QString::fromStdString(password));
    }

    void click(const char* button)
    {
        // Finds the button by its object name. The click is delivered synchronously, so its
        // handler has run when this returns.
        QTest::mouseClick(panel_->findChild<QPushButton*>(QString::fromLatin1(button)), Qt::LeftButton);
    }

    // The fixture's TearDown deletes the panel with the other top-level windows; the QPointer then
    // turns null instead of dangling.
    QPointer<AuthenticatePanelController> panel_;
    int panelsAsked_ = 0;
};

TEST_F(AuthenticatePanelTest, PasswordLogInSendsTheChosenDomainOrNothingOnCancel)
{
    connect();
    observeLogInPushes();
    // The observer has to be in place before the push, or the notification would find nobody to
    // show the panel.
    pushPassword("Held print-out", "CORP;LAB;");
    ASSERT_TRUE(panelShown());
    EXPECT_TRUE(panel_->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    const QRect screen = panel_->screen()->availableGeometry();
    // One pixel of tolerance covers integer rounding: the centre of a 200 pixel wide rectangle
    // starting at 0 is 99, not 99.5.
    EXPECT_LE(std::abs(panel_->geometry().center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(panel_->geometry().center().y() - screen.center().y()), 1);
    QComboBox* domains = panel_->domainPopupButton();
    ASSERT_EQ(domains->count(), 2);
    EXPECT_EQ(domains->itemText(0), "CORP");
    EXPECT_EQ(domains->itemText(1), "LAB");
    EXPECT_TRUE(domains->isVisible());
    EXPECT_EQ(panel_->titleTextField()->text(), "Held print-out");
    EXPECT_EQ(panel_->subTitleLabel()->text(), "Your print-out \"Q3 <b>report</b>\" is held until you log in.");
    // With Qt's automatic text format the tags in the daemon's text could be taken as rich text;
    // plain text rules that out.
    EXPECT_EQ(panel_->subTitleLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(panel_->usernameTextField()->hasFocus());

    // The blank and the tab around the name must not reach the daemon: " alice\t" is expected
    // there as "alice".
    fill(" alice\t", "  ");
    // Picks the second entry, so the LAB expected in the request cannot come from the preselected
    // first one.
    domains->setCurrentIndex(1);
    Screenshot(panel_, "login-panel-password");
    click("printButton");
    ASSERT_TRUE(daemon_.waitForType(kPacketTypeAuthenticate));
    // sent() returns a temporary vector, so its last packet is copied before that vector is gone.
    const RecordedPacket packet = sent(kPacketTypeAuthenticate).back();
    const auto& request = packet.as<PacketAuthenticate>();
    EXPECT_EQ(PacketWideTextValue(request.fDomain), L"LAB");
    EXPECT_EQ(PacketWideTextValue(request.fUsername), L"alice");
    EXPECT_EQ(PacketWideTextValue(request.fPassword), L".");  // blank goes as "."
    // Waiting for the close also matters for the next push: with the first panel still visible,
    // panelShown() would succeed before the second push was handled.
    EXPECT_TRUE(panelClosed());

    // Again, with an empty caption: the title stays; Cancel sends nothing.
    pushPassword("", "CORP;LAB;");
    ASSERT_TRUE(panelShown());
    EXPECT_EQ(panel_->titleTextField()->text(), "Held print-out");
    EXPECT_TRUE(panel_->passwordTextField()->text().isEmpty());
    fill("alice", "secret");
    click("cancelButton");
    EXPECT_TRUE(panelClosed());
    EXPECT_TRUE(panel_->passwordTextField()->text().isEmpty());
    // Still the one request from the first log-in; the cancelled prompt added none.
    EXPECT_EQ(sent(kPacketTypeAuthenticate).size(), 1u);
    EXPECT_TRUE(sent(kPacketTypeAuthenticateKerberos).empty());
    EXPECT_EQ(panelsAsked_, 2);
}

TEST_F(AuthenticatePanelTest, KerberosFromTheCacheOrThroughThePanel)
{
    PrivateKdc kdc;
    kdc.useInThisProcess();
    int caches = 0;
    // Each call names a new cache file (cc1, cc2, cc3), so no ticket from an earlier step can
    // satisfy the next silent try.
    const auto freshCache = [&] {
        setenv("KRB5CCNAME", ("FILE:" + folder_ + "/cc" + std::to_string(++caches)).c_str(), 1);
    };
    connect();
    observeLogInPushes();

    // A cached ticket: the service request goes out and no panel appears.
    freshCache();
    // The ticket has to be cached before the push, because the silent try looks for it while the
    // push is handled.
    CacheTicket("alice");
    pushKerberos();
    // The push is handled on the main thread: wait while running its events.
    ASSERT_TRUE(WaitFor([this] { return sent(kPacketTypeAuthenticateKerberos).size() == 1; }));
    {
        const RecordedPacket packet = sent(kPacketTypeAuthenticateKerberos).back();
        const auto& request = packet.as<PacketAuthenticateKerberos>();
        EXPECT_EQ(request.fStatus, 0u);
        EXPECT_TRUE(kdc.checkServiceRequest(request.fAPReq, request.fLength).accepted());
    }
    // Runs events still queued, so a panel asked for late would be counted before the check for
    // zero.
    QCoreApplication::processEvents();
    EXPECT_EQ(panelsAsked_, 0);
    EXPECT_TRUE(Visible<AuthenticatePanelController>().empty());

    // No ticket: the panel asks; a wrong password is refused with an alert and the panel stays.
    freshCache();
    // With an empty cache the silent try returns false, and the same handler goes on to the panel.
    pushKerberos();
    ASSERT_TRUE(panelShown());
    EXPECT_FALSE(panel_->domainPopupButton()->isVisible());
    EXPECT_EQ(panel_->titleTextField()->text(), "Kerberos log-in");
    fill("alice", "wrong");
    Screenshot(panel_, "login-panel-kerberos");
    click("printButton");
    KVQAlert* alert = shownAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Could not authenticate user with kerberos!");
    EXPECT_EQ(alert->informativeText(), "Please verify your username and password.");
    EXPECT_EQ(alert->buttons().size(), 1);
    Screenshot(alert, "login-kerberos-refused");
    EXPECT_TRUE(panel_->isVisible());
    // Still the request from the silent log-in: a wrong password is not reported to the daemon, so
    // the user can try again.
    EXPECT_EQ(sent(kPacketTypeAuthenticateKerberos).size(), 1u);
    QTest::mouseClick(alert->buttons().front(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([] { return Visible<KVQAlert>().empty(); }));

    // The right password: the service request, accepted by the server, and the panel closes.
    fill("alice", PrivateKdc::Password("alice"));
    click("printButton");
    // The silent request plus this one. The assertion keeps back() from reading the older packet
    // below if the log-in sent nothing.
    ASSERT_EQ(sent(kPacketTypeAuthenticateKerberos).size(), 2u);
    {
        const RecordedPacket packet = sent(kPacketTypeAuthenticateKerberos).back();
        const auto& request = packet.as<PacketAuthenticateKerberos>();
        EXPECT_EQ(request.fStatus, 0u);
        EXPECT_GT(request.fLength, 0u);
        EXPECT_TRUE(kdc.checkServiceRequest(request.fAPReq, request.fLength).accepted());
    }
    EXPECT_TRUE(panelClosed());

    // The next prompt starts with an empty password; Cancel says "no data" (status 2).
    freshCache();
    pushKerberos();
    ASSERT_TRUE(panelShown());
    EXPECT_TRUE(panel_->passwordTextField()->text().isEmpty());
    fill("alice", "typed but cancelled");
    // Escape on the panel has to act as Cancel does, and unlike a cancelled password prompt it
    // sends an answer.
    QTest::keyClick(panel_, Qt::Key_Escape);
    ASSERT_EQ(sent(kPacketTypeAuthenticateKerberos).size(), 3u);
    {
        const RecordedPacket packet = sent(kPacketTypeAuthenticateKerberos).back();
        const auto& request = packet.as<PacketAuthenticateKerberos>();
        EXPECT_EQ(request.fStatus, 2u);
        EXPECT_EQ(request.fLength, 0u);
    }
    EXPECT_TRUE(panelClosed());
    EXPECT_TRUE(panel_->passwordTextField()->text().isEmpty());
    EXPECT_TRUE(sent(kPacketTypeAuthenticate).empty());
}

TEST_F(AuthenticatePanelTest, UnreachableKdcSendsTheFailureStatusAndShowsTheAlert)
{
    PrivateKdc kdc;
    kdc.useInThisProcess();
    // Stopped only after this process was set to use it, so Kerberos calls still go to this KDC
    // and get no answer.
    kdc.stop();
    // This cache is named but never filled, so the silent try cannot succeed and the panel has to
    // ask.
    setenv("KRB5CCNAME", ("FILE:" + folder_ + "/cc-unreachable").c_str(), 1);
    connect();
    observeLogInPushes();

    pushKerberos();
    ASSERT_TRUE(panelShown());
    fill("alice", PrivateKdc::Password("alice"));
    click("printButton");
    ASSERT_TRUE(WaitFor([this] { return sent(kPacketTypeAuthenticateKerberos).size() == 1; }));
    {
        const RecordedPacket packet = sent(kPacketTypeAuthenticateKerberos).back();
        const auto& request = packet.as<PacketAuthenticateKerberos>();
        // An unreachable KDC is reported at once with status 4 and no data, whereas the wrong
        // password in the test above sends nothing.
        EXPECT_EQ(request.fStatus, 4u);
        EXPECT_EQ(request.fLength, 0u);
    }
    KVQAlert* alert = shownAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Could not authenticate user with kerberos!");
    Screenshot(alert, "login-kerberos-unreachable");
    // The answer went out: the panel goes once the alert is read, and nothing more is sent.
    QTest::mouseClick(alert->buttons().front(), Qt::LeftButton);
    EXPECT_TRUE(panelClosed());
    EXPECT_EQ(sent(kPacketTypeAuthenticateKerberos).size(), 1u);
}

TEST(AuthenticateViewTest, WhiteRoundedAndLighterTowardsTheTop)
{
    AuthenticateView view;
    // A height of 101 gives rows 0 to 100, so row 50 is the exact middle of the gradient.
    view.resize(200, 101);
    // This format stores colours not multiplied by alpha, so translucent white still reads as 255
    // in each channel.
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, so pixels the view does not paint keep
    // the transparent fill.
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const auto alpha = [&](int x, int y) { return qAlpha(image.pixel(x, y)); };
    // The corners are cut (radius 5), the edges between them are not.
    for (const QPoint corner : {QPoint(0, 0), QPoint(199, 0), QPoint(0, 100), QPoint(199, 100)})
        EXPECT_EQ(alpha(corner.x(), corner.y()), 0) << corner.x() << "," << corner.y();
    EXPECT_GT(alpha(100, 0), 0);
    EXPECT_GT(alpha(0, 50), 0);
    // Alpha 0.97 at the top, 0.87 at the bottom, white throughout.
    EXPECT_NEAR(alpha(100, 1), 0.97 * 255, 3);
    // Halfway between 0.97 and 0.87 is 0.92, about 235 of 255. The tolerance of 3 absorbs rounding
    // and the small step from the outermost rows to rows 1 and 99.
    EXPECT_NEAR(alpha(100, 50), 0.92 * 255, 3);
    EXPECT_NEAR(alpha(100, 99), 0.87 * 255, 3);
    const QColor middle = image.pixelColor(100, 50);
    EXPECT_EQ(middle.red(), 255);
    EXPECT_EQ(middle.green(), 255);
    EXPECT_EQ(middle.blue(), 255);
}

} // namespace
