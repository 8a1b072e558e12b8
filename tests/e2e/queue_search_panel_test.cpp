// The tray panel's queue search and installation from end to end: the panel offscreen in
// this process with the connection manager on the Qt run loop, the real pellorad, the
// test TQP server answering the printer search and the installation conversation, and a
// private cupsd whose backend is the built pelloracbe. One daemon, server and cupsd serve
// every case (they run in one process, in order).
#include "PelloraHelper/App/PanelController.h"
#include "PelloraHelper/App/QtRunLoop.h"
#include "PelloraHelper/Panels/AlertSheet.h"
#include "PelloraHelper/PelloraHelper/PelloraManager.h"
#include "PelloraHelper/Views/ExpandableTableView.h"
#include "PelloraHelper/Views/KVQTwoLineIconCell.h"

#include "Common/Client/NotificationCenter.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/Configuration.h"
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/tqpserver/DriverHandlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;

const std::string kDriver = "9E4CC9A4-443D-11E2-8E0B-000C2958810F";
const std::string kColourQueue = "42D062F7-443E-11E2-8E0B-000C2958810F";
const std::string kRefusedQueue = "0F3E2D1C-5B6A-4789-8C7D-6E5F4A3B2C1D";
const std::string kMarkupQueue = "7C1D5E2A-9B44-4F0E-A3D2-1E5F6A7B8C90";

// Processes Qt events (the manager's run loop among them) until `condition` holds;
// false when it did not within the limit (a hang guard, not a timing claim).
bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// The device URI of a queue of the private cupsd, asked through libcups.
std::string DeviceUri(const std::string& queue)
{
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    const std::string uri = "ipp://localhost/printers/" + queue;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "device-uri");
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    std::string found;
    if (response != nullptr) {
        if (ipp_attribute_t* attribute = ippFindAttribute(response, "device-uri", IPP_TAG_URI))
            found = ippGetString(attribute, 0, nullptr);
        ippDelete(response);
    }
    return found;
}

// Everything the cases share: started once, in this order, and stopped in reverse.
struct Road {
    std::unique_ptr<testsupport::PrivateCupsd> cupsd;
    std::unique_ptr<tqpserver::TestServer> server;
    std::unique_ptr<testsupport::DaemonProcess> daemon;
    QtRunLoop loop;
    NotificationCenter center;
    std::unique_ptr<PelloraManager> manager;
    std::unique_ptr<PanelController> panel;
    tqpserver::InstallScript script;
    std::mutex mutex;
    std::vector<std::string> shown;  // the texts of DisplayPelloraNotification
};

class QueueSearchPanel : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        road_ = new Road;
        testsupport::CupsdOptions options;
        // Mode 0700: CUPS runs the backend as root, as it must to reach the daemon.
        options.extraBackends.push_back({"pelloracbe", PELLORA_BINARY_DIR "/bin/pelloracbe", 0700});
        road_->cupsd = std::make_unique<testsupport::PrivateCupsd>(options);
        // The daemon started later inherits it, and lpadmin with it; so does libcups here.
        road_->cupsd->exportServer();

        PelloraWriteConfiguration("127.0.0.1", 5000, 5001, 8089);
        road_->server = std::make_unique<tqpserver::TestServer>("127.0.0.1", 5000);
        road_->server->setWorkstation("127.0.0.1", 5001);
        road_->server->start();
        road_->server->setAnswer(
            tqpserver::kCmdPrinterSearch,
            tqpserver::SearchAnswer{{tqpserver::QueueResult(kColourQueue, L"Lab Colour", L"Floor 2, room 204"),
                                     tqpserver::QueueResult(kRefusedQueue, L"Lab Retired", L"Basement"),
                                     tqpserver::QueueResult(kMarkupQueue, L"Lab <b>Annex</b> & ]]>", L"<i>Annex</i>")}});
        const std::string ppd = testutil::ReadFile(road_->cupsd->testPpd());
        road_->script.printerName = L"Lab Colour";
        road_->script.model = L"Pellora Test Printer";
        road_->script.driverId = kDriver;
        road_->script.configData.assign(ppd.begin(), ppd.end());
        road_->server->setAnswer(tqpserver::kCmdPrinterInstall, road_->script);

        testsupport::DaemonOptions daemonOptions;
        daemonOptions.arguments = {"7"};
        road_->daemon = std::make_unique<testsupport::DaemonProcess>(daemonOptions);
        ASSERT_TRUE(road_->daemon->waitForSocket());

        road_->center.addObserver(DisplayPelloraNotification, [](const Notification& notification) {
            std::lock_guard lock(road_->mutex);
            road_->shown.push_back(notification.object && notification.object->text() ? *notification.object->text()
                                                                                       : std::string());
        });
        road_->manager = std::make_unique<PelloraManager>(road_->loop, road_->center);
        road_->panel = std::make_unique<PanelController>(nullptr, *road_->manager, road_->center, road_->loop,
                                                         [] { return QRect(600, 0, 24, 24); });
        road_->manager->start();
        ASSERT_TRUE(PumpUntil([] { return road_->manager->isConnectedToServer(); }));
        road_->panel->openPanel();
    }

    static void TearDownTestSuite()
    {
        if (road_ == nullptr)
            return;
        if (road_->panel)
            road_->panel->closePanel();
        road_->panel.reset();
        road_->manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (road_->daemon) {
            EXPECT_TRUE(road_->daemon->stop());
            EXPECT_TRUE(road_->daemon->sanitizerClean());
        }
        delete road_;
        road_ = nullptr;
    }

    void TearDown() override
    {
        if (HasFailure() && road_->daemon)
            std::cerr << "---- pellorad log ----\n" << road_->daemon->log() << "----\n"
                      << "---- cupsd error log ----\n" << road_->cupsd->errorLog() << "----\n";
    }

    static PanelController& panel() { return *road_->panel; }
    static ExpandableTableView& table() { return *panel().printersTableView(); }
    static int rows() { return table().model() ? table().model()->rowCount() : 0; }
    static QModelIndex rowOf(const std::string& id)
    {
        for (int row = 0; row < rows(); ++row) {
            const QModelIndex index = table().model()->index(row, 0);
            if (index.data(KVQTwoLineIconCell::ItemKeyRole).toString().toStdString() == id)
                return index;
        }
        return {};
    }
    static bool spinning(const std::string& id)
    {
        KVQProgressSpinner* spinner = panel().installSpinnerFor(id);
        return spinner != nullptr && spinner->isVisible();
    }
    static std::size_t searches()
    {
        std::size_t n = 0;
        for (const tqpserver::Arrival& arrival : road_->server->arrivals())
            n += arrival.command == tqpserver::kCmdPrinterSearch;
        return n;
    }
    static std::vector<std::string> shown()
    {
        std::lock_guard lock(road_->mutex);
        return road_->shown;
    }
    static bool wasShown(const std::string& text)
    {
        const auto texts = shown();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    // Types `text` into an emptied search field (each key one search) and waits until
    // the table shows the reply of the last one.
    static void search(const QString& text)
    {
        QLineEdit* field = panel().searchField();
        field->clear();
        const std::size_t before = searches();
        QTest::keyClicks(field, text);
        // The server notes a search once it has answered it, so possibly after the panel
        // has the rows.
        ASSERT_TRUE(PumpUntil([&] { return panel().pendingSearches() == 0 && searches() >= before + text.size(); }));
        EXPECT_EQ(searches() - before, static_cast<std::size_t>(text.size()));
        ASSERT_EQ(rows(), 3);
    }

    // Clicks the queue's row and answers "Install printer?" with `code`.
    static void clickAndAnswer(const std::string& id, int code)
    {
        const QModelIndex index = rowOf(id);
        ASSERT_TRUE(index.isValid()) << id;
        QTest::mouseClick(table().viewport(), Qt::LeftButton, {}, table().visualRect(index).center());
        KVQAlert* alert = nullptr;
        ASSERT_TRUE(PumpUntil([&] {
            alert = panel().installAlert();
            return alert != nullptr && alert->isVisible();
        }));
        EXPECT_EQ(alert->text().toStdString(), "Install printer?");
        EXPECT_EQ(alert->informativeText(), index.data(Qt::DisplayRole).toString());
        alert->buttonWithCode(code)->click();
    }

    static Road* road_;
};

Road* QueueSearchPanel::road_ = nullptr;

TEST_F(QueueSearchPanel, TypingFindsTheServersQueues)
{
    search(QStringLiteral("lab"));
    const auto criteria = road_->server->waitFor<tqpserver::SearchArrival>(tqpserver::kCmdPrinterSearch,
                                                                          searches() - 1);
    ASSERT_TRUE(criteria);
    EXPECT_EQ(criteria->criteria.name, L"lab");
    // The daemon hands the server's results over last to first; texts that need
    // escaping arrive as the server sent them.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Lab <b>Annex</b> & ]]>", "<i>Annex</i>"}, {"Lab Retired", "Basement"}, {"Lab Colour", "Floor 2, room 204"}};
    ASSERT_EQ(rows(), 3);
    for (int row = 0; row < 3; ++row) {
        const QModelIndex index = table().model()->index(row, 0);
        EXPECT_EQ(index.data(Qt::DisplayRole).toString().toStdString(), expected[row].first);
        EXPECT_EQ(index.data(KVQTwoLineIconCell::SecondLineRole).toString().toStdString(), expected[row].second);
    }
    EXPECT_FALSE(spinning(kColourQueue));
}

TEST_F(QueueSearchPanel, OkMakesTheQueueInCupsAndTheRowStopsSpinning)
{
    search(QStringLiteral("lab"));
    clickAndAnswer(kColourQueue, 1000);
    // The push that ends the attempt is handled on this thread, so it cannot have come
    // yet: the row is in progress and its spinner runs.
    EXPECT_TRUE(rowOf(kColourQueue).data(KVQTwoLineIconCell::InProgressRole).toBool());
    table().viewport()->repaint();
    EXPECT_TRUE(spinning(kColourQueue));
    EXPECT_FALSE(spinning(kRefusedQueue));
    const auto request = road_->server->waitFor<tqpserver::InstallArrival>(tqpserver::kCmdPrinterInstall);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->queueId, kColourQueue);
    EXPECT_EQ(request->printerName, L"Lab Colour");

    const std::string successful = "Installation of printer Lab_Colour successful";
    ASSERT_TRUE(PumpUntil([&] { return wasShown(successful); })) << testing::PrintToString(shown());
    ASSERT_TRUE(PumpUntil([] { return !spinning(kColourQueue); }));
    EXPECT_EQ(DeviceUri("Lab_Colour"), "pelloracbe://0.0.0.0/0/" + kColourQueue + "/" + kDriver);
}

TEST_F(QueueSearchPanel, AQueueTheServerRefusesEndsWithTheTextForItsStatus)
{
    tqpserver::InstallScript refusal = road_->script;
    refusal.answer = 0;
    road_->server->setAnswer(tqpserver::kCmdPrinterInstall, refusal);
    search(QStringLiteral("lab"));
    const std::size_t before = shown().size();
    clickAndAnswer(kRefusedQueue, 1000);
    ASSERT_TRUE(PumpUntil([&] { return shown().size() > before; }));
    EXPECT_EQ(shown().back(), "Server reported: no such queue exists");
    ASSERT_TRUE(PumpUntil([] { return !spinning(kRefusedQueue); }));
    EXPECT_EQ(DeviceUri("Lab_Retired"), "");
    road_->server->setAnswer(tqpserver::kCmdPrinterInstall, road_->script);
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
