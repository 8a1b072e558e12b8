// The print dialog of pellora-print: queue and preset choosers, a tab for the printer's
// own options, a tab per plug-in panel, a summary tab and Print. Problems (a document
// that cannot be read, an unknown printer, a failed job) and conflicts are shown in it.
#pragma once

#include "driver-addons/pdehost/PluginLoader.h"
#include "driver-addons/pdehost/QueueSession.h"

#include <QComboBox>
#include <QDialog>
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
#include <optional>
#include <string>
#include <vector>

namespace pdehost {

class PrintDialog final : public QDialog {
public:
    // Problems by what they keep from printing. A printer problem goes when a queue is
    // chosen, a print problem at the next Print; a plug-in problem only informs.
    enum class Problem { Document, Printer, Print, PlugIns };

    // The document must be a readable file; otherwise the dialog says so and Print stays
    // off.
    PrintDialog(std::vector<LoadedPlugin>* plugins, std::string file, QWidget* parent = nullptr);
    ~PrintDialog() override;

    // The name of the document (job title, window title); the file's name by default.
    void setDocumentName(const std::string& name);
    // Chooses a queue (and preset): the panels are made anew. False, shown as a printer
    // problem, when CUPS does not know it.
    bool setQueue(const std::string& queue, const std::string& instance = {});
    // Chooses a preset of the current queue ("" for the queue's own settings).
    bool choosePreset(const std::string& instance);
    // Saves what the dialog shows as the preset `name` of the current queue (the user's
    // lpoptions instance queue/name) and chooses it; false with lastError().
    bool savePreset(const std::string& name);
    // Deletes the chosen preset; false with lastError().
    bool deletePreset();
    // "-o key=value" options of the caller; they go over the destination's.
    void setCallerOptions(std::vector<std::pair<std::string, std::string>> options);
    // Asked with the conflicts (in the printer description's words) left when Print is
    // pressed; true prints all the same.
    void setConflictPrompt(std::function<bool(const QStringList&)> prompt) { conflictPrompt_ = std::move(prompt); }
    // Asked for a preset's name by the Save button (after a question about conflicts, if
    // any; Delete asks too); none cancels.
    void setPresetNamePrompt(std::function<std::optional<std::string>()> prompt)
    {
        presetNamePrompt_ = std::move(prompt);
    }
    void showProblem(const std::string& text, Problem kind);

    // Print: the shown panel saves, every panel is asked, conflicts are confirmed.
    // The job id, or 0 when nothing was sent.
    int print();
    // The options the job would carry now.
    std::vector<std::pair<std::string, std::string>> jobOptions() const;
    int jobId() const { return jobId_; }
    // 0 a job was sent, 1 cancelled, 2 a problem kept the job from being sent.
    int exitStatus() const;
    // Every problem shown, one a line.
    std::string problems() const;

    QTabWidget* tabs() const { return tabs_; }
    QComboBox* queueChooser() const { return queues_; }
    QComboBox* presetChooser() const { return presets_; }
    QPushButton* savePresetButton() const { return savePreset_; }
    QPushButton* deletePresetButton() const { return deletePreset_; }
    QPushButton* printButton() const { return printButton_; }
    QLabel* problemBanner() const { return problemBanner_; }
    QLabel* conflictBanner() const { return conflictsLabel_; }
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
        // The printer has at least one of the panel's options: else the panel is shown
        // disabled and nothing of it reaches the job.
        bool offered = false;
    };

    void clearPanels();
    void buildOptionsTab();
    void refreshOptionsTab();
    void markConflicts(const std::vector<Conflict>& conflicts);
    void refreshSummary();
    void refreshProblems();
    void tabChanged(int index);
    void leavePanel(int index);
    void saveShownPanel();
    PanelTab* panelAt(int index);
    void fillPresets();
    // The conflicts of what the dialog shows now, in the printer description's words.
    QStringList currentConflicts();
    std::vector<std::string> panelKeys() const;

    std::vector<LoadedPlugin>* plugins_;
    std::string file_;
    std::string documentName_;
    std::vector<std::pair<std::string, std::string>> callerOptions_;
    std::unique_ptr<QueueSession> session_;
    std::vector<PanelTab> panelTabs_;
    std::map<std::string, QComboBox*> optionChoosers_;
    std::map<std::string, QLabel*> conflictMarks_;
    std::function<bool(const QStringList&)> conflictPrompt_;
    std::function<bool(const QStringList&)> saveConflictPrompt_;
    std::function<std::optional<std::string>()> presetNamePrompt_;
    std::map<Problem, std::string> problems_;
    std::string lastError_;
    int jobId_ = 0;
    int shownTab_ = -1;
    bool updating_ = false;

    QComboBox* queues_ = nullptr;
    QComboBox* presets_ = nullptr;
    QPushButton* savePreset_ = nullptr;
    QPushButton* deletePreset_ = nullptr;
    QLabel* problemBanner_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QWidget* optionsTab_ = nullptr;
    QFormLayout* optionsForm_ = nullptr;
    QLabel* conflictsLabel_ = nullptr;
    QTreeWidget* summary_ = nullptr;
    QPushButton* printButton_ = nullptr;
};

} // namespace pdehost
