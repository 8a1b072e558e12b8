// The billing-code search popover: a search field, the server's matching codes (request
// 36) in a table, and a chosen row handed to the selector as "name (code)".
#pragma once

#include "PelloraHelper/PelloraHelper/BillingRules.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class PelloraManager;
class QLineEdit;
class QTableWidget;

class CBSearchPanelController : public QWidget {
public:
    // `chosen` gets the text of a chosen row (the selector puts it into its combo box).
    CBSearchPanelController(PelloraManager& manager, std::function<void(const std::string&)> chosen,
                            QWidget* parent = nullptr);

    // Shows the popover next to `anchor`, above it when there is room, else below.
    void showWindowAsPopover(QWidget* anchor);
    // Asks the server for the codes matching the search string; no reply keeps the
    // results as they are.
    void search();
    void clearSelection();

    std::string searchString() const;
    void setSearchString(const std::string& text);
    const std::vector<CBBillingCode>& results() const { return results_; }
    QTableWidget* resultsTableView() const { return resultsTableView_; }

private:
    void reloadResults();
    void tableViewSelectionDidChange();

    PelloraManager& manager_;
    std::function<void(const std::string&)> chosen_;
    std::vector<CBBillingCode> results_;
    QLineEdit* searchField_ = nullptr;
    QTableWidget* resultsTableView_ = nullptr;
};
