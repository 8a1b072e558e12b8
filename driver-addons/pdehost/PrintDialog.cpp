#include "driver-addons/pdehost/PrintDialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <set>
#include <syslog.h>

namespace pdehost {

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

const char* kStandardPreset = "Standard";

} // namespace

PrintDialog::PrintDialog(std::vector<LoadedPlugin>* plugins, std::string file, QWidget* parent)
    : QWidget(parent)
    , plugins_(plugins)
    , file_(std::move(file))
{
    setWindowTitle(QStringLiteral("Print"));
    // Room for every tab title and a panel without scrolling.
    setMinimumSize(680, 500);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    queues_ = new QComboBox(this);
    queues_->setObjectName("queueChooser");
    presets_ = new QComboBox(this);
    presets_->setObjectName("presetChooser");
    top->addWidget(new QLabel(QStringLiteral("Printer:"), this));
    top->addWidget(queues_, 1);
    top->addSpacing(12);
    top->addWidget(new QLabel(QStringLiteral("Presets:"), this));
    top->addWidget(presets_, 1);
    layout->addLayout(top);

    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_, 1);

    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    optionsTab_ = new QWidget();
    auto* optionsLayout = new QVBoxLayout(optionsTab_);
    conflictsLabel_ = new QLabel(optionsTab_);
    conflictsLabel_->setWordWrap(true);
    conflictsLabel_->setStyleSheet(QStringLiteral("color: #a00000; font-weight: bold;"));
    conflictsLabel_->hide();
    optionsLayout->addWidget(conflictsLabel_);
    optionsForm_ = new QFormLayout();
    optionsForm_->setLabelAlignment(Qt::AlignRight);
    optionsLayout->addLayout(optionsForm_);
    optionsLayout->addStretch(1);
    scroll->setWidget(optionsTab_);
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
    printButton_ = new QPushButton(QStringLiteral("Print"), this);
    printButton_->setDefault(true);
    bottom->addWidget(cancel);
    bottom->addWidget(printButton_);
    layout->addLayout(bottom);

    for (const auto& name : QueueNames())
        queues_->addItem(q(name));

    conflictPrompt_ = [this](const QStringList& conflicts) {
        return QMessageBox::question(this, QStringLiteral("Conflicting options"),
                                     QStringLiteral("These options cannot be used together:\n\n%1\n\nPrint anyway?")
                                         .arg(conflicts.join(QStringLiteral("\n"))))
               == QMessageBox::Yes;
    };

    QObject::connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { tabChanged(index); });
    QObject::connect(queues_, &QComboBox::activated, this,
                     [this](int) { setQueue(queues_->currentText().toStdString()); });
    QObject::connect(presets_, &QComboBox::activated, this, [this](int index) {
        choosePreset(index <= 0 ? std::string() : presets_->itemText(index).toStdString());
    });
    QObject::connect(cancel, &QPushButton::clicked, this, [this] { close(); });
    QObject::connect(printButton_, &QPushButton::clicked, this, [this] {
        if (print() > 0)
            close();
        else if (!lastError_.empty())
            QMessageBox::warning(this, QStringLiteral("Print"), q(lastError_));
    });
}

PrintDialog::~PrintDialog()
{
    clearPanels();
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

PrintDialog::PanelTab* PrintDialog::panelAt(int index)
{
    QWidget* page = index >= 0 ? tabs_->widget(index) : nullptr;
    for (auto& tab : panelTabs_)
        if (page && tab.page == page)
            return &tab;
    return nullptr;
}

void PrintDialog::clearPanels()
{
    updating_ = true;
    tabs_->setCurrentIndex(0);
    shownTab_ = -1;
    // A panel deletes its own view; the pages go after it.
    for (auto& tab : panelTabs_) {
        tab.panel.reset();
        tabs_->removeTab(tabs_->indexOf(tab.page));
        delete tab.page;
    }
    panelTabs_.clear();
    updating_ = false;
}

bool PrintDialog::setQueue(const std::string& queue, const std::string& instance)
{
    clearPanels();
    session_ = QueueSession::open(queue, instance);
    if (!session_) {
        lastError_ = "unknown printer " + queue;
        return false;
    }
    session_->setCallerOptions(callerOptions_);
    updating_ = true;
    queues_->setCurrentIndex(queues_->findText(q(queue)));
    fillPresets();
    int at = 1;
    for (auto& loaded : *plugins_) {
        for (auto& panel : loaded.plugin->panelsForType(pde::kPrintDialogType, session_.get())) {
            PanelTab tab;
            tab.page = new QWidget();
            auto* pageLayout = new QVBoxLayout(tab.page);
            pageLayout->setContentsMargins(12, 12, 12, 12);
            tabs_->insertTab(at++, tab.page, q(panel->panelName()));
            tab.panel = std::move(panel);
            panelTabs_.push_back(std::move(tab));
        }
    }
    tabs_->setCurrentIndex(0);
    shownTab_ = 0;
    updating_ = false;
    buildOptionsTab();
    return true;
}

void PrintDialog::fillPresets()
{
    presets_->clear();
    presets_->addItem(QString::fromLatin1(kStandardPreset));
    for (const auto& instance : QueueInstances(session_->queue()))
        presets_->addItem(q(instance));
    const int at = session_->instance().empty() ? 0 : presets_->findText(q(session_->instance()));
    presets_->setCurrentIndex(std::max(at, 0));
}

bool PrintDialog::choosePreset(const std::string& instance)
{
    if (!session_ || !session_->choosePreset(instance))
        return false;
    fillPresets();
    std::string error;
    for (auto& tab : panelTabs_)
        tab.panel->restoreValuesAndReturnError(&error);
    refreshOptionsTab();
    if (tabs_->currentWidget() == summary_)
        refreshSummary();
    return true;
}

void PrintDialog::setCallerOptions(std::vector<std::pair<std::string, std::string>> options)
{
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
    optionChoosers_.clear();
    conflictMarks_.clear();
    ppd_file_t* ppd = session_ ? session_->ppdFile() : nullptr;
    if (!ppd) {
        optionsForm_->addRow(new QLabel(QStringLiteral("This printer has no options of its own.")));
        refreshOptionsTab();
        return;
    }
    std::set<std::string> claimed{"PageRegion"};
    for (auto& tab : panelTabs_)
        for (const auto& key : tab.panel->supportedPPDOptionKeys())
            claimed.insert(key);
    for (ppd_option_t* option = ppdFirstOption(ppd); option; option = ppdNextOption(ppd)) {
        const std::string keyword = option->keyword;
        if (claimed.count(keyword))
            continue;
        auto* row = new QWidget();
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto* chooser = new QComboBox(row);
        chooser->setObjectName(q(keyword));
        for (int i = 0; i < option->num_choices; ++i)
            chooser->addItem(QString::fromUtf8(option->choices[i].text), QString::fromUtf8(option->choices[i].choice));
        auto* mark = new QLabel(QStringLiteral("conflict"), row);
        mark->setStyleSheet(QStringLiteral("color: #a00000; font-weight: bold;"));
        mark->hide();
        rowLayout->addWidget(chooser, 1);
        rowLayout->addWidget(mark);
        optionsForm_->addRow(QString::fromUtf8(option->text[0] ? option->text : option->keyword) + ":", row);
        optionChoosers_[keyword] = chooser;
        conflictMarks_[keyword] = mark;
        QObject::connect(chooser, &QComboBox::currentIndexChanged, this, [this, keyword, chooser](int) {
            if (updating_ || !session_)
                return;
            session_->printSettings()->setValue(keyword, chooser->currentData().toString().toStdString(), false);
            refreshOptionsTab();
        });
    }
    refreshOptionsTab();
}

void PrintDialog::refreshOptionsTab()
{
    if (!session_)
        return;
    updating_ = true;
    const std::vector<std::string> conflicts = session_->conflicts();
    ppd_file_t* ppd = session_->ppdFile();
    for (auto& entry : optionChoosers_) {
        const std::string& keyword = entry.first;
        QComboBox* chooser = entry.second;
        std::string value = session_->printSettings()->value(keyword).value_or("");
        if (value.empty() && ppd)
            if (ppd_choice_t* marked = ppdFindMarkedChoice(ppd, keyword.c_str()))
                value = marked->choice;
        chooser->setCurrentIndex(chooser->findData(q(value)));
        const bool conflicted = std::any_of(conflicts.begin(), conflicts.end(), [&](const std::string& c) {
            return c.compare(0, keyword.size() + 1, keyword + "=") == 0;
        });
        conflictMarks_[keyword]->setVisible(conflicted);
    }
    QStringList list;
    for (const auto& c : conflicts)
        list << q(c);
    conflictsLabel_->setText(QStringLiteral("These options cannot be used together: %1").arg(list.join(", ")));
    conflictsLabel_->setVisible(!conflicts.empty());
    updating_ = false;
}

void PrintDialog::refreshSummary()
{
    summary_->clear();
    for (auto& tab : panelTabs_) {
        const pde::Summary info = tab.panel->summaryInfo();
        auto* group = new QTreeWidgetItem(summary_, {q(tab.panel->panelName())});
        QFont bold = group->font(0);
        bold.setBold(true);
        group->setFont(0, bold);
        std::vector<std::string> order;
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
}

void PrintDialog::leavePanel(int index)
{
    if (PanelTab* tab = panelAt(index)) {
        std::string error;
        tab->panel->shouldHide();
        if (!tab->panel->saveValuesAndReturnError(&error))
            syslog(LOG_WARNING, "%s: %s", tab->panel->panelName().c_str(), error.c_str());
    }
}

void PrintDialog::tabChanged(int index)
{
    if (updating_)
        return;
    leavePanel(shownTab_);
    shownTab_ = index;
    if (PanelTab* tab = panelAt(index)) {
        if (!tab->viewPlaced) {
            if (QWidget* view = tab->panel->panelView()) {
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

int PrintDialog::print()
{
    lastError_.clear();
    if (!session_) {
        lastError_ = "no printer chosen";
        return 0;
    }
    if (PanelTab* tab = panelAt(tabs_->currentIndex())) {
        std::string error;
        tab->panel->saveValuesAndReturnError(&error);
    }
    for (auto& tab : panelTabs_)
        if (!tab.panel->shouldPrint())
            return 0;
    refreshOptionsTab();
    const std::vector<std::string> conflicts = session_->conflicts();
    if (!conflicts.empty()) {
        QStringList list;
        for (const auto& c : conflicts)
            list << q(c);
        if (!conflictPrompt_ || !conflictPrompt_(list)) {
            lastError_.clear();
            return 0;
        }
    }
    const std::string title = std::filesystem::path(file_).filename().string();
    const int job = session_->print(file_, title, &lastError_);
    if (job == 0)
        syslog(LOG_ERR, "printing %s to %s failed: %s", file_.c_str(), session_->queue().c_str(), lastError_.c_str());
    return job;
}

} // namespace pdehost
