// B10: search as you type.
//   Subject: the tray panel offscreen with the connection manager against the recording
//   fake daemon, which answers every search (request 13) with the same data reply: as
//   many queues as the daemon puts in one reply, in its own form (texts in CDATA). Timed
//   from the moment the reply leaves the fake daemon until the panel has handed it over,
//   filled its table and painted the rows.
//   Reference: the same text parsed with libplist alone into a plain QStandardItemModel
//   shown in a QTableView of the same size, painted the same way.
// Run inside tests/support/sandbox (the daemon's socket path).
#include "bench/Harness.h"

#include "PelloraHelper/App/PanelController.h"
#include "PelloraHelper/App/QtRunLoop.h"
#include "PelloraHelper/PelloraHelper/PelloraManager.h"
#include "PelloraHelper/Views/ExpandableTableView.h"

#include "Common/Client/NotificationCenter.h"
#include "Common/LocalPackets.h"
#include "pellorad/pellorad/ServerFacade/DataReply.h"
#include "pellorad/pellorad/ServerFacade/ServerFacadeDrivers.h"
#include "tests/support/fakedaemon/FakeDaemon.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QPixmap>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>

#include <plist/plist.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace bench;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 101;

// The search reply the daemon sends when the server finds more queues than fit: every
// whole result that fits its capacity, as the daemon writes them.
std::string FullSearchReply(int& queues)
{
    std::string fragments;
    queues = 0;
    for (int i = 0;; ++i) {
        trans::SearchPrinter p;
        const std::wstring n = std::to_wstring(i);
        p.idText = "4" + std::string(7 - std::min<std::size_t>(7, std::to_string(i).size()), '0') +
                   std::to_string(i) + "-443E-11E2-8E0B-000C2958810F";
        p.name = L"Queue " + n;
        p.location = L"Building " + std::to_wstring(i % 7) + L", floor " + std::to_wstring(i % 5);
        p.model = L"Model " + std::to_wstring(i % 13);
        p.comment = L"";
        p.paper = 9;
        p.duplex = static_cast<trans::DuplexType>(2);
        const std::string fragment = SearchResultFragment(p);
        if (fragments.size() + fragment.size() > kSearchCapacity)
            break;
        fragments += fragment;
        ++queues;
    }
    return DataReplyArrayDocument(fragments);
}

bool PumpUntil(const std::function<bool()>& condition)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// The reference: libplist alone, a plain model, a plain table.
class PlainTable {
public:
    explicit PlainTable(QSize viewport)
    {
        view_.setModel(&model_);
        view_.verticalHeader()->hide();
        view_.horizontalHeader()->hide();
        view_.verticalHeader()->setDefaultSectionSize(30);
        view_.resize(viewport);
        view_.show();
    }

    void fill(const std::string& text)
    {
        plist_t root = nullptr;
        plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &root);
        if (root == nullptr || plist_get_node_type(root) != PLIST_ARRAY)
            throw BenchError("the reply is not a property-list array");
        model_.clear();
        model_.setColumnCount(1);
        const uint32_t count = plist_array_get_size(root);
        for (uint32_t i = 0; i < count; ++i) {
            plist_t queue = plist_array_get_item(root, i);
            auto* item = new QStandardItem(stringOf(queue, "name"));
            item->setData(stringOf(queue, "location"), Qt::UserRole + 1);
            item->setData(stringOf(queue, "id"), Qt::UserRole + 3);
            model_.appendRow(item);
        }
        plist_free(root);
        // Rendered into a picture of its own: painted whether or not a screen shows it.
        painted_ = view_.viewport()->grab();
    }

    int rows() const { return model_.rowCount(); }

private:
    static QString stringOf(plist_t dictionary, const char* key)
    {
        plist_t node = plist_dict_get_item(dictionary, key);
        char* value = nullptr;
        if (node != nullptr)
            plist_get_string_val(node, &value);
        QString text = QString::fromUtf8(value != nullptr ? value : "");
        std::free(value);
        return text;
    }

    QStandardItemModel model_;
    QTableView view_;
    QPixmap painted_;
};

void SearchAsYouType()
{
    int queues = 0;
    const std::string reply = FullSearchReply(queues);
    testsupport::FakeDaemon daemon;
    std::atomic<std::int64_t> sentAt {0};
    daemon.answer(kPacketTypeSearch, [&](const testsupport::RecordedPacket& request) {
        testsupport::FakeDaemon::Answer answer;
        answer.packets.push_back(testsupport::FakeDaemon::DataReplyPacket(request.id(), reply));
        sentAt = Clock::now().time_since_epoch().count();
        return answer;
    });

    QtRunLoop loop;
    NotificationCenter center;
    PelloraManager manager(loop, center);
    PanelController panel(nullptr, manager, center, loop, [] { return QRect(600, 0, 24, 24); });
    manager.start();
    if (!PumpUntil([&] { return manager.isConnectedToServer(); }))
        throw BenchError("the manager did not connect to the fake daemon");
    panel.openPanel();
    ExpandableTableView* table = panel.printersTableView();

    // Each edit searches: a key typed, then taken back.
    QLineEdit* field = panel.searchField();
    QTest::keyClick(field, Qt::Key_Q);
    int typed = 0;
    auto subject = [&] {
        if (typed++ % 2 == 0)
            QTest::keyClick(field, Qt::Key_U);
        else
            QTest::keyClick(field, Qt::Key_Backspace);
        if (!PumpUntil([&] { return panel.pendingSearches() == 0 && table->model()->rowCount() == queues; }))
            throw BenchError("the panel did not show the reply");
        const QPixmap painted = table->viewport()->grab();
        const auto end = Clock::now();
        return std::chrono::duration<double>(end - Clock::time_point(Clock::duration(sentAt.load()))).count();
    };

    PlainTable plain(table->viewport()->size());
    auto reference = [&] {
        const auto start = Clock::now();
        plain.fill(reply);
        const double seconds = SecondsSince(start);
        if (plain.rows() != queues)
            throw BenchError("the reference table lacks rows");
        return seconds;
    };

    const Comparison comparison =
        Compare("B10 search as you type (" + std::to_string(queues) + " queues, " + std::to_string(reply.size()) +
                    " characters)",
                Unit::Seconds, kRounds, subject, reference);
    PrintLine(FormatComparison(comparison));
    // Each round's subject and reference run back to back under the same load; the
    // median of their ratios stays put when the machine's load changes during the run.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < comparison.subject.size() && i < comparison.reference.size(); ++i) {
        if (comparison.reference[i] > 0)
            ratios.push_back(comparison.subject[i] / comparison.reference[i]);
    }
    char line[96];
    std::snprintf(line, sizeof line, "    (median of the %zu rounds' own ratios: %.2f)", ratios.size(), Median(ratios));
    PrintLine(line);
    panel.closePanel();
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RunBenchmarks(argc, argv, {{"B10", SearchAsYouType}});
}
