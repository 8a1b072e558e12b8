// The small window listing the queues being installed, one spinning row each; it shows
// while at least one installation runs.
#pragma once

#include <QWidget>

#include <map>
#include <string>

class QTableWidget;

class ProgressWindowController : public QWidget {
public:
    explicit ProgressWindowController(QWidget* parent = nullptr);

    // Adds (or renames) the row of `queueId` and brings the window forward.
    void addProgressItem(const std::string& queueId, const std::string& printerName);
    // Removes the row of `queueId` (none: only the check); closes the window when no
    // row is left.
    void removeProgressItem(const std::string* queueId);
    void removeProgressItem(const std::string& queueId) { removeProgressItem(&queueId); }

    const std::map<std::string, std::string>& progressItemTable() const { return progressItemTable_; }
    QTableWidget* tableView() const { return tableView_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void reloadData();
    void center();

    std::map<std::string, std::string> progressItemTable_;  // queue id -> row text
    QTableWidget* tableView_ = nullptr;
};
