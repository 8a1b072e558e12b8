// The panel's queue search against the recording fake daemon, offscreen: typing sends
// one search per edit, the rows and the height rule, the hover details, the install
// confirmation, the progress of one and of two installs, their failures, and the loss
// of the network. Each state is saved as a screenshot.
#include "tests/helper/app/AppFixture.h"

#include "PelloraHelper/App/PanelController.h"
#include "PelloraHelper/App/PrinterDetailsPopover.h"
#include "PelloraHelper/App/QueueSearchTable.h"
#include "PelloraHelper/Views/ExpandableTableView.h"
#include "PelloraHelper/Views/KVQTwoLineIconCell.h"
#include "PelloraHelper/Panels/AlertSheet.h"
#include "PelloraHelper/Panels/ProgressWindowController.h"

#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/PacketText.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QTableWidget>
#include <QTest>

namespace {

using apptest::AppFixture;
using helpertest::PumpReady;
using helpertest::PumpUntil;
using helpertest::SaveScreenshot;

// One row of a search reply. Id, name and location come first so that a braced list of three
// strings fills them; the remaining members have defaults, and a test changes only those it looks
// at.
struct Queue {
    std::string id;
    std::string name;
    std::string location;
    std::string model = "LaserWriter 9000";
    // In the details 9 is shown as A4, duplex 2 as YES and status 0 as Status OK. The hover test
    // uses 7, 1 and 3 to get Unknown, NO and Status Non-Zero.
    int paper = 9;
    int duplex = 2;
    std::string comment = "Second floor, by the lifts";
    int status = 0;
};

// The search reply as the daemon writes it: texts in CDATA.
std::string SearchReply(const std::vector<Queue>& queues)
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<array>\n";
    // CDATA carries names such as "<b>Lab</b> & %@ colour" unescaped, which the tests of plain
    // text rely on. A value must not contain the sequence that closes CDATA.
    const auto text = [&xml](const char* key, const std::string& value) {
        xml += "<key>" + std::string(key) + "</key><string><![CDATA[" + value + "]]></string>";
    };
    const auto number = [&xml](const char* key, int value) {
        xml += "<key>" + std::string(key) + "</key><integer>" + std::to_string(value) + "</integer>";
    };
    // No quota key is written, and the hover test depends on that when it expects ANY. An empty
    // list skips the loop and gives a valid reply with an empty array, which empties the table.
    for (const Queue& queue : queues) {
        xml += "<dict>";
        text("id", queue.id);
        text("name", queue.name);
        text("location", queue.location);
        text("model", queue.model);
        number("paper", queue.paper);
        number("duplex", queue.duplex);
        number("color", 1);
        text("comment", queue.comment);
        number("status", queue.status);
        xml += "</dict>\n";
    }
    return xml + "</array>\n</plist>\n";
}

// The ids, names and rooms all differ, so a mixed-up row shows. The third entry, for instance, is
// Q-102, "Lab printer 3" in "Building A, room 202". A count of 0 gives an empty list.
std::vector<Queue> Queues(int count)
{
    std::vector<Queue> queues;
    for (int i = 0; i < count; ++i) {
        queues.push_back({"Q-" + std::to_string(100 + i), "Lab printer " + std::to_string(i + 1),
                          "Building A, room " + std::to_string(200 + i)});
    }
    return queues;
}

std::string QueryOf(const testsupport::RecordedPacket& packet)
{
    const std::wstring wide = PacketWideTextValue(packet.as<PacketSearch>().fSearchText, 128);
    // Narrows character by character, which holds for the ASCII texts the tests type.
    return std::string(wide.begin(), wide.end());
}

class QueueSearchTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        // The observers are in place before any test launches the application, so no early notice
        // is missed. Both lists are written under the fixture's mutex.
        center_.addObserver(DisplayPelloraNotification, [this](const Notification& note) {
            std::lock_guard lock(mutex_);
            // A notice without a text object is kept as an empty string, so the list's size still
            // counts every notice.
            shown_.push_back(note.object && note.object->text() ? *note.object->text() : std::string());
        });
        center_.addObserver(PelloraNotificationDidFinishInstallPrinterQueueAttempt, [this](const Notification& note) {
            std::lock_guard lock(mutex_);
            finished_.push_back(note.object && note.object->text() ? *note.object->text() : std::string());
        });
    }
    // Launched, connected, the panel open.
    PanelController* openPanel()
    {
        launchConnected();
        PanelController* panel = delegate_->panelController();
        panel->openPanel();
        PumpReady();
        return panel;
    }
    // Types `text` and waits until every search it queued has come back.
    void type(PanelController* panel, const QString& text)
    {
        // keyClicks sends one key at a time, so "lab" makes three edits and three searches. The
        // reply must be set with answerSearch beforehand, and it serves all of them.
        QTest::keyClicks(panel->searchField(), text);
        ASSERT_TRUE(PumpUntil([&] { return panel->pendingSearches() == 0; }));
        PumpReady();
    }
    void answerSearch(const std::vector<Queue>& queues) { daemon_.answerData(kPacketTypeSearch, SearchReply(queues)); }
    // The rectangle is in viewport coordinates, which is why mouse events go to the viewport and
    // not to the table. It is worked out on each call, as rows move with a new reply or a resize.
    QRect rowRect(PanelController* panel, int row) const
    {
        return panel->printersTableView()->visualRect(panel->searchTableModel()->index(row, 0));
    }
    // A dx other than 0 moves the pointer sideways from the row's centre while staying in the row,
    // for a second move over the same row.
    void moveOver(PanelController* panel, int row, int dx = 0)
    {
        QTest::mouseMove(panel->printersTableView()->viewport(), rowRect(panel, row).center() + QPoint(dx, 0));
        PumpReady();
    }
    // Clicks `row` and answers the confirmation with `code`.
    void install(PanelController* panel, int row, int code)
    {
        if (!panel->hasActivePanel()) {
            panel->openPanel();  // closed when the last confirmation took the focus
        }
        // The click only starts the confirmation, which appears later, so the next line waits
        // until it both exists and is visible.
        QTest::mouseClick(panel->printersTableView()->viewport(), Qt::LeftButton, {}, rowRect(panel, row).center());
        ASSERT_TRUE(PumpUntil([&] { return panel->installAlert() != nullptr && panel->installAlert()->isVisible(); }));
        KVQAlert* alert = panel->installAlert();
        EXPECT_EQ(alert->text(), "Install printer?");
        EXPECT_EQ(alert->buttonWithCode(1000)->text(), "OK");
        EXPECT_EQ(alert->buttonWithCode(1001)->text(), "Cancel");
        EXPECT_TRUE(panel->printersTableView()->selectionModel()->selectedRows().isEmpty()) << "deselected";
        // Saved only when the confirmation is declined, so the installs that follow do not write
        // the same picture again.
        if (code != PanelController::kInstallConfirmed) {
            SaveScreenshot(alert, "search-install-confirmation");
        }
        // The click ends the confirmation and the panel then lets go of it, so the alert pointer
        // is not used past this line.
        alert->buttonWithCode(code)->click();
        ASSERT_TRUE(PumpUntil([&] { return panel->installAlert() == nullptr; }));
        PumpReady();
    }
    // Plays the daemon's report that an install has ended. Status 0 leads to the success text, 5
    // to a text about a missing queue and 7 to no text at all.
    void pushInstalled(const std::string& id, const std::string& name, int status)
    {
        PacketShoutDidInstallPrinterDriver push {};
        InitPacketHeader(&push.fHeader, kPacketTypeShoutDidInstallPrinterDriver, sizeof push, false);
        CopyPacketText(push.fQueueID, id);
        CopyPacketText(push.fPrinterName, name);
        push.fStatus = status;
        ASSERT_EQ(daemon_.push(push), 1);
    }
    // Returns a copy made under the lock, so a test can compare it while further notices arrive.
    std::vector<std::string> shown() const
    {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::vector<std::string> finished() const
    {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    // The spinner of a queue is shown inside its row. The confirmation and the progress
    // window take the focus, which closes the panel as it would on the desktop: it is
    // opened again to look at the rows.
    void expectSpinnerInRow(PanelController* panel, const std::string& id, int row)
    {
        const bool shown = PumpUntil([&] {
            if (!panel->hasActivePanel()) {
                panel->openPanel();
            }
            // Looked up in each round, since there may be no spinner yet and a new search may have
            // moved it. A null one simply makes the wait go on.
            const KVQProgressSpinner* spinner = panel->installSpinnerFor(id);
            return spinner != nullptr && spinner->isVisible() && rowRect(panel, row).contains(spinner->geometry());
        });
        ASSERT_TRUE(shown) << id << " in row " << row;
        // A row's rectangle may lie partly outside the visible part of the table, so being inside
        // the row does not yet prove that the spinner can be seen.
        EXPECT_TRUE(panel->printersTableView()->viewport()->rect().contains(panel->installSpinnerFor(id)->geometry()))
            << id << ": shown whole";
    }
    std::vector<std::string> progressRows(PanelController* panel) const
    {
        std::vector<std::string> rows;
        QTableWidget* table = panel->progressWindowController()->tableView();
        for (int row = 0; row < table->rowCount(); ++row) {
            // Column 1 holds the text of a progress row, and the rows are returned in table order,
            // so tests can compare the order of installs as well.
            rows.push_back(table->item(row, 1)->text().toStdString());
        }
        return rows;
    }
    // The panel with the details beside it, as the screen shows them.
    void saveWithDetails(PanelController* panel, const std::string& name)
    {
        QWidget* window = panel->window();
        QWidget* details = panel->printerDetailsPopover();
        // Both rectangles are in screen coordinates, and subtracting the corner of their union
        // turns them into canvas positions. If the panel were at (100, 50) and the details at
        // (420, 80), the details would be painted at (320, 30).
        const QRect both = window->geometry().united(details->geometry());
        QPixmap canvas(both.size());
        canvas.fill(QColor(0x9a, 0xa5, 0xb1));
        {
            // The inner block ends the painter before the canvas is handed to the label, as a
            // pixmap should not be used elsewhere while it is being painted on.
            QPainter painter(&canvas);
            painter.drawPixmap(window->pos() - both.topLeft(), window->grab());
            painter.drawPixmap(details->pos() - both.topLeft(), details->grab());
        }
        // SaveScreenshot takes a widget, so the finished canvas is shown through a label of the
        // same size.
        QLabel shot;
        shot.setPixmap(canvas);
        shot.resize(canvas.size());
        SaveScreenshot(&shot, name);
    }

    std::vector<std::string> shown_;
    std::vector<std::string> finished_;
};

TEST_F(QueueSearchTest, TypingSearchesEachEditAndShowsTheLastReplysRowsAtTheRuleHeight)
{
    PanelController* panel = openPanel();
    // The first number is the table's height, the second the window's. They differ by 69 in every
    // case of this test: the part of the window outside the table.
    EXPECT_EQ(panel->panelHeights(), (queuesearch::PanelHeights {142, 211}));
    EXPECT_EQ(panel->tableAreaHeight(), 142);
    EXPECT_EQ(panel->window()->height(), 211);
    // Kept from before the first resize, to show later that the panel grows and shrinks at its
    // lower edge only.
    const int top = panel->window()->y();

    std::vector<Queue> queues = Queues(3);
    queues[1].name = "<b>Lab</b> & %@ colour";  // plain text, never markup or a format
    answerSearch(queues);
    type(panel, "lab");
    const auto searches = daemon_.packetsOfType(kPacketTypeSearch);
    ASSERT_EQ(searches.size(), 3u);
    EXPECT_EQ(QueryOf(searches[0]), "l");
    EXPECT_EQ(QueryOf(searches[1]), "la");
    EXPECT_EQ(QueryOf(searches[2]), "lab");

    QueueSearchTableModel* model = panel->searchTableModel();
    ASSERT_EQ(model->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        const QModelIndex index = model->index(row, 0);
        EXPECT_EQ(index.data(Qt::DisplayRole).toString().toStdString(), queues[row].name);
        EXPECT_EQ(index.data(KVQTwoLineIconCell::SecondLineRole).toString().toStdString(), queues[row].location);
        const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
        ASSERT_FALSE(icon.isNull());
        // value(0) gives an invalid size when the icon offers none, so a missing size fails the
        // comparison instead of reading past the list.
        EXPECT_EQ(icon.availableSizes().value(0), QSize(30, 30));
        EXPECT_EQ(panel->printersTableView()->rowHeight(row), 30);
    }
    EXPECT_EQ(panel->panelHeights(), (queuesearch::PanelHeights {142, 211})) << "3 rows fit the smallest table";
    SaveScreenshot(panel->window(), "search-typed-lab");

    // The sample billing table beside it.
    const QAbstractItemModel* billing = panel->clientBillingTableView()->model();
    ASSERT_EQ(billing->rowCount(), 3);
    ASSERT_EQ(billing->columnCount(), 3);
    EXPECT_EQ(billing->index(2, 0).data().toString(), "097-25-77");
    EXPECT_EQ(billing->index(1, 2).data().toString(), "Valid");
    EXPECT_EQ(billing->headerData(1, Qt::Horizontal).toString(), "name");

    // The tallest case depends on the screen running the test, so it is computed. With 800 usable
    // points it asks for 27 rows and expects a table of 700 and a window of 769.
    const double usable = QGuiApplication::primaryScreen()->availableGeometry().height();
    const struct {
        int rows;
        queuesearch::PanelHeights heights;
    } cases[] = {
        {10, {320.5, 389.5}},
        {static_cast<int>(usable / 32) + 2, {usable - 100, usable - 31}},  // taller than the screen
        {0, {142, 211}},
    };
    // The cases run from larger to largest to none, so the panel has to grow, stop at the screen's
    // limit and shrink back. The typed letter does not matter, as the fake daemon gives the same
    // reply to any text.
    for (const auto& c : cases) {
        answerSearch(Queues(c.rows));
        type(panel, "x");
        ASSERT_EQ(model->rowCount(), c.rows);
        EXPECT_EQ(panel->panelHeights(), c.heights) << c.rows;
        // The rule may give half points while widgets have whole ones, so heights are rounded up:
        // ten rows give 320.5, so the table is 321 high and the window 321 + 69 = 390.
        EXPECT_EQ(panel->tableAreaHeight(), static_cast<int>(std::ceil(c.heights.table))) << c.rows;
        EXPECT_EQ(panel->window()->height(), static_cast<int>(std::ceil(c.heights.table)) + 69) << c.rows;
        EXPECT_EQ(panel->window()->y(), top) << "the top edge stays";
        EXPECT_EQ(panel->window()->width(), PanelController::kPanelWidth);
        if (c.rows == 10) {
            SaveScreenshot(panel->window(), "search-ten-rows");
        }
    }
}

TEST_F(QueueSearchTest, HoverShowsTheRowsDetailsBesideItOnceAndLeavingClosesThem)
{
    PanelController* panel = openPanel();
    std::vector<Queue> queues = Queues(4);
    // Row 2 differs from the defaults in each value checked below except the model, so details
    // left over from row 0 would be noticed.
    queues[2].paper = 7;
    queues[2].duplex = 1;
    queues[2].status = 3;
    queues[2].comment = "<i>%@</i>";
    answerSearch(queues);
    type(panel, "lab");
    PrinterDetailsPopover* details = panel->printerDetailsPopover();
    EXPECT_FALSE(details->isVisible());

    const struct {
        int row;
        const char* paper;
        const char* duplex;
        const char* status;
    } cases[] = {{0, "A4", "YES", "Status OK"}, {2, "Unknown", "NO", "Status Non-Zero"}};
    for (const auto& c : cases) {
        moveOver(panel, c.row);
        ASSERT_TRUE(details->isVisible()) << c.row;
        EXPECT_EQ(panel->printersTableView()->mouseOverRow(), c.row);
        EXPECT_EQ(details->modelTextField()->text(), "LaserWriter 9000");
        EXPECT_EQ(details->paperSizeTextField()->text(), c.paper);
        EXPECT_EQ(details->duplexTextField()->text(), c.duplex);
        EXPECT_EQ(details->quotaTextField()->text(), "ANY") << "the reply has no quota";
        EXPECT_EQ(details->commentTextField()->text().toStdString(), queues[c.row].comment);
        // With plain text the comment "<i>%@</i>" of row 2 is shown letter for letter; rich text
        // would swallow the tags.
        EXPECT_EQ(details->commentTextField()->textFormat(), Qt::PlainText);
        EXPECT_EQ(details->statusTextField()->text(), c.status);
        // Beside the row: its left edge on the row's right edge (or its right edge on the
        // row's left when the screen ends), the row's middle within its height.
        const QRect row = rowRect(panel, c.row);
        // The popover is a window of its own and its geometry is in screen coordinates, so the row
        // has to be mapped there before the two are compared.
        const QRect rowOnScreen(panel->printersTableView()->viewport()->mapToGlobal(row.topLeft()), row.size());
        const QRect box = details->geometry();
        // QRect::right is the last column inside the rectangle, left + width - 1. A row from 100
        // with width 300 ends at 399, so a box touching it starts at 400.
        EXPECT_TRUE(box.left() == rowOnScreen.right() + 1 || box.right() == rowOnScreen.left() - 1) << c.row;
        EXPECT_LE(box.top(), rowOnScreen.center().y());
        EXPECT_GE(box.bottom(), rowOnScreen.center().y());
        EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(box));
        saveWithDetails(panel, "search-details-row-" + std::to_string(c.row));
    }

    // Moving within the row does not fill the details again.
    details->paperSizeTextField()->setText("unchanged");
    // The pointer is still on row 2 after the loop. The overwritten label serves as a marker:
    // filling the details again would bring back "Unknown".
    moveOver(panel, 2, 20);
    EXPECT_EQ(details->paperSizeTextField()->text(), "unchanged");
    // Entering another row does fill them: row 1 has the default paper, so the marker gives way to
    // A4.
    moveOver(panel, 1);
    EXPECT_EQ(details->paperSizeTextField()->text(), "A4");

    // No real pointer leaves the table offscreen, so the event is sent by hand. sendEvent delivers
    // it at once and does not take ownership, so it can live on the stack and no pumping is
    // needed.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(panel->printersTableView()->viewport(), &leave);
    EXPECT_FALSE(details->isVisible());
    EXPECT_EQ(panel->printersTableView()->mouseOverRow(), -1);
}

TEST_F(QueueSearchTest, CancelSendsNothingAndOkInstallsWithSpinnerAndProgressUntilThePush)
{
    PanelController* panel = openPanel();
    std::vector<Queue> queues = Queues(3);
    queues[0].name = "Lab <b>%@</b>";
    answerSearch(queues);
    type(panel, "lab");

    // The declined attempt comes first, while no install is running, so a request, spinner or
    // progress row could only come from it.
    install(panel, 0, 1001);
    EXPECT_EQ(sent(kPacketTypeDownloadDriver), 0u);
    EXPECT_FALSE(panel->searchTableModel()->index(0, 0).data(KVQTwoLineIconCell::InProgressRole).toBool());
    EXPECT_EQ(panel->installSpinnerFor(queues[0].id), nullptr);
    EXPECT_FALSE(panel->progressWindowController()->isVisible());

    // Two installs side by side.
    install(panel, 0, 1000);
    install(panel, 2, 1000);
    // Both requests must have reached the daemon before they are read by index below.
    ASSERT_TRUE(waitSent(kPacketTypeDownloadDriver, 2));
    const auto requests = daemon_.packetsOfType(kPacketTypeDownloadDriver);
    for (std::size_t i = 0; i < 2; ++i) {
        // Requests are expected in click order: the first is for row 0, the second for row 2. Row
        // 1 is never installed and stays the control without a spinner.
        const Queue& queue = queues[i == 0 ? 0 : 2];
        const auto& request = requests[i].as<PacketDownloadDriver>();
        EXPECT_EQ(PacketTextValue(request.fQueueID), queue.id);
        EXPECT_EQ(PacketTextValue(request.fPrinterName), queue.name);
        EXPECT_EQ(PacketTextValue(request.fModel), queue.model);
        EXPECT_EQ(PacketTextValue(request.fDriverID), "") << "the daemon fills it";
    }
    expectSpinnerInRow(panel, queues[0].id, 0);
    expectSpinnerInRow(panel, queues[2].id, 2);
    EXPECT_EQ(panel->installSpinnerFor(queues[1].id), nullptr);
    EXPECT_TRUE(panel->progressWindowController()->isVisible());
    // The name with its tags and "%@" has to come through unchanged in the progress text too.
    EXPECT_EQ(progressRows(panel),
              (std::vector<std::string> {"Installing Lab <b>%@</b>", "Installing " + queues[2].name}));
    SaveScreenshot(panel->window(), "search-two-installs");
    SaveScreenshot(panel->progressWindowController(), "search-two-installs-progress");

    // The spinner survives a new search that lists the queue again.
    answerSearch({queues[2], queues[0]});
    // The new reply lists the two queues in reverse order, so the spinners must swap rows: they
    // follow the queue's id, not the row where the install began.
    type(panel, "a");
    expectSpinnerInRow(panel, queues[0].id, 1);
    expectSpinnerInRow(panel, queues[2].id, 0);

    pushInstalled(queues[0].id, queues[0].name, 0);
    // The spinner's removal is the sign that the push has been handled; the notice and the
    // progress rows are read only after it.
    ASSERT_TRUE(PumpUntil([&] { return panel->installSpinnerFor(queues[0].id) == nullptr; }));
    EXPECT_EQ(shown(), (std::vector<std::string> {"Installation of printer Lab <b>%@</b> successful"}));
    // A finished install takes away its own progress row only, and the window stays until the last
    // row has gone.
    EXPECT_EQ(progressRows(panel), (std::vector<std::string> {"Installing " + queues[2].name}));
    EXPECT_TRUE(panel->progressWindowController()->isVisible()) << "one install still runs";
    expectSpinnerInRow(panel, queues[2].id, 0);

    pushInstalled(queues[2].id, queues[2].name, 0);
    ASSERT_TRUE(PumpUntil([&] { return panel->installSpinnerFor(queues[2].id) == nullptr; }));
    EXPECT_TRUE(progressRows(panel).empty());
    EXPECT_FALSE(panel->progressWindowController()->isVisible());
    // Row 0 is now queues[2], the install that ended last, because of the reversed reply.
    EXPECT_FALSE(panel->searchTableModel()->index(0, 0).data(KVQTwoLineIconCell::InProgressRole).toBool());
    SaveScreenshot(panel->window(), "search-installs-ended");
}

TEST_F(QueueSearchTest, FailedAttemptsEndWithTheirTextsOrNone)
{
    PanelController* panel = openPanel();
    const std::vector<Queue> queues = Queues(3);
    answerSearch(queues);
    type(panel, "lab");

    // A null text means that no notice at all may be shown for that status, not an empty one.
    const struct {
        int row;
        int status;
        const char* text;
    } pushes[] = {{0, 5, "Server reported: no such queue exists"}, {1, 7, nullptr}};
    // The number of notices expected so far: 1 after the first push and still 1 after the second,
    // so an unwanted notice for status 7 breaks the count.
    std::size_t texts = 0;
    for (const auto& c : pushes) {
        const Queue& queue = queues[c.row];
        install(panel, c.row, 1000);
        expectSpinnerInRow(panel, queue.id, c.row);
        pushInstalled(queue.id, queue.name, c.status);
        ASSERT_TRUE(PumpUntil([&] { return panel->installSpinnerFor(queue.id) == nullptr; })) << c.status;
        EXPECT_FALSE(panel->progressWindowController()->isVisible()) << c.status;
        if (c.text != nullptr) {
            ++texts;
        }
        // Checked as an assertion so that the last element is read below only when the list has
        // one.
        ASSERT_EQ(shown().size(), texts) << c.status;
        if (c.text != nullptr) {
            EXPECT_EQ(shown().back(), c.text);
        }
    }

    // With the daemon gone the request fails at once.
    fakeDaemon_.reset();
    // Taken just before the attempt, so that only the notice of this install counts and not those
    // of the two earlier ones.
    const std::size_t before = finished().size();
    install(panel, 2, 1000);
    ASSERT_TRUE(PumpUntil([&] { return finished().size() == before + 1; }));
    EXPECT_EQ(finished().back(), "Installation of printer " + queues[2].name +
                                     " unsuccessful, failed to download driver");
    // The notice can come before the progress window closes, so its closing is waited for
    // separately.
    ASSERT_TRUE(PumpUntil([&] { return !panel->progressWindowController()->isVisible(); }));
    EXPECT_EQ(panel->installSpinnerFor(queues[2].id), nullptr);
    EXPECT_FALSE(panel->searchTableModel()->index(2, 0).data(KVQTwoLineIconCell::InProgressRole).toBool());
}

TEST_F(QueueSearchTest, NetworkLossClearsTheSearchAndASearchWithoutReplyKeepsTheRows)
{
    PanelController* panel = openPanel();
    answerSearch(Queues(10));
    type(panel, "lab");
    ASSERT_EQ(panel->searchTableModel()->rowCount(), 10);

    // No reply: the rows stay and the manager connects again.
    const std::size_t connects = sent(kPacketTypeConnect);
    // This takes the place of the reply with ten rows: an empty answer, after which the connection
    // is closed.
    daemon_.answer(kPacketTypeSearch, [](const testsupport::RecordedPacket&) {
        return testsupport::FakeDaemon::Answer {{}, true};
    });
    // type returns only when no search is pending, so a search that gets no reply must also be
    // counted as finished.
    type(panel, "s");
    EXPECT_EQ(panel->searchTableModel()->rowCount(), 10);
    // 389.5 is the window height for ten rows, so the panel has not shrunk either.
    EXPECT_EQ(panel->panelHeights().window, 389.5);
    ASSERT_TRUE(waitSent(kPacketTypeConnect, connects + 1));

    center_.post(PelloraNotificationDidDiconnectFromNetwork);
    // Clearing the rows may take further turns of the loop after the notice is posted, so it is
    // waited for; the field and the heights are read after that.
    ASSERT_TRUE(PumpUntil([&] { return panel->searchTableModel()->rowCount() == 0; }));
    EXPECT_TRUE(panel->searchField()->text().isEmpty());
    EXPECT_EQ(panel->panelHeights(), (queuesearch::PanelHeights {142, 211}));
    EXPECT_EQ(panel->window()->height(), 211);
    const std::size_t searches = sent(kPacketTypeSearch);
    PumpReady();
    EXPECT_EQ(sent(kPacketTypeSearch), searches) << "emptying the field searches nothing";
    SaveScreenshot(panel->window(), "search-network-lost");
}

} // namespace
