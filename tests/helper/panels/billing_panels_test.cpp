// The billing selector and its search popover, offscreen, against the recording fake
// daemon: the daemon's request (push 32) and the billing button, requests 33 and 36,
// the validity slider, and the recently used codes across a restart.
#include "tests/helper/panels/PanelFixture.h"

#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/LocalPackets.h"
#include "Common/PacketText.h"
#include "Common/PlistValue.h"
#include "Common/PreferenceDomain.h"
#include "PelloraHelper/Panels/CBSearchPanelController.h"
#include "PelloraHelper/Panels/CBSelectorPanelController.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QTest>

#include <memory>

using paneltest::PanelFixture;
using paneltest::Screenshot;
using paneltest::WaitFor;
using testsupport::RecordedPacket;

namespace {

// Wraps a body in the plist envelope the replies use. The body goes in as it stands, so callers
// escape it themselves, as "Alpha &amp; Co" is below.
std::string Plist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
}

// Builds the daemon's answer to a billing request. With close 0 the selector stays open and shows
// text; with close 1 it closes and remembers codeText.
std::string SetReply(int close, const std::string& codeText, const std::string& text)
{
    return Plist("<dict><key>close</key><integer>" + std::to_string(close) + "</integer><key>codetext</key><string>" +
                 codeText + "</string><key>text</key><string>" + text + "</string><key>ticket</key><string/></dict>");
}

// Shows selectors for daemon pushes and reads back the requests they send. Widgets are looked up
// by object name, so renaming one in a panel breaks these tests.
class BillingPanelTest : public PanelFixture {
protected:
    // Returns a value, so it cannot use ASSERT; the EXPECT names the missing widget in the failure
    // output.
    template <class T>
    T* child(QWidget* in, const char* name)
    {
        auto* found = in->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString label(QWidget* in, const char* name) { return child<QLabel>(in, name)->text(); }

    // Holds copies of the packet's text fields, so a result stays valid after the recorded packet
    // is gone.
    struct Sent {
        std::string code, ticket, validTime;
        int ok;
    };
    // Needs at least one recorded billing request, since back() on an empty list is undefined.
    // Callers use it right after an action that sends one.
    Sent lastSet()
    {
        const RecordedPacket packet = sent(kPacketTypeSetBillingCode).back();
        EXPECT_EQ(packet.size(), sizeof(PacketSetBillingCode));
        const auto& request = packet.as<PacketSetBillingCode>();
        return {request.fCode, request.fTicketID, request.fValidTime, request.fOK};
    }

    // A selector shown for the daemon's billing push, as the application shows it. The
    // windows belong to the fixture, which deletes them at the end.
    CBSelectorPanelController* showPush(const std::string& ticket, const std::string& codeText)
    {
        // Forgets an earlier selector, so the wait below can only be met by the one this push
        // creates.
        pushed_.clear();
        // Registers the observer once per test. A second registration would open two selectors for
        // each later push.
        if (!observing_) {
            observing_ = true;
            // Runs on the main thread from the event queue, that is, inside the WaitFor below. The
            // request is taken before the window shows, so the labels are filled from the start.
            onMain(DisplayClientBillingNotification, [this](const Notification& note) {
                auto* selector = new CBSelectorPanelController(*manager_);
                selector->takeRequest(*note.userInfo);
                selector->showCancel();
                selector->showWindowAsPanel();
                pushed_ = selector;
            });
        }
        PacketClientBillingDialog dialog {};
        InitPacketHeader(&dialog.fHeader, kPacketTypeClientBillingDialog, sizeof dialog, false);
        CopyPacketText(dialog.fCaption, "Choose a billing code for \"Report.pdf\"");
        CopyPacketText(dialog.fCodeText, codeText);
        CopyPacketText(dialog.fResultText, "Printing to Floor 2 needs a code <b>now</b>");
        CopyPacketText(dialog.fTicketID, ticket);
        // EXPECT is used because this function returns a pointer. After a failure the result may
        // be null, so a caller that relies on it can assert on it.
        EXPECT_TRUE(push(dialog));
        EXPECT_TRUE(WaitFor([&] { return pushed_ && pushed_->isVisible(); }));
        return pushed_.data();
    }

    // Turns null when the fixture deletes the window at the end of the test.
    QPointer<CBSelectorPanelController> pushed_;
    bool observing_ = false;
};

TEST_F(BillingPanelTest, DaemonRequestWithTicketAppliesForThisJobAndRemembersTheCode)
{
    connect();
    CBSelectorPanelController* selector = showPush("T-9", "");
    ASSERT_NE(selector, nullptr);
    // A request with a ticket gives mode 1, where the slider starts at "1 job". Without a ticket
    // the mode is 0 and the scale starts at "0 min".
    EXPECT_EQ(selector->mode(), 1);
    EXPECT_EQ(label(selector, "timeSliderFirstTickLabel"), "1 job");
    EXPECT_EQ(selector->sliderValue(), 0.0);
    EXPECT_EQ(label(selector, "valueField"), "1 job");
    // An empty code text shows as "-" and not active; the cancel test covers the other case, where
    // DEPT-1 shows with YES.
    EXPECT_EQ(label(selector, "codeTextField"), "-");
    EXPECT_EQ(label(selector, "activeTextField"), "NO");
    EXPECT_EQ(label(selector, "text"), "Printing to Floor 2 needs a code <b>now</b>");
    EXPECT_EQ(child<QLabel>(selector, "text")->textFormat(), Qt::PlainText);
    auto* ok = child<QPushButton>(selector, "okButton");
    EXPECT_TRUE(child<QPushButton>(selector, "cancelButton")->isVisible());
    // Nothing is active and nothing typed yet, so there is no code to apply; typing one below
    // enables the button.
    EXPECT_FALSE(ok->isEnabled());
    Screenshot(selector, "billing-selector-daemon-request");

    // A refused code: the reply's text shows, the selector stays.
    daemon_.answerData(kPacketTypeSetBillingCode, SetReply(0, "", "Unknown code ACME"));
    QTest::keyClicks(child<QComboBox>(selector, "comboBoxCell")->lineEdit(), "ACME");
    EXPECT_TRUE(ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);
    // No wait is needed: the click returns after the request has been answered, so the daemon has
    // already recorded it.
    ASSERT_EQ(sent(kPacketTypeSetBillingCode).size(), 1u);
    Sent request = lastSet();
    EXPECT_EQ(request.code, "ACME");
    EXPECT_EQ(request.ticket, "T-9");
    // With the slider at "1 job" the code is tied to the ticket T-9 and the valid time stays
    // empty.
    EXPECT_EQ(request.validTime, "");
    EXPECT_EQ(request.ok, 1);
    EXPECT_TRUE(selector->isVisible());
    EXPECT_EQ(label(selector, "text"), "Unknown code ACME");
    EXPECT_EQ(label(selector, "codeTextField"), "-");
    Screenshot(selector, "billing-selector-refused");

    // Accepted: the code is remembered and the selector closes.
    daemon_.answerData(kPacketTypeSetBillingCode, SetReply(1, "ACME", "ok"));
    // The same code is sent again without retyping, because the refusal left the selector and its
    // input in place. Only the daemon's answer differs.
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_FALSE(selector->isVisible());
    EXPECT_EQ(selector->codesArray(), std::vector<std::string>({"ACME"}));
}

TEST_F(BillingPanelTest, CancelTellsTheDaemonOnlyAboutATicket)
{
    connect();
    CBSelectorPanelController* selector = showPush("T-10", "DEPT-1");
    EXPECT_EQ(label(selector, "codeTextField"), "DEPT-1");
    EXPECT_EQ(label(selector, "activeTextField"), "YES");
    QTest::mouseClick(child<QPushButton>(selector, "cancelButton"), Qt::LeftButton);
    ASSERT_EQ(sent(kPacketTypeSetBillingCode).size(), 1u);
    const Sent request = lastSet();
    // Cancelling sends an empty code and OK 0 even though DEPT-1 is active; the ticket tells the
    // daemon which job is meant.
    EXPECT_EQ(request.code, "");
    EXPECT_EQ(request.ticket, "T-10");
    EXPECT_EQ(request.validTime, "");
    EXPECT_EQ(request.ok, 0);
    EXPECT_FALSE(selector->isVisible());

    // Without a ticket: nothing goes out.
    selector->takeRequest({{"Caption", "Codes"}});
    selector->showCancel();
    selector->showWindowAsPanel();
    // The same selector is reused, so the first tick going back from "1 job" to "0 min" shows that
    // ticket T-10 was not kept from the earlier request.
    EXPECT_EQ(label(selector, "timeSliderFirstTickLabel"), "0 min");
    QTest::mouseClick(child<QPushButton>(selector, "cancelButton"), Qt::LeftButton);
    EXPECT_FALSE(selector->isVisible());
    // A request on the command connection would have been answered before the click returned.
    EXPECT_EQ(sent(kPacketTypeSetBillingCode).size(), 1u);
}

TEST_F(BillingPanelTest, SliderSnapsToNeverAndAppliesAValidTime)
{
    connect();
    // The answer is set before the selector is used, so the later OK click finds it ready.
    daemon_.answerData(kPacketTypeSetBillingCode, SetReply(1, "ACME", ""));
    CBSelectorPanelController* selector = showPush("T-11", "ACME");
    // Positions and what the value field shows, the snap above 5 included.
    const std::pair<double, const char*> positions[] = {
        {0.5, "1 job"}, {1, "15 minutes"}, {2.5, "45 minutes"}, {3, "1 hours"}, {4, "4 hours"}, {5, "1 days"},
        {5.5, "Never"}};
    for (const auto& [position, shown] : positions) {
        // Positions between ticks count too: 2.5 shows 45 minutes, between 15 minutes at 1 and one
        // hour at 3, while 0.5 still means this job only.
        selector->setSliderValue(position);
        EXPECT_EQ(label(selector, "valueField"), shown) << position;
    }
    // The last position set was 5.5, and the slider itself moved to its end at 6, not just the
    // text beside it.
    EXPECT_EQ(selector->sliderValue(), 6.0);
    Screenshot(selector, "billing-selector-never");
    // Nothing was typed: the code sent is ACME, the active one from the push.
    QTest::mouseClick(child<QPushButton>(selector, "okButton"), Qt::LeftButton);
    const Sent request = lastSet();
    EXPECT_EQ(request.code, "ACME");
    // A valid time replaces the tie to the job, so ticket T-11 is left out. "Never" goes to the
    // daemon as "100000 days".
    EXPECT_EQ(request.ticket, "");
    EXPECT_EQ(request.validTime, "100000 days");
}

TEST_F(BillingPanelTest, BillingButtonSearchAndRecentCodesAcrossARestart)
{
    connect();
    daemon_.answerData(kPacketTypeGetActiveClientBilling,
                       Plist("<dict><key>Caption</key><string>Client billing</string><key>CodeText</key><string>"
                             "DEPT-1</string><key>ResultText</key><string>Active until 17:00</string></dict>"));
    daemon_.answerData(kPacketTypeSearchBillingCode,
                       Plist("<array><dict><key>allowed</key><integer>1</integer><key>code</key><string>C1</string>"
                             "<key>name</key><string>Alpha &amp; Co</string></dict><dict><key>allowed</key><integer>0"
                             "</integer><key>code</key><string>C2</string><key>name</key><string>Beta</string>"
                             "</dict></array>"));
    daemon_.answerData(kPacketTypeSetBillingCode, SetReply(1, "Beta (C2)", ""));

    // The panel's billing button: the active code's reply, shown as a popover.
    QWidget statusPanel;
    statusPanel.setGeometry(700, 40, 300, 200);
    // The button belongs to statusPanel, which lives on the stack and is gone before TearDown
    // deletes the remaining top-level windows.
    auto* billingButton = new QPushButton(QStringLiteral("Billing"), &statusPanel);
    billingButton->setGeometry(10, 10, 80, 30);
    statusPanel.show();
    const std::optional<PlistValue> active = manager_->getActiveClientBilling();
    // Checks both that a reply came and that it is a dictionary, since the next steps dereference
    // it.
    ASSERT_TRUE(active && active->dictionary());
    // Owned by the test rather than the fixture, so that it can be destroyed midway to imitate a
    // restart.
    auto selector = std::make_unique<CBSelectorPanelController>(*manager_);
    selector->takeRequest(*active->dictionary());
    selector->hideCancel();
    selector->showWindowAsPopover(billingButton, 0);
    ASSERT_TRUE(WaitFor([&] { return selector->isVisible(); }));
    EXPECT_EQ(selector->mode(), 0);
    EXPECT_TRUE(selector->windowFlags().testFlag(Qt::Popup));
    EXPECT_FALSE(child<QPushButton>(selector.get(), "cancelButton")->isVisible());
    EXPECT_EQ(label(selector.get(), "codeTextField"), "DEPT-1");
    EXPECT_EQ(label(selector.get(), "timeSliderFirstTickLabel"), "0 min");
    EXPECT_EQ(label(selector.get(), "timeSliderCaption"), "Valid for:");
    EXPECT_TRUE(child<QLabel>(selector.get(), "timeSliderCaption")->isVisible());
    // The active code DEPT-1 is already filled in, so OK is available without typing, unlike for a
    // request with no code.
    EXPECT_TRUE(child<QPushButton>(selector.get(), "okButton")->isEnabled());
    // Titled with the magnifying glass, or drawn as one where no font has it.
    auto* searchButton = child<QPushButton>(selector.get(), "addCBCodeButton");
    const QString magnifier = QString::fromUtf8("\xF0\x9F\x94\x8D");
    EXPECT_EQ(searchButton->accessibleName(), magnifier);
    EXPECT_TRUE(searchButton->text() == magnifier || (searchButton->text().isEmpty() && !searchButton->icon().isNull()));
    Screenshot(selector.get(), "billing-selector-popover");

    // The search popover asks at once with the empty search string.
    QTest::mouseClick(child<QPushButton>(selector.get(), "addCBCodeButton"), Qt::LeftButton);
    CBSearchPanelController* search = selector->searchPanelController();
    ASSERT_TRUE(WaitFor([&] { return search->isVisible(); }));
    EXPECT_TRUE(search->windowFlags().testFlag(Qt::Popup));
    // Exactly one search so far, sent by opening the popover and not by any key press.
    ASSERT_EQ(sent(kPacketTypeSearchBillingCode).size(), 1u);
    EXPECT_STREQ(sent(kPacketTypeSearchBillingCode).back().as<PacketSearchBillingCode>().fSearchText, "");
    QTableWidget* table = search->resultsTableView();
    ASSERT_EQ(table->rowCount(), 2);
    // The entity in the reply is decoded by the plist parser, so the table shows a plain
    // ampersand.
    EXPECT_EQ(table->item(0, 0)->text(), "Alpha & Co");
    // The third column turns the reply's allowed value into words: 1 gives YES, 0 gives NO.
    EXPECT_EQ(table->item(0, 2)->text(), "YES");
    EXPECT_EQ(table->item(1, 2)->text(), "NO");
    EXPECT_TRUE(table->selectedItems().isEmpty());
    Screenshot(search, "billing-search-popover");

    // A search that gets no reply keeps the rows.
    daemon_.answerData(kPacketTypeSearchBillingCode, "<bad");
    QTest::keyClicks(search->findChild<QLineEdit*>(QStringLiteral("searchField")), "Be");
    // The reply "<bad" is no plist. Return starts the search: the count of 2 below is the opening
    // search plus this one, so typing "Be" alone sent nothing.
    QTest::keyClick(search->findChild<QLineEdit*>(QStringLiteral("searchField")), Qt::Key_Return);
    ASSERT_EQ(sent(kPacketTypeSearchBillingCode).size(), 2u);
    EXPECT_STREQ(sent(kPacketTypeSearchBillingCode).back().as<PacketSearchBillingCode>().fSearchText, "Be");
    EXPECT_EQ(table->rowCount(), 2);

    // Choosing a row puts "name (code)" into the selector and closes the popover.
    table->selectRow(1);
    EXPECT_FALSE(search->isVisible());
    // Row 1 is the code marked NO, and choosing it still fills the selector; the decision is left
    // to the daemon's answer.
    EXPECT_EQ(child<QComboBox>(selector.get(), "comboBoxCell")->currentText(), "Beta (C2)");
    QTest::mouseClick(child<QPushButton>(selector.get(), "okButton"), Qt::LeftButton);
    const Sent request = lastSet();
    EXPECT_EQ(request.code, "Beta (C2)");
    EXPECT_EQ(request.ticket, "");
    // Without a ticket, slider position 0 is sent as "0 minutes", not as the empty text that the
    // "1 job" position sends.
    EXPECT_EQ(request.validTime, "0 minutes");
    EXPECT_FALSE(selector->isVisible());

    // More codes than the list keeps; then a restart of the panel reads them back.
    for (int i = 0; i < 10; ++i) {
        // Each round changes only the reply. The code remembered is the one the daemon returns, so
        // N0 to N9 enter the list though the selector's input is not touched.
        daemon_.answerData(kPacketTypeSetBillingCode, SetReply(1, "N" + std::to_string(i), ""));
        selector->applyPressed();
    }
    // Newest first, N9 down to N0. "Beta (C2)" was remembered before the loop and is missing here,
    // because ten newer codes pushed it out.
    std::vector<std::string> expected;
    for (int i = 9; i >= 0; --i)
        expected.push_back("N" + std::to_string(i));
    EXPECT_EQ(selector->codesArray(), expected);
    // The old selector has to be gone before the new one is built, so the codes can only come from
    // the stored preferences.
    selector.reset();
    UserPreferenceDomain().Synchronize();
    auto restarted = std::make_unique<CBSelectorPanelController>(*manager_);
    EXPECT_EQ(restarted->codesArray(), expected);
    auto* combo = child<QComboBox>(restarted.get(), "comboBoxCell");
    // Asserted before the first item is read; the drop-down must offer the same ten codes as the
    // array.
    ASSERT_EQ(combo->count(), 10);
    EXPECT_EQ(combo->itemText(0), "N9");

    // Clearing the list empties it for later starts too.
    QTest::mouseClick(child<QPushButton>(restarted.get(), "clearButton"), Qt::LeftButton);
    EXPECT_EQ(combo->count(), 0);
    // The new selector was given no request, so its active code still shows as "-" after clearing.
    EXPECT_EQ(label(restarted.get(), "codeTextField"), "-");
    restarted.reset();
    // A third selector, built only for this check, reads the stored list again and must find it
    // empty.
    EXPECT_TRUE(CBSelectorPanelController(*manager_).codesArray().empty());
}

} // namespace
