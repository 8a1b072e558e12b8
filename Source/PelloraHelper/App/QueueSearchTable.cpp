/*
 * Supplies two flat tables: the queues found by a search, one column drawn by a two-line cell, and
 * a sample of billing codes. The queue model holds the rows of the latest search and, separately
 * by queue id, the state of installations. Callers change that state through a reference and then
 * ask for a reload, which makes the view read the rows again.
 */
#include "PelloraHelper/App/QueueSearchTable.h"

#include "PelloraHelper/App/StatusbarImages.h"
#include "PelloraHelper/Views/KVQTwoLineIconCell.h"
#include "PelloraHelper/Panels/PanelWidgets.h"

#include <QPixmap>

#include <array>

namespace {

// The position is the column number, and the same word serves as header and as key for the value:
// column 1 is "name" in both.
constexpr std::array<const char*, 3> kBillingColumns {"code", "name", "status"};

} // namespace

QueueSearchTableModel::QueueSearchTableModel(QObject* parent) : QAbstractTableModel(parent)
{
    // Scaled to 30 x 30 whatever its proportions.
    icon_ = QIcon(BundleImage(QStringLiteral("DefaultPrinterIcon"))
                      .pixmap(QSize(60, 60))
                      .scaled(30, 30, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

// Pointers obtained from queueAt() are invalid after this. The installation states stay, so a
// queue still being installed shows its progress again when a later search finds it.
void QueueSearchTableModel::setSearchResult(std::vector<queuesearch::QueueEntry> entries)
{
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
}

// Gives null outside the rows, including the -1 of an invalid index, and data() relies on that.
// The pointer is good only until the next search result.
const queuesearch::QueueEntry* QueueSearchTableModel::queueAt(int row) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= entries_.size())
        return nullptr;
    return &entries_[static_cast<std::size_t>(row)];
}

// An unknown id gets a fresh entry, so the reference can always be used; merely drawing a row
// creates one as well.
DownloadingItem& QueueSearchTableModel::downloadingItem(const std::string& queueId) const
{
    return installing_[queueId];
}

void QueueSearchTableModel::reloadData()
{
    // Without rows the last index would be row -1, which is no valid range to announce.
    if (!entries_.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, 0));
}

int QueueSearchTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent means the view asks for children of a cell, and a table has none.
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

int QueueSearchTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 1;
}

QVariant QueueSearchTableModel::data(const QModelIndex& index, int role) const
{
    const queuesearch::QueueEntry* queue = queueAt(index.row());
    if (queue == nullptr || index.column() != 0)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return ToQString(queue->name);
    case KVQTwoLineIconCell::SecondLineRole:
        return ToQString(queue->location);
    case Qt::DecorationRole:
        return icon_;
    case KVQTwoLineIconCell::ItemKeyRole:
        return ToQString(queue->id);
    case KVQTwoLineIconCell::InProgressRole:
        return downloadingItem(queue->id).inProgress;
    default:
        return {};
    }
}

Qt::ItemFlags QueueSearchTableModel::flags(const QModelIndex& index) const
{
    // Rows must be selectable because choosing one is what starts an installation.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

ClientBillingSampleModel::ClientBillingSampleModel(QObject* parent) : QAbstractTableModel(parent) {}

int ClientBillingSampleModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : queuesearch::kSampleBillingRows;
}

int ClientBillingSampleModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(kBillingColumns.size());
}

QVariant ClientBillingSampleModel::data(const QModelIndex& index, int role) const
{
    // The column is checked here because it indexes the array of keys; the row is passed on as it
    // is.
    if (role != Qt::DisplayRole || !index.isValid() || index.column() >= columnCount())
        return {};
    return ToQString(queuesearch::SampleBillingValue(kBillingColumns[static_cast<std::size_t>(index.column())],
                                               index.row()));
}

QVariant ClientBillingSampleModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= columnCount())
        return {};
    return QString::fromLatin1(kBillingColumns[static_cast<std::size_t>(section)]);
}
