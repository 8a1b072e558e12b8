/*
 * Runs the print dialog for one document and one queue at a time. setQueue opens a session and
 * puts the plug-ins' panels on tabs between Printer Options and Summary. Choosers on the options
 * tab write to the session's settings at once, but a panel is saved only when its tab is left or
 * saveShownPanel runs, so presets, conflict checks and printing save it first. problems_ feeds the
 * banner and helps decide which buttons work, and updating_ mutes signals raised by the dialog's
 * own changes.
 */
#include "driver-addons/pdehost/PrintDialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QMessageBox>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace pdehost {

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

const char* kStandardPreset = "Standard";

// Why `file` cannot be printed, or "" when it can: it must be a regular file this
// user can read.
std::string DocumentProblem(const std::string& file)
{
    // Without O_NONBLOCK, opening a named pipe would wait for a writer and hang the dialog. The
    // type is then read from the open descriptor, so it belongs to the very object that was
    // opened.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return "Cannot read " + file + ": " + std::strerror(errno);
    struct stat info {};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    return regular ? std::string() : file + " is not a file that can be printed.";
}

// An option's label, as the printer description names it.
QString OptionLabel(const ppd_option_t* option)
{
    // An option without a label of its own is shown by its keyword.
    return QString::fromUtf8(option->text[0] ? option->text : option->keyword);
}

// Whether the printer has any of a panel's options (a raw queue has none).
bool Offers(ppd_file_t* ppd, const std::vector<std::string>& keys)
{
    // One known keyword is enough. A missing description or an empty key list gives false.
    return ppd && std::any_of(keys.begin(), keys.end(),
                              [ppd](const std::string& key) { return ppdFindOption(ppd, key.c_str()) != nullptr; });
}

// Banners take the palette's selection colours, which every theme keeps readable.
QLabel* MakeBanner(QWidget* parent, const char* name)
{
    auto* banner = new QLabel(parent);
    banner->setObjectName(QString::fromLatin1(name));
    banner->setWordWrap(true);
    banner->setMargin(6);
    banner->setAutoFillBackground(true);
    banner->setBackgroundRole(QPalette::Highlight);
    banner->setForegroundRole(QPalette::HighlightedText);
    QFont bold = banner->font();
    bold.setBold(true);
    banner->setFont(bold);
    // The texts carry file names and printer labels, which must not be read as markup.
    banner->setTextFormat(Qt::PlainText);
    banner->hide();
    return banner;
}

} // namespace

// Does not own the plug-in list, which has to outlive the dialog because each setQueue call asks
// it for panels again. No printer is chosen when this returns; that takes a call of setQueue.
PrintDialog::PrintDialog(std::vector<LoadedPlugin>* plugins, std::string file, QWidget* parent)
    : QDialog(parent)
    , plugins_(plugins)
    , file_(std::move(file))
{
    // Room for every tab title and a panel without scrolling.
    setMinimumSize(680, 500);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    queues_ = new QComboBox(this);
    queues_->setObjectName("queueChooser");
    presets_ = new QComboBox(this);
    presets_->setObjectName("presetChooser");
    savePreset_ = new QPushButton(QStringLiteral("Save…"), this);
    savePreset_->setObjectName("savePreset");
    savePreset_->setToolTip(QStringLiteral("Save these settings as a preset that every application's print dialog "
                                           "and lp -d printer/preset can use"));
    deletePreset_ = new QPushButton(QStringLiteral("Delete"), this);
    deletePreset_->setObjectName("deletePreset");
    // In a QDialog, a push button with autoDefault becomes the default when it gets the focus.
    // Switching that off keeps Print as the button that Enter presses.
    for (QPushButton* button : {savePreset_, deletePreset_})
        button->setAutoDefault(false);
    top->addWidget(new QLabel(QStringLiteral("Printer:"), this));
    top->addWidget(queues_, 1);
    top->addSpacing(12);
    top->addWidget(new QLabel(QStringLiteral("Presets:"), this));
    top->addWidget(presets_, 1);
    top->addWidget(savePreset_);
    top->addWidget(deletePreset_);
    layout->addLayout(top);

    problemBanner_ = MakeBanner(this, "problems");
    layout->addWidget(problemBanner_);

    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_, 1);

    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    optionsTab_ = new QWidget();
    auto* optionsLayout = new QVBoxLayout(optionsTab_);
    conflictsLabel_ = MakeBanner(optionsTab_, "conflicts");
    optionsLayout->addWidget(conflictsLabel_);
    optionsForm_ = new QFormLayout();
    optionsForm_->setLabelAlignment(Qt::AlignRight);
    optionsLayout->addLayout(optionsForm_);
    optionsLayout->addStretch(1);
    scroll->setWidget(optionsTab_);
    // The tab's page is the scroll area, not optionsTab_, which sits inside it. It is added first,
    // and index 0 stands for it throughout.
    tabs_->addTab(scroll, QStringLiteral("Printer Options"));

    summary_ = new QTreeWidget();
    summary_->setColumnCount(2);
    summary_->setHeaderLabels({QStringLiteral("Setting"), QStringLiteral("Value")});
    summary_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    summary_->setRootIsDecorated(false);
    tabs_->addTab(summary_, QStringLiteral("Summary"));

    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setAutoDefault(false);
    printButton_ = new QPushButton(QStringLiteral("Print"), this);
    printButton_->setDefault(true);
    bottom->addWidget(cancel);
    bottom->addWidget(printButton_);
    layout->addLayout(bottom);

    for (const auto& name : QueueNames())
        queues_->addItem(q(name));
    // A combo box selects its first item by itself when it is filled. No session is open yet, so
    // the chooser must not show a printer.
    queues_->setCurrentIndex(-1);

    // Enter must not print or save what the dialog itself marks as conflicting.
    const auto askAboutConflicts = [this](const QStringList& conflicts, const QString& question) {
        return QMessageBox::question(this, QStringLiteral("Conflicting options"),
                                     QStringLiteral("These settings cannot be used together:\n\n%1\n\n%2")
                                         .arg(conflicts.join(QStringLiteral("\n")), question),
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
               == QMessageBox::Yes;
    };
    // The three prompts are members that their callers test first: an empty conflict prompt counts
    // as No, and an empty name prompt as Cancel.
    conflictPrompt_ = [askAboutConflicts](const QStringList& conflicts) {
        return askAboutConflicts(conflicts, QStringLiteral("Print anyway?"));
    };
    saveConflictPrompt_ = [askAboutConflicts](const QStringList& conflicts) {
        return askAboutConflicts(conflicts, QStringLiteral("Save the preset anyway?"));
    };
    // Cancel gives no value, while an accepted blank name is passed on to savePreset. The current
    // preset's name is offered only from index 1, as index 0 is Standard.
    presetNamePrompt_ = [this]() -> std::optional<std::string> {
        bool ok = false;
        const QString name = QInputDialog::getText(this, QStringLiteral("Save Preset"),
                                                   QStringLiteral("Name of the preset:"), QLineEdit::Normal,
                                                   presets_->currentIndex() > 0 ? presets_->currentText() : QString(),
                                                   &ok);
        return ok ? std::optional<std::string>(name.trimmed().toStdString()) : std::nullopt;
    };

    QObject::connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { tabChanged(index); });
    // activated is raised by the user's choice only, so setting the index from setQueue or
    // fillPresets does not come back here.
    QObject::connect(queues_, &QComboBox::activated, this,
                     [this](int) { setQueue(queues_->currentText().toStdString()); });
    // Standard, at index 0, is the printer without an instance, which the session knows as an
    // empty name.
    QObject::connect(presets_, &QComboBox::activated, this, [this](int index) {
        choosePreset(index <= 0 ? std::string() : presets_->itemText(index).toStdString());
    });
    QObject::connect(savePreset_, &QPushButton::clicked, this, [this] {
        // A preset is used later by lp as well, where nothing warns of the conflict.
        if (const QStringList conflicts = currentConflicts(); !conflicts.isEmpty())
            if (!saveConflictPrompt_ || !saveConflictPrompt_(conflicts))
                return;
        if (const auto name = presetNamePrompt_ ? presetNamePrompt_() : std::nullopt)
            if (!savePreset(*name))
                QMessageBox::warning(this, QStringLiteral("Save Preset"), q(lastError_));
    });
    QObject::connect(deletePreset_, &QPushButton::clicked, this, [this] {
        // An empty instance is Standard, which cannot be deleted.
        if (!session_ || session_->instance().empty())
            return;
        if (QMessageBox::question(this, QStringLiteral("Delete Preset"),
                                  QStringLiteral("Delete the preset %1?").arg(q(session_->instance())),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            != QMessageBox::Yes)
            return;
        if (!deletePreset())
            QMessageBox::warning(this, QStringLiteral("Delete Preset"), q(lastError_));
    });
    QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    QObject::connect(printButton_, &QPushButton::clicked, this, [this] {
        // The dialog closes only with a job number in hand; otherwise it stays open so the user
        // can change something and try again.
        if (print() > 0)
            accept();
    });

    setDocumentName(std::filesystem::path(file_).filename().string());
    // Checked once, here. setQueue and print erase only their own kinds of problem, so this one
    // stays through a change of printer and keeps Print disabled.
    if (const std::string problem = DocumentProblem(file_); !problem.empty())
        showProblem(problem, Problem::Document);
    refreshProblems();
}

PrintDialog::~PrintDialog()
{
    // The panels must go while the tab widget still exists, before the base class deletes the
    // child widgets.
    clearPanels();
}

void PrintDialog::setDocumentName(const std::string& name)
{
    documentName_ = name;
    setWindowTitle(QStringLiteral("Print %1").arg(q(name)));
}

std::vector<pde::Panel*> PrintDialog::panels() const
{
    std::vector<pde::Panel*> out;
    for (const auto& tab : panelTabs_)
        out.push_back(tab.panel.get());
    return out;
}

int PrintDialog::tabOf(const pde::Panel* panel) const
{
    for (const auto& tab : panelTabs_)
        if (tab.panel.get() == panel)
            return tabs_->indexOf(tab.page);
    return -1;
}

QComboBox* PrintDialog::optionChooser(const std::string& keyword) const
{
    const auto it = optionChoosers_.find(keyword);
    return it != optionChoosers_.end() ? it->second : nullptr;
}

// Null for Printer Options, Summary and an index below 0, which is how the callers tell a panel's
// tab from the others.
PrintDialog::PanelTab* PrintDialog::panelAt(int index)
{
    QWidget* page = index >= 0 ? tabs_->widget(index) : nullptr;
    for (auto& tab : panelTabs_)
        if (page && tab.page == page)
            return &tab;
    return nullptr;
}

// Includes the keys of panels this printer does not offer, so those options are kept off the
// options tab as well.
std::vector<std::string> PrintDialog::panelKeys() const
{
    std::vector<std::string> keys;
    for (const auto& tab : panelTabs_)
        for (const auto& key : tab.panel->supportedPPDOptionKeys())
            keys.push_back(key);
    return keys;
}

void PrintDialog::showProblem(const std::string& text, Problem kind)
{
    problems_[kind] = text;
    refreshProblems();
}

std::string PrintDialog::problems() const
{
    std::string out;
    // Empty texts must be skipped, because reading problems_ with [] leaves an empty entry behind.
    for (const auto& [kind, text] : problems_)
        if (!text.empty())
            out += (out.empty() ? "" : "\n") + text;
    return out;
}

void PrintDialog::refreshProblems()
{
    const std::string text = problems();
    problemBanner_->setText(q(text));
    problemBanner_->setVisible(!text.empty());
    // Only a missing session or a document problem disables Print. A failed print leaves it
    // enabled, so the user can try again.
    const bool printable = session_ && problems_[Problem::Document].empty();
    printButton_->setEnabled(printable);
    savePreset_->setEnabled(session_ != nullptr);
    deletePreset_->setEnabled(session_ && !session_->instance().empty());
}

// Gives 0 once a job was made, 2 when a problem is still noted and 1 otherwise, as after Cancel.
// find is used because [] would insert an entry, which a const method cannot do.
int PrintDialog::exitStatus() const
{
    if (jobId_ > 0)
        return 0;
    for (const Problem kind : {Problem::Document, Problem::Printer, Problem::Print}) {
        const auto it = problems_.find(kind);
        if (it != problems_.end() && !it->second.empty())
            return 2;
    }
    return 1;
}

void PrintDialog::clearPanels()
{
    // Changing and removing tabs raises currentChanged, which would otherwise have tabChanged save
    // a panel that is being taken down.
    updating_ = true;
    tabs_->setCurrentIndex(0);
    shownTab_ = -1;
    // A panel deletes its own view; the pages go after it.
    for (auto& tab : panelTabs_) {
        tab.panel.reset();
        tabs_->removeTab(tabs_->indexOf(tab.page));
        // removeTab only takes the page out of the tab widget, so it has to be deleted here.
        delete tab.page;
    }
    panelTabs_.clear();
    updating_ = false;
}

bool PrintDialog::setQueue(const std::string& queue, const std::string& instance)
{
    // The old panels were given the old session's pointer, so they go before it is replaced. What
    // was typed in the shown panel and not yet saved is dropped with them.
    clearPanels();
    session_ = QueueSession::open(queue, instance);
    if (!session_) {
        lastError_ = "Unknown printer " + queue + (instance.empty() ? "" : "/" + instance);
        // Without a session this leaves the options tab with a single line of text, in place of
        // the former printer's choosers.
        buildOptionsTab();
        showProblem(lastError_ + ".", Problem::Printer);
        return false;
    }
    problems_.erase(Problem::Printer);
    // Set before the panels are made. The dialog keeps its own copy, so the options carry over to
    // the next printer.
    session_->setCallerOptions(callerOptions_);
    updating_ = true;
    queues_->setCurrentIndex(queues_->findText(q(queue)));
    fillPresets();
    // Making a panel can write missing defaults into the settings, as the background-numbering
    // tickets do. This copy shows the entries as they were before, and keepPanelDefaults gets it
    // once the panels exist.
    const auto before = session_->printSettings()->entries();
    // Panels go in after Printer Options at 0: two of them take 1 and 2 and push Summary from 1 to
    // 3.
    int at = 1;
    for (auto& loaded : *plugins_) {
        for (auto& panel : loaded.plugin->panelsForType(pde::kPrintDialogType, session_.get())) {
            PanelTab tab;
            tab.page = new QWidget();
            auto* pageLayout = new QVBoxLayout(tab.page);
            pageLayout->setContentsMargins(12, 12, 12, 12);
            // A panel the printer lacks still gets a tab, with a line that says so; tabChanged
            // later adds its view disabled.
            tab.offered = Offers(session_->ppdFile(), panel->supportedPPDOptionKeys());
            if (!tab.offered) {
                auto* absent = new QLabel(
                    QStringLiteral("This printer does not offer %1.").arg(q(panel->panelName())), tab.page);
                absent->setObjectName(QStringLiteral("notOffered"));
                absent->setWordWrap(true);
                pageLayout->addWidget(absent);
            }
            tabs_->insertTab(at++, tab.page, q(panel->panelName()));
            // panel is empty after this move, so its name and keys are read above.
            tab.panel = std::move(panel);
            panelTabs_.push_back(std::move(tab));
        }
    }
    session_->keepPanelDefaults(before);
    tabs_->setCurrentIndex(0);
    shownTab_ = 0;
    updating_ = false;
    // Has to follow the panels, because it leaves out the options that they claim.
    buildOptionsTab();
    refreshProblems();
    return true;
}

void PrintDialog::fillPresets()
{
    presets_->clear();
    presets_->addItem(QString::fromLatin1(kStandardPreset));
    for (const auto& instance : QueueInstances(session_->queue()))
        presets_->addItem(q(instance));
    // Standard for an empty instance. If the name is not in the list, findText gives -1 and max
    // turns that into 0, which also shows Standard.
    const int at = session_->instance().empty() ? 0 : presets_->findText(q(session_->instance()));
    presets_->setCurrentIndex(std::max(at, 0));
}

bool PrintDialog::choosePreset(const std::string& instance)
{
    // When the session refuses the preset, the panels and choosers are left as they are.
    if (!session_ || !session_->choosePreset(instance))
        return false;
    fillPresets();
    std::string error;
    for (auto& tab : panelTabs_)
        tab.panel->restoreValuesAndReturnError(&error);
    refreshOptionsTab();
    refreshProblems();
    // The summary is refilled on each entry to its tab, so it needs refreshing here only while it
    // is on screen.
    if (tabs_->currentWidget() == summary_)
        refreshSummary();
    return true;
}

bool PrintDialog::savePreset(const std::string& name)
{
    lastError_.clear();
    if (!session_) {
        lastError_ = "No printer is chosen.";
        return false;
    }
    // The shown panel's edits are still in its controls; without this the preset would miss them.
    saveShownPanel();
    if (!session_->savePreset(name, &lastError_))
        return false;
    fillPresets();
    refreshProblems();
    return true;
}

bool PrintDialog::deletePreset()
{
    lastError_.clear();
    if (!session_ || !session_->deletePreset(&lastError_))
        return false;
    // Returns to Standard, so that the panels and choosers stop showing the values of the preset
    // just deleted.
    return choosePreset({});
}

void PrintDialog::setCallerOptions(std::vector<std::pair<std::string, std::string>> options)
{
    // Kept even without a session; the next setQueue passes them on.
    callerOptions_ = std::move(options);
    if (session_) {
        session_->setCallerOptions(callerOptions_);
        refreshOptionsTab();
    }
}

void PrintDialog::buildOptionsTab()
{
    while (optionsForm_->rowCount() > 0)
        optionsForm_->removeRow(0);
    // removeRow has deleted the row widgets, so the pointers in both maps are dead and must be
    // dropped before anything uses them.
    optionChoosers_.clear();
    conflictMarks_.clear();
    ppd_file_t* ppd = session_ ? session_->ppdFile() : nullptr;
    if (!ppd) {
        optionsForm_->addRow(new QLabel(session_ ? QStringLiteral("This printer has no options of its own.")
                                                 : QStringLiteral("No printer is chosen.")));
        refreshOptionsTab();
        return;
    }
    // PageRegion repeats the sizes of PageSize and would only be a second chooser for the same
    // thing. The panels' keywords join it, as those options are set on their own tabs.
    std::set<std::string> claimed{"PageRegion"};
    for (const auto& key : panelKeys())
        claimed.insert(key);
    const QIcon warning = style()->standardIcon(QStyle::SP_MessageBoxWarning);
    const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize);
    // The walk keeps its position inside ppd, so a second walk within the loop would disturb it.
    for (ppd_option_t* option = ppdFirstOption(ppd); option; option = ppdNextOption(ppd)) {
        const std::string keyword = option->keyword;
        if (claimed.count(keyword))
            continue;
        auto* row = new QWidget();
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto* chooser = new QComboBox(row);
        chooser->setObjectName(q(keyword));
        // The user sees the choice's text, while the item's data holds its keyword, which is what
        // goes into the settings.
        for (int i = 0; i < option->num_choices; ++i)
            chooser->addItem(QString::fromUtf8(option->choices[i].text), QString::fromUtf8(option->choices[i].choice));
        auto* mark = new QLabel(row);
        mark->setObjectName(q(keyword + "-conflict"));
        mark->setPixmap(warning.pixmap(iconSize, iconSize));
        mark->hide();
        rowLayout->addWidget(chooser, 1);
        rowLayout->addWidget(mark);
        optionsForm_->addRow(OptionLabel(option) + ":", row);
        optionChoosers_[keyword] = chooser;
        conflictMarks_[keyword] = mark;
        // Connected after the items are added, because adding the first one selects it and would
        // store it as if the user had chosen it. refreshOptionsTab also moves the index, and
        // updating_ keeps that from being written back.
        QObject::connect(chooser, &QComboBox::currentIndexChanged, this, [this, keyword, chooser](int) {
            if (updating_ || !session_)
                return;
            session_->printSettings()->setValue(keyword, chooser->currentData().toString().toStdString(), false);
            // The change can cause or end a conflict with another option, so the marks are worked
            // out afresh.
            refreshOptionsTab();
        });
    }
    refreshOptionsTab();
}

void PrintDialog::refreshOptionsTab()
{
    if (!session_) {
        markConflicts({});
        return;
    }
    updating_ = true;
    ppd_file_t* ppd = session_->ppdFile();
    for (auto& [keyword, chooser] : optionChoosers_) {
        // The settings come first, then the choice marked in the printer description: with no
        // PageSize set and A4 marked, the chooser shows A4. A value that none of the items carries
        // gives index -1, an empty chooser.
        std::string value = session_->printSettings()->value(keyword).value_or("");
        if (value.empty() && ppd)
            if (ppd_choice_t* marked = ppdFindMarkedChoice(ppd, keyword.c_str()))
                value = marked->choice;
        chooser->setCurrentIndex(chooser->findData(q(value)));
    }
    updating_ = false;
    markConflicts(session_->conflicts());
}

// Shows the conflicts in three places: beside each chooser concerned, in the banner of the options
// tab and as icons on the tabs. An empty list clears them again.
void PrintDialog::markConflicts(const std::vector<Conflict>& conflicts)
{
    QStringList labels;
    for (const auto& conflict : conflicts)
        labels << q(conflict.label);
    const QString text = QStringLiteral("These settings cannot be used together: %1").arg(labels.join("; "));
    const auto conflicted = [&](const std::string& keyword) {
        return std::any_of(conflicts.begin(), conflicts.end(), [&](const Conflict& c) { return c.keyword == keyword; });
    };
    for (auto& [keyword, mark] : conflictMarks_) {
        mark->setToolTip(text);
        mark->setVisible(conflicted(keyword));
    }
    conflictsLabel_->setText(text);
    conflictsLabel_->setVisible(!conflicts.empty());

    // Every tab that shows one of the options says so.
    const QIcon warning = style()->standardIcon(QStyle::SP_MessageBoxWarning);
    const auto mark = [&](int index, bool on) {
        tabs_->setTabIcon(index, on ? warning : QIcon());
        tabs_->setTabToolTip(index, on ? text : QString());
    };
    // The options tab is marked for its choosers and a panel's tab for its keys, so conflicts on
    // one of each mark both tabs.
    mark(0, std::any_of(optionChoosers_.begin(), optionChoosers_.end(),
                        [&](const auto& entry) { return conflicted(entry.first); }));
    for (auto& tab : panelTabs_) {
        const auto& keys = tab.panel->supportedPPDOptionKeys();
        mark(tabs_->indexOf(tab.page), std::any_of(keys.begin(), keys.end(), conflicted));
    }
}

void PrintDialog::refreshSummary()
{
    summary_->clear();
    const auto group = [this](const QString& title) {
        // The tree is flat: headings and values are both top-level items, and four spaces set the
        // values in.
        auto* item = new QTreeWidgetItem(summary_, {title});
        QFont bold = item->font(0);
        bold.setBold(true);
        item->setFont(0, bold);
    };
    for (auto& tab : panelTabs_) {
        // Panels the printer lacks get no group, and their keys do not turn up under the job
        // options either, since panelKeys includes them.
        if (!tab.offered)
            continue;
        const pde::Summary info = tab.panel->summaryInfo();
        group(q(tab.panel->panelName()));
        std::vector<std::string> order;
        // A panel that gives an order decides what is listed: entries missing from it are not
        // shown, and titles without an entry are passed over. Without one, the entries' own order
        // is used.
        if (info.displayOrder)
            order = *info.displayOrder;
        else
            for (const auto& [title, value] : info.entries)
                order.push_back(title);
        for (const auto& title : order) {
            const auto it = info.entries.find(title);
            if (it != info.entries.end())
                new QTreeWidgetItem(summary_, {QStringLiteral("    ") + q(title), q(it->second)});
        }
    }
    if (!session_)
        return;
    // The printer's own options by the labels of their tab, as the job will print them.
    ppd_file_t* ppd = session_->ppdFile();
    if (!optionChoosers_.empty()) {
        // Brings the choosers up to date, since their current text is what gets listed. It also
        // looks things up in ppd, so it has to finish before the walk starts.
        refreshOptionsTab();
        group(tabs_->tabText(0));
        // The same walk that built the tab, so both list the options in the same order.
        for (ppd_option_t* option = ppd ? ppdFirstOption(ppd) : nullptr; option; option = ppdNextOption(ppd)) {
            const auto chooser = optionChoosers_.find(option->keyword);
            if (chooser == optionChoosers_.end())
                continue;
            new QTreeWidgetItem(summary_, {QStringLiteral("    ") + OptionLabel(option), chooser->second->currentText()});
        }
    }
    // What else the job carries, as lp -o would give it.
    std::vector<std::pair<std::string, std::string>> others;
    const std::vector<std::string> keys = panelKeys();
    // Whatever belongs to neither a chooser nor a panel would otherwise go with the job without
    // being shown.
    for (const auto& [key, value] : jobOptions())
        if (!optionChoosers_.count(key) && std::find(keys.begin(), keys.end(), key) == keys.end())
            others.emplace_back(key, value);
    if (others.empty())
        return;
    group(QStringLiteral("Job options"));
    for (const auto& [key, value] : others)
        new QTreeWidgetItem(summary_, {QStringLiteral("    ") + q(key), q(value)});
}

void PrintDialog::leavePanel(int index)
{
    if (PanelTab* tab = panelAt(index)) {
        std::string error;
        tab->panel->shouldHide();
        // A failed save is logged and the tab change goes on; the user is not held on the panel.
        if (!tab->panel->saveValuesAndReturnError(&error))
            syslog(LOG_WARNING, "%s: %s", tab->panel->panelName().c_str(), error.c_str());
    }
}

// Saves without shouldHide, because the panel stays on screen. Does nothing when the current tab
// is not a panel's.
void PrintDialog::saveShownPanel()
{
    if (PanelTab* tab = panelAt(tabs_->currentIndex())) {
        std::string error;
        tab->panel->saveValuesAndReturnError(&error);
    }
}

void PrintDialog::tabChanged(int index)
{
    if (updating_)
        return;
    // By the time this signal arrives the tab widget already shows the new tab, so the old one is
    // known only from shownTab_. It is saved first, so that the summary or the options tab reads
    // its latest values.
    leavePanel(shownTab_);
    shownTab_ = index;
    if (PanelTab* tab = panelAt(index)) {
        // A view is asked for only when its tab is first shown. The flag is set even if the panel
        // has none, so it is not asked again.
        if (!tab->viewPlaced) {
            if (QWidget* view = tab->panel->panelView()) {
                view->setEnabled(tab->offered);
                tab->page->layout()->addWidget(view);
                static_cast<QVBoxLayout*>(tab->page->layout())->addStretch(1);
            }
            tab->viewPlaced = true;
        }
        tab->panel->willShow();
    } else if (tabs_->widget(index) == summary_) {
        refreshSummary();
    } else if (index == 0) {
        refreshOptionsTab();
    }
}

QStringList PrintDialog::currentConflicts()
{
    QStringList labels;
    if (!session_)
        return labels;
    // The shown panel may hold an unsaved change that causes or ends a conflict, so it is saved
    // before the session is asked. The refresh brings the marks in line with the answer.
    saveShownPanel();
    refreshOptionsTab();
    for (const auto& conflict : session_->conflicts())
        labels << q(conflict.label);
    return labels;
}

std::vector<std::pair<std::string, std::string>> PrintDialog::jobOptions() const
{
    return session_ ? session_->jobOptions(panelKeys()) : std::vector<std::pair<std::string, std::string>>();
}

// Gives the job number, or 0 when nothing was printed. A panel's refusal or a No to the conflict
// question also gives 0, with lastError_ left empty because no error occurred.
int PrintDialog::print()
{
    lastError_.clear();
    // Takes the last attempt's failure off the banner before this one is judged.
    problems_.erase(Problem::Print);
    refreshProblems();
    if (const std::string& problem = problems_[Problem::Document]; !problem.empty()) {
        lastError_ = problem;
        return 0;
    }
    if (!session_) {
        lastError_ = "No printer is chosen.";
        showProblem(lastError_, Problem::Print);
        return 0;
    }
    // Comes before shouldPrint, so that the panels decide with the shown panel's latest values
    // already saved.
    saveShownPanel();
    for (auto& tab : panelTabs_)
        if (!tab.panel->shouldPrint())
            return 0;
    if (const QStringList conflicts = currentConflicts(); !conflicts.isEmpty())
        if (!conflictPrompt_ || !conflictPrompt_(conflicts))
            return 0;
    const int job = session_->print(file_, documentName_, jobOptions(), &lastError_);
    if (job == 0) {
        syslog(LOG_ERR, "printing %s to %s failed: %s", file_.c_str(), session_->queue().c_str(), lastError_.c_str());
        showProblem("Printing failed: " + lastError_, Problem::Print);
    }
    // A failure stores 0 here, so exitStatus goes by the last attempt that reached the session;
    // the returns above leave the old number alone.
    jobId_ = job;
    return job;
}

} // namespace pdehost
