// The print dialog of pellora-print: queue and preset choosers, a tab for the printer's
// own options, a tab per plug-in panel, a summary tab and Print.
#pragma once

#include "driver-addons/pdehost/PluginLoader.h"
#include "driver-addons/pdehost/QueueSession.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTabWidget>
#include <QTreeWidget>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pdehost {

class PrintDialog final : public QWidget {
public:
    PrintDialog(std::vector<LoadedPlugin>* plugins, std::string file, QWidget* parent = nullptr);
    ~PrintDialog() override;

    // Chooses a queue (and preset): the panels are made anew. False when CUPS does not
    // know it.
    bool setQueue(const std::string& queue, const std::string& instance = {});
    // Chooses a preset of the current queue ("" for the queue's own settings).
    bool choosePreset(const std::string& instance);
    // "-o key=value" options of the caller; they go over the destination's.
    void setCallerOptions(std::vector<std::pair<std::string, std::string>> options);
    // Asked with the conflicts left when Print is pressed; true prints all the same.
    void setConflictPrompt(std::function<bool(const QStringList&)> prompt) { conflictPrompt_ = std::move(prompt); }

    // Print: the shown panel saves, every panel is asked, conflicts are confirmed.
    // The job id, or 0 when nothing was sent.
    int print();

    QTabWidget* tabs() const { return tabs_; }
    QComboBox* queueChooser() const { return queues_; }
    QComboBox* presetChooser() const { return presets_; }
    QWidget* optionsTab() const { return optionsTab_; }
    QTreeWidget* summaryTree() const { return summary_; }
    QueueSession* session() const { return session_.get(); }
    // The panels of the current queue, in tab order.
    std::vector<pde::Panel*> panels() const;
    // The tab index of a panel's tab.
    int tabOf(const pde::Panel* panel) const;
    // The combo box of a printer option in the options tab, null when it is not shown there.
    QComboBox* optionChooser(const std::string& keyword) const;
    const std::string& lastError() const { return lastError_; }

private:
    struct PanelTab {
        std::unique_ptr<pde::Panel> panel;
        QWidget* page = nullptr;
        bool viewPlaced = false;
    };

    void clearPanels();
    void buildOptionsTab();
    void refreshOptionsTab();
    void refreshSummary();
    void tabChanged(int index);
    void leavePanel(int index);
    PanelTab* panelAt(int index);
    void fillPresets();

    std::vector<LoadedPlugin>* plugins_;
    std::string file_;
    std::vector<std::pair<std::string, std::string>> callerOptions_;
    std::unique_ptr<QueueSession> session_;
    std::vector<PanelTab> panelTabs_;
    std::map<std::string, QComboBox*> optionChoosers_;
    std::map<std::string, QLabel*> conflictMarks_;
    std::function<bool(const QStringList&)> conflictPrompt_;
    std::string lastError_;
    int shownTab_ = -1;
    bool updating_ = false;

    QComboBox* queues_ = nullptr;
    QComboBox* presets_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QWidget* optionsTab_ = nullptr;
    QFormLayout* optionsForm_ = nullptr;
    QLabel* conflictsLabel_ = nullptr;
    QTreeWidget* summary_ = nullptr;
    QPushButton* printButton_ = nullptr;
};

} // namespace pdehost
