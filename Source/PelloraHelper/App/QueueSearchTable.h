// The search panel's tables: the result rows (a queue's icon, name and location, and its
// install state kept by queue id so it survives new searches) and the sample billing
// table.
#pragma once

#include "PelloraHelper/PelloraHelper/QueueSearchRules.h"

#include <QAbstractTableModel>
#include <QIcon>

#include <map>
#include <string>
#include <vector>

// The install state of one queue as its row shows it. The row's spinner itself belongs
// to the cell (KVQTwoLineIconCell keeps it by queue id).
struct DownloadingItem {
    bool inProgress = false;
};

class QueueSearchTableModel : public QAbstractTableModel {
public:
    explicit QueueSearchTableModel(QObject* parent = nullptr);

    // Replaces the rows (reloads the table).
    void setSearchResult(std::vector<queuesearch::QueueEntry> entries);
    const std::vector<queuesearch::QueueEntry>& searchResult() const { return entries_; }
    // The queue of `row`, or none outside the result.
    const queuesearch::QueueEntry* queueAt(int row) const;

    // The install state of a queue id, made on first use.
    DownloadingItem& downloadingItem(const std::string& queueId) const;
    const std::map<std::string, DownloadingItem>& printerQueuesCurrentlyInstalling() const { return installing_; }
    // Redraws every row (an install state changed).
    void reloadData();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    // Title (Qt::DisplayRole), second line, icon, queue id and install state for the
    // cell; the texts are plain data.
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<queuesearch::QueueEntry> entries_;
    mutable std::map<std::string, DownloadingItem> installing_;
    QIcon icon_;
};

// The three-row sample billing table: columns "code", "name" and "status".
class ClientBillingSampleModel : public QAbstractTableModel {
public:
    explicit ClientBillingSampleModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
};
