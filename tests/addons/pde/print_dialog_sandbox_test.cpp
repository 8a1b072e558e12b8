// pellora-print's dialog with the real plug-ins against a private cupsd: the queue's
// fixture PPD declares the OM* options (pass-through filter) and its backend records
// argv[5], so each test sees the options a job really carried.
#include "tests/addons/pde/PdeFixture.h"

#include "driver-addons/pdehost/PrintDialog.h"
#include "driver-addons/pdehost/sdk/Stepper.h"
#include "tests/support/cupsd/PrivateCupsd.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

using namespace pdetest;
using namespace std::chrono_literals;
using Options = std::map<std::string, std::string>;

namespace {

// The palette is built from fixed colours rather than taken from the desktop, so the dark
// screenshots do not depend on the machine's theme.
QPalette DarkPalette()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x33));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Button, QColor(0x3c, 0x3c, 0x3c));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0x8e, 0xe6));
    dark.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    // Setting a role without a group, as above, also sets its disabled colour, so these greys have
    // to come last or they would be overwritten.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    return dark;
}

// Saves the widget as <name>.png and, under a dark theme, <name>-dark.png.
void SaveLightAndDark(QWidget* widget, const std::string& name)
{
    // The palette belongs to the whole application, so the one in use is kept and put back;
    // otherwise later screenshots would come out dark.
    SaveScreenshot(widget, name);
    const QPalette light = QApplication::palette();
    QApplication::setPalette(DarkPalette());
    SaveScreenshot(widget, name + "-dark");
    QApplication::setPalette(light);
}

// Answers the next question box while `act` runs, as a user would: what it asked is
// kept, its screenshots are saved, then `answer` acts on it.
struct Question {
    QString text;
    // Stays NoButton when the box has no default button, so a test that expects No fails in that
    // case too.
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    // Stays false when no box came up while the action ran; tests check it before they trust the
    // other fields.
    bool asked = false;
};
// A modal box runs its own event loop, so `act` does not return until the box is answered. The
// timer is started first and fires inside that nested loop, where it finds the box and answers it.
Question AnswerQuestion(const std::string& screenshot, const std::function<void(QMessageBox*)>& answer,
                        const std::function<void()>& act)
{
    Question seen;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The box may not be up yet, or may not be shown yet; the next tick, 10 ms later, looks
        // again.
        if (!box || !box->isVisible())
            return;
        // Stopped before anything else, because taking screenshots may run events and another tick
        // would answer the same box twice.
        watch.stop();
        seen.asked = true;
        seen.text = box->text();
        QPushButton* chosen = box->defaultButton();
        seen.defaultButton = chosen ? box->standardButton(chosen) : QMessageBox::NoButton;
        if (!screenshot.empty())
            SaveLightAndDark(box, screenshot);
        answer(box);
    });
    watch.start();
    act();
    // Needed when no box appeared, since the timer is then still running.
    watch.stop();
    return seen;
}
void PressEnter(QMessageBox* box)
{
    // Return goes to the box and not to a chosen button, so what it does depends on which button
    // is the default. That is what the tests using it want to find out.
    QTest::keyClick(box, Qt::Key_Return);
}
// The box must offer the button asked for, as the result of the lookup is used directly.
std::function<void(QMessageBox*)> Click(QMessageBox::StandardButton which)
{
    return [which](QMessageBox* box) { box->button(which)->click(); };
}

// One private scheduler, its queues and one client home serve every test of the suite in a
// process, so jobs and saved options outlive the test that made them. "omrel" has the OM* options,
// "plain" has no printer description and "laser" has a generic one.
class PrintDialogJobs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Saved lpoptions live in $HOME/.cups (root's too) or CUPS_SERVERROOT: private
        // ones, set before libcups first reads them.
        clientRoot_ = std::make_unique<TempFolder>();
        setenv("HOME", clientRoot_->path().c_str(), 1);
        setenv("CUPS_SERVERROOT", clientRoot_->path().c_str(), 1);
        EnsureApplication();
        testsupport::CupsdOptions options;
        // With no system backends, the recorder is the only backend set up here, so these jobs go
        // to files and not to a device.
        options.systemBackends = {};
        options.extraBackends = {{"recorder", PELLORA_SOURCE_DIR "/tests/addons/pde/recorder-backend", 0700}};
        cupsd_ = std::make_unique<testsupport::PrivateCupsd>(options);
        cupsd_->exportServer();
        records_ = cupsd_->folder() + "/records";
        mkdir(records_.c_str(), 0755);
        PpdFixture fixture;
        // The second attribute lowers the largest top margin to 40, which is why a typed 45
        // becomes 40 in the edit test.
        fixture.attributes = {"*OMBackgroundNumberingSupport: \"true\"", "*OMMaxTrimLockMarginTop: \"40\""};
        // The filter's path comes from the running scheduler and is written into the PPD text, so
        // this has to be set after the scheduler is made and before MakePpd.
        fixture.passThrough = cupsd_->passThroughFilter();
        const std::string ppd = cupsd_->folder() + "/omrel.ppd";
        WriteText(ppd, MakePpd(fixture));
        // The part of the device URI after "recorder:" is the folder where the backend leaves
        // job-<id>.options, which OptionsOf reads.
        cupsd_->addQueue("omrel", "recorder:" + records_, ppd);
        cupsd_->addQueue("plain", "recorder:" + records_);
        cupsd_->addQueue("laser", "recorder:" + records_, cupsd_->testPpd());
        document_ = cupsd_->folder() + "/document.txt";
        WriteText(document_, "background numbers and trim marks\n");
    }
    static void TearDownTestSuite()
    {
        cupsd_.reset();
        clientRoot_.reset();
    }

    // The options the backend got for the job.
    static Options OptionsOf(int job)
    {
        // print() returns 0 when it sent nothing, so this catches a job that was never made before
        // the wait below.
        EXPECT_GT(job, 0);
        // The record is read only once the job has completed, when the backend has finished with
        // it. On a failure the scheduler's log is printed as the likeliest explanation.
        EXPECT_EQ(cupsd_->waitForJob(job, 60s), IPP_JSTATE_COMPLETED) << cupsd_->errorLog();
        const fs::path file = records_ + "/job-" + std::to_string(job) + ".options";
        std::istringstream words(ReadFile(file));
        Options out;
        // Words are split at white space: "OMBNSize=Large" gives the key OMBNSize with the value
        // Large, and a word without "=" gives a key with an empty value. Only the first "="
        // splits, and a repeated key keeps its last value.
        for (std::string word; words >> word;) {
            const auto equals = word.find('=');
            out[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
        }
        return out;
    }
    // Keeps the keys that begin with "OM", as the search is tied to position 0. The scheduler and
    // libcups add options of their own to a job, which would spoil a comparison of whole maps.
    static Options OmOnly(const Options& all)
    {
        Options out;
        for (const auto& [key, value] : all)
            if (key.rfind("OM", 0) == 0)
                out[key] = value;
        return out;
    }
    // Reports a missing panel as a test failure and returns null instead of stopping, so callers
    // still have to check what they get.
    static pde::Panel* PanelNamed(pdehost::PrintDialog& dialog, const std::string& name)
    {
        for (auto* panel : dialog.panels())
            if (panel->panelName() == name)
                return panel;
        ADD_FAILURE() << "no panel " << name;
        return nullptr;
    }
    // Opens the panel's tab as a user would; its view.
    static QWidget* Open(pdehost::PrintDialog& dialog, const std::string& name)
    {
        pde::Panel* panel = PanelNamed(dialog, name);
        dialog.tabs()->setCurrentIndex(dialog.tabOf(panel));
        // Null when there is no such panel; tests assert on the view before they look for fields
        // in it.
        return panel ? panel->panelView() : nullptr;
    }
    // TrimLock on and two-sided printing: a pair the fixture's description forbids.
    static void MakeConflict(pdehost::PrintDialog& dialog)
    {
        // The assertions in here leave only this helper, not the test that called it; a test goes
        // on after a failed one.
        QWidget* cutting = Open(dialog, "TrimLock");
        ASSERT_TRUE(cutting);
        // A click toggles the box, so this turns trimming on only if it was off, as it is by
        // default.
        Child<QCheckBox>(cutting, "trimLockValid")->click();
        dialog.tabs()->setCurrentIndex(0);
        QComboBox* duplex = dialog.optionChooser("Duplex");
        ASSERT_TRUE(duplex);
        // Choices are found by their PPD keyword, not by the label shown: DuplexNoTumble appears
        // to the user as "Long Edge".
        duplex->setCurrentIndex(duplex->findData("DuplexNoTumble"));
        // isHidden() is used because the dialog may not be on screen yet; isVisible() is false for
        // every child of an unshown window.
        ASSERT_FALSE(dialog.conflictBanner()->isHidden());
    }
    // The Summary tab's lines as shown: "title", or "title: value" with `values`.
    static QStringList SummaryRows(pdehost::PrintDialog& dialog, bool values)
    {
        // This changes the current tab, so a caller that needs a panel's tab has to open it again
        // afterwards.
        dialog.tabs()->setCurrentWidget(dialog.summaryTree());
        QStringList rows;
        for (int i = 0; i < dialog.summaryTree()->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = dialog.summaryTree()->topLevelItem(i);
            const QString value = item->text(1);
            // Trimming drops any indent from the title. "Two-Sided" with the value "Short Edge"
            // gives "Two-Sided: Short Edge", while a row with no value, such as a heading, stays a
            // bare title in both modes.
            rows << item->text(0).trimmed() + (values && !value.isEmpty() ? ": " + value : QString());
        }
        return rows;
    }
    // Sends key presses one at a time so that the field's own input checks run, which setting the
    // text from code would pass by. The field is emptied first, or the keys would add to the old
    // value.
    static void Type(QWidget* view, const char* field, const char* text)
    {
        auto* edit = Child<QLineEdit>(view, field);
        edit->clear();
        QTest::keyClicks(edit, QString::fromLatin1(text));
    }

    // Held by pointer so that they can be made in SetUpTestSuite and destroyed in
    // TearDownTestSuite, not at program start and exit.
    static inline std::unique_ptr<TempFolder> clientRoot_;
    static inline std::unique_ptr<testsupport::PrivateCupsd> cupsd_;
    static inline std::string records_;
    static inline std::string document_;
};

// What an "omrel" job carries when nothing was changed. Tests copy the map and override only what
// they edit, so an option that changes by accident fails the comparison as well.
const Options kDefaults = {
    {"OMBackgroundNumbering", "Off"}, {"OMBNSize", "Medium"},   {"OMBNDensity", "Normal"},
    {"OMBNColor", "Black"},           {"OMStartNumber", "1"},   {"OMTrimLock", "Off"},
    {"OMImageDirectionPriority", "LongEdgeFeed"},               {"OMPrintPosition", "Center"},
    {"OMTopMargin", "5"},             {"OMBottomMargin", "5"},  {"OMLeftMargin", "3"},
    {"OMRightMargin", "3"},           {"OMBrightness", "0"},    {"OMContrast", "0"},
    {"OMBlack", "0"},                 {"OMCyan", "0"},          {"OMMagenta", "0"},
    {"OMYellow", "0"},
};

} // namespace

TEST_F(PrintDialogJobs, PrintingWithoutOpeningATabCarriesEveryDefault)
{
    pdehost::PrintDialog dialog(&Plugins(), document_);
    // Caller options are given before the queue is chosen, and no tab is opened: the panels have
    // to check and pass on values that the user never looked at.
    dialog.setCallerOptions({{"OMBrightness", "300"}, {"OMContrast", "-7"}});
    ASSERT_TRUE(dialog.setQueue("omrel")) << dialog.lastError();
    ASSERT_EQ(dialog.panels().size(), 3u);
    EXPECT_EQ(dialog.optionChooser("OMBNSize"), nullptr); // a panel shows it
    ASSERT_NE(dialog.optionChooser("Duplex"), nullptr);
    dialog.resize(640, 480);
    SaveScreenshot(&dialog, "pellora-print-options");
    Options expected = kDefaults;
    // 300 is above the range and is cut to 100; -7 lies inside it and goes through unchanged.
    expected["OMBrightness"] = "100"; // clamped to the range
    expected["OMContrast"] = "-7";
    EXPECT_EQ(OmOnly(OptionsOf(dialog.print())), expected);
}

TEST_F(PrintDialogJobs, EditsArriveAsTypedAndEqualThoseOfLp)
{
    pdehost::PrintDialog dialog(&Plugins(), document_);
    ASSERT_TRUE(dialog.setQueue("omrel")) << dialog.lastError();
    QWidget* numbering = Open(dialog, "Background Numbering");
    ASSERT_TRUE(numbering);
    Child<QCheckBox>(numbering, "functionValid")->click();
    // The letter is refused as it is typed and the digits around it stay, so the job carries 123.
    Type(numbering, "textBoxStartNumber", "12a3");
    auto* size = Child<QComboBox>(numbering, "popUpSize");
    size->setCurrentIndex(size->findData("Large"));
    QWidget* cutting = Open(dialog, "TrimLock");
    ASSERT_TRUE(cutting);
    Child<QCheckBox>(cutting, "trimLockValid")->click();
    // 45 passes the limit of 40 set in the fixture's PPD. The field itself shows 40 at once, so
    // the user sees the value that will be sent.
    Type(cutting, "textBoxMarginTop", "45");
    EXPECT_EQ(Child<QLineEdit>(cutting, "textBoxMarginTop")->text(), "40");
    QWidget* colour = Open(dialog, "Colour Balance");
    ASSERT_TRUE(colour);
    Type(colour, "CyanText", "-7");
    // Return ends the edit in this field, as a user would do after typing a value.
    QTest::keyClick(Child<QLineEdit>(colour, "CyanText"), Qt::Key_Return);

    dialog.tabs()->setCurrentIndex(0);
    QComboBox* duplex = dialog.optionChooser("Duplex");
    ASSERT_TRUE(duplex);
    duplex->setCurrentIndex(duplex->findData("DuplexTumble"));
    const QStringList titles = SummaryRows(dialog, false);
    const int at = titles.indexOf("Background Numbering");
    ASSERT_GE(at, 0) << titles.join("|").toStdString();
    // The four rows must follow the panel's heading directly and in this order.
    EXPECT_EQ(titles.mid(at + 1, 4), (QStringList{"Size", "Density", "Color", "Start number"}));
    const QStringList rows = SummaryRows(dialog, true);
    // The printer's options by the labels of their tab, then what else the job carries,
    // and nothing the job does not carry.
    const int printerAt = rows.indexOf("Printer Options");
    ASSERT_GE(printerAt, 0) << rows.join("|").toStdString();
    EXPECT_TRUE(rows.contains("Two-Sided: Short Edge")) << rows.join("|").toStdString();
    EXPECT_TRUE(rows.contains("Media Size: A4")) << rows.join("|").toStdString();
    const int jobAt = rows.indexOf("Job options");
    ASSERT_GT(jobAt, printerAt) << rows.join("|").toStdString();
    QStringList carried;
    // Collects what the two earlier sections do not show: the OM* options belong to the panels,
    // and Duplex and PageSize were checked above by their labels.
    for (const auto& [key, value] : dialog.jobOptions()) {
        const QString name = QString::fromStdString(key);
        EXPECT_FALSE(name.startsWith("printer-") || name.startsWith("marker-") || name == "device-uri") << key;
        if (!name.startsWith("OM") && name != "Duplex" && name != "PageSize")
            carried << name + ": " + QString::fromStdString(value);
    }
    // Takes all rows to the end, so "Job options" has to be the last section and must list these
    // entries in the same order as jobOptions().
    EXPECT_EQ(rows.mid(jobAt + 1), carried);
    for (const QString& row : rows)
        EXPECT_FALSE(row.startsWith("printer-") || row.startsWith("device-uri")) << row.toStdString();
    dialog.resize(640, 520);
    SaveScreenshot(&dialog, "pellora-print-summary");

    const Options sent = OmOnly(OptionsOf(dialog.print()));
    Options expected = kDefaults;
    expected["OMBackgroundNumbering"] = "On";
    expected["OMStartNumber"] = "123";
    expected["OMBNSize"] = "Large";
    expected["OMTrimLock"] = "On";
    expected["OMTopMargin"] = "40";
    expected["OMCyan"] = "-7";
    EXPECT_EQ(sent, expected);

    std::vector<std::string> lpOptions;
    for (const auto& [key, value] : sent)
        lpOptions.push_back(key + "=" + value);
    // The very options the dialog sent go through the command-line route and must reach the
    // backend unchanged, so both ways of printing agree.
    EXPECT_EQ(OmOnly(OptionsOf(cupsd_->submit("omrel", document_, lpOptions))), sent);
}

TEST_F(PrintDialogJobs, SavedOptionsShowInThePanelAndPresetsRestoreIt)
{
    // One set of options is saved for the queue itself and another for its instance "proof", with
    // different sizes, so the test can tell which of them the panel shows.
    ASSERT_EQ(cupsd_->run({"lpoptions", "-p", "omrel", "-o", "OMBNSize=Large"}).status, 0);
    ASSERT_EQ(cupsd_->run({"lpoptions", "-p", "omrel/proof", "-o", "OMBNSize=Small", "-o", "OMStartNumber=77", "-o",
                           "OMBackgroundNumbering=On"})
                  .status,
              0);
    pdehost::PrintDialog dialog(&Plugins(), document_);
    ASSERT_TRUE(dialog.setQueue("omrel")) << dialog.lastError();
    // Two entries: the queue without a preset, and "proof".
    EXPECT_EQ(dialog.presetChooser()->count(), 2);
    QWidget* numbering = Open(dialog, "Background Numbering");
    ASSERT_TRUE(numbering);
    EXPECT_EQ(Child<QComboBox>(numbering, "popUpSize")->currentText(), "Large (16 pt)");
    EXPECT_FALSE(Child<QCheckBox>(numbering, "functionValid")->isChecked());

    ASSERT_TRUE(dialog.choosePreset("proof"));
    // The view was fetched before the preset was chosen. Choosing one has to update the open
    // panel's widgets in place, as a replaced view would leave this pointer stale.
    EXPECT_EQ(Child<QComboBox>(numbering, "popUpSize")->currentText(), "Small (8 pt)");
    EXPECT_EQ(Child<QLineEdit>(numbering, "textBoxStartNumber")->text(), "77");
    EXPECT_TRUE(Child<QCheckBox>(numbering, "functionValid")->isChecked());
    dialog.resize(640, 480);
    SaveScreenshot(&dialog, "pellora-print-tallyplate");
    const Options sent = OmOnly(OptionsOf(dialog.print()));
    EXPECT_EQ(sent.at("OMBNSize"), "Small");
    EXPECT_EQ(sent.at("OMStartNumber"), "77");
    EXPECT_EQ(sent.at("OMBackgroundNumbering"), "On");
}

TEST_F(PrintDialogJobs, AConstraintIsReportedInThePrintersWordsBeforePrinting)
{
    pdehost::PrintDialog dialog(&Plugins(), document_);
    ASSERT_TRUE(dialog.setQueue("omrel")) << dialog.lastError();
    MakeConflict(dialog);

    // Both tabs that hold one of the options are marked; the text uses the labels.
    const QString expected = "These settings cannot be used together: Two-Sided: Long Edge; TrimLock: On";
    EXPECT_EQ(dialog.conflictBanner()->text(), expected);
    EXPECT_FALSE(dialog.conflictBanner()->isHidden());
    const int trimTab = dialog.tabOf(PanelNamed(dialog, "TrimLock"));
    // Tab 0 holds Duplex and the other tab holds TrimLock. A panel with no part in the conflict
    // must stay unmarked, which the check after the loop covers.
    for (int tab : {0, trimTab}) {
        EXPECT_FALSE(dialog.tabs()->tabIcon(tab).isNull()) << tab;
        EXPECT_EQ(dialog.tabs()->tabToolTip(tab), expected) << tab;
    }
    EXPECT_TRUE(dialog.tabs()->tabIcon(dialog.tabOf(PanelNamed(dialog, "Colour Balance"))).isNull());
    EXPECT_FALSE(Child<QLabel>(dialog.optionsTab(), "Duplex-conflict")->isHidden());
    dialog.resize(640, 480);
    // Also under a dark theme: the banner and marks take the palette's colours.
    SaveLightAndDark(&dialog, "pellora-print-conflict");

    QStringList asked;
    bool answer = false;
    // The prompt holds both variables by reference, so changing `answer` later changes its reply
    // without setting it again.
    dialog.setConflictPrompt([&](const QStringList& conflicts) {
        asked = conflicts;
        return answer;
    });
    // A refusal gives 0 in place of a job id. The prompt gets the settings as separate entries,
    // while the banner joins them with "; ".
    EXPECT_EQ(dialog.print(), 0);
    EXPECT_EQ(asked, (QStringList{"Two-Sided: Long Edge", "TrimLock: On"}));

    answer = true;
    // The user's consent overrides the conflict, and both settings reach the backend as they were
    // chosen.
    const Options sent = OptionsOf(dialog.print());
    EXPECT_EQ(sent.at("OMTrimLock"), "On");
    EXPECT_EQ(sent.at("Duplex"), "DuplexNoTumble");
    EXPECT_EQ(dialog.exitStatus(), 0);
}

TEST_F(PrintDialogJobs, TheHostPrintsWhenNoPlugInLoads)
{
    // Asking for a version that no bundle has is a simple way to get an empty list from the real
    // loader.
    std::vector<pdehost::LoadedPlugin> none = pdehost::LoadPlugins(BuiltPlugins(), pde::kAbiVersion + 1);
    ASSERT_TRUE(none.empty());
    pdehost::PrintDialog dialog(&none, document_);
    dialog.setCallerOptions({{"OMBNSize", "Small"}});
    ASSERT_TRUE(dialog.setQueue("omrel")) << dialog.lastError();
    EXPECT_TRUE(dialog.panels().empty());
    const Options sent = OmOnly(OptionsOf(dialog.print()));
    // With no panel to add defaults, the job carries the caller's one option and no other OM*
    // option.
    EXPECT_EQ(sent, (Options{{"OMBNSize", "Small"}}));
    EXPECT_FALSE(dialog.setQueue("no-such-queue"));
}

TEST_F(PrintDialogJobs, ProgramRefusesBadArguments)
{
    const std::string program = PELLORA_BINARY_DIR "/bin/pellora-print";
    // Lets Qt start without a display, so a run without a desktop fails on its arguments and not
    // on the missing screen.
    const std::string offscreen = "QT_QPA_PLATFORM=offscreen";
    // In turn: an option with no name before the "=", two documents where one is accepted, and an
    // unknown flag. Each must end with status 2 and the usage text.
    const std::vector<std::string> cases[] = {
        {program, "-o", "=x", document_},
        {program, document_, "another"},
        {program, "-x", document_},
    };
    for (const auto& argv : cases) {
        const auto result = testsupport::RunProgram(argv, {cupsd_->serverEnv(), offscreen});
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_NE(result.output.find("usage: pellora-print"), std::string::npos) << result.output;
    }
}

// A document that cannot be read and an unknown printer are said in the dialog; no job
// reaches CUPS and the outcome is a failure. Escape cancels.
TEST_F(PrintDialogJobs, ProblemsShowInTheDialogAndSendNothing)
{
    const std::string missing = cupsd_->folder() + "/no-such-report.pdf";
    // It exists but is not a regular file, so it must get its own message and not the one for a
    // missing file.
    const std::string unreadable = cupsd_->folder() + "/records"; // a folder
    struct Case {
        std::string file;
        std::string queue;
        std::string says;
    } cases[] = {
        {missing, "omrel", "Cannot read " + missing + ": No such file or directory"},
        {unreadable, "omrel", unreadable + " is not a file that can be printed."},
        {document_, "no-such-queue", "Unknown printer no-such-queue."},
    };
    for (const Case& c : cases) {
        pdehost::PrintDialog dialog(&Plugins(), c.file);
        // The result is left unchecked because the last case names an unknown queue on purpose.
        dialog.setQueue(c.queue);
        EXPECT_EQ(dialog.problemBanner()->text().toStdString(), c.says);
        EXPECT_FALSE(dialog.problemBanner()->isHidden());
        EXPECT_FALSE(dialog.printButton()->isEnabled()) << c.says;
        // Called directly, past the disabled button, so print() has to refuse by itself. Status 2
        // marks the failure, as against 1 for a cancelled dialog and 0 for a printed job.
        EXPECT_EQ(dialog.print(), 0) << c.says;
        EXPECT_EQ(dialog.exitStatus(), 2) << c.says;
    }
    {
        pdehost::PrintDialog dialog(&Plugins(), missing);
        ASSERT_TRUE(dialog.setQueue("omrel"));
        dialog.resize(640, 480);
        SaveScreenshot(&dialog, "pellora-print-missing-file");
    }
    // "-W all" includes finished jobs and has to come before "-o". Empty output therefore means
    // that this scheduler has had no job at all since it was set up.
    EXPECT_EQ(cupsd_->run({"lpstat", "-W", "all", "-o"}).output, "");

    pdehost::PrintDialog dialog(&Plugins(), document_);
    ASSERT_TRUE(dialog.setQueue("omrel"));
    EXPECT_EQ(dialog.windowTitle(), "Print document.txt");
    // The dialog has to be shown first, or the check that Escape closed it would pass without
    // Escape doing anything.
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(dialog.exitStatus(), 1);
}

// A queue whose printer description lacks the plug-ins' options gets none of them,
// though the TrimLock panel shows for every printer.
TEST_F(PrintDialogJobs, AQueueWithoutThePlugInsOptionsGetsNoneOfThem)
{
    // A raw queue, and a generic printer description with none of their options.
    for (const char* queue : {"plain", "laser"}) {
        SCOPED_TRACE(queue);
        pdehost::PrintDialog dialog(&Plugins(), document_);
        // An ordinary option that must still arrive, so the test can tell dropping the OM* options
        // from dropping everything.
        dialog.setCallerOptions({{"media", "A4"}});
        ASSERT_TRUE(dialog.setQueue(queue)) << dialog.lastError();
        // The panels that show (TrimLock shows for every printer) are disabled and say
        // why; the Summary lists nothing of them.
        ASSERT_NE(PanelNamed(dialog, "TrimLock"), nullptr);
        // Read before the loop, because reading the Summary switches tabs and the loop relies on
        // the tab that Open has just selected.
        const QStringList rows = SummaryRows(dialog, true);
        for (pde::Panel* panel : dialog.panels()) {
            const QString name = QString::fromStdString(panel->panelName());
            QWidget* view = Open(dialog, panel->panelName());
            ASSERT_TRUE(view) << panel->panelName();
            EXPECT_FALSE(view->isEnabled()) << panel->panelName();
            // The label is looked for on the tab page and not in the panel's view, which is the
            // part that is disabled.
            const auto* why = dialog.tabs()->currentWidget()->findChild<QLabel*>("notOffered");
            ASSERT_TRUE(why) << panel->panelName();
            EXPECT_EQ(why->text(), QString("This printer does not offer %1.").arg(name));
            EXPECT_FALSE(rows.contains(name)) << rows.join("|").toStdString();
            if (name == "TrimLock")
                SaveLightAndDark(&dialog, std::string("pellora-print-not-offered-") + queue);
        }
        for (const QString& row : rows)
            EXPECT_FALSE(row.startsWith("OM")) << row.toStdString();
        const Options sent = OptionsOf(dialog.print());
        EXPECT_EQ(OmOnly(sent), Options{});
        EXPECT_EQ(sent.at("media"), "A4");
    }
}

// A preset saved in the dialog is an lpoptions instance: lp prints with it, the dialog
// lists and chooses it again, and deleting removes it.
TEST_F(PrintDialogJobs, PresetsAreInstancesThatLpUses)
{
    // libcups keeps a user's instances in $HOME/.cups/lpoptions (root's too, with HOME set).
    const std::string lpoptions = clientRoot_->path().string() + "/.cups/lpoptions";
    {
        pdehost::PrintDialog dialog(&Plugins(), document_);
        ASSERT_TRUE(dialog.setQueue("omrel")) << dialog.lastError();
        QWidget* numbering = Open(dialog, "Background Numbering");
        ASSERT_TRUE(numbering);
        Child<QCheckBox>(numbering, "functionValid")->click();
        Type(numbering, "textBoxStartNumber", "42");
        // A name with a space is refused with a message; the lpoptions file separates its fields
        // by spaces, so such a name could not be read back.
        EXPECT_FALSE(dialog.savePreset("two words"));
        EXPECT_FALSE(dialog.lastError().empty());
        ASSERT_TRUE(dialog.savePreset("numbered")) << dialog.lastError();
        EXPECT_EQ(dialog.presetChooser()->currentText(), "numbered");
        EXPECT_TRUE(dialog.deletePresetButton()->isEnabled());
    }
    // Saved instances are lines of the form "Dest queue/instance options", so this text shows that
    // the preset was stored under the right queue.
    EXPECT_NE(ReadFile(lpoptions).find("Dest omrel/numbered"), std::string::npos) << ReadFile(lpoptions);

    // lp alone, as any other application's dialog would.
    const auto lp = cupsd_->run({"lp", "-d", "omrel/numbered", document_});
    ASSERT_EQ(lp.status, 0) << lp.output;
    const std::string marker = "request id is omrel-";
    const auto id = lp.output.find(marker);
    ASSERT_NE(id, std::string::npos) << lp.output;
    // From "request id is omrel-12 (1 file(s))" the number is read right after the marker, and
    // atoi stops at the space, giving 12.
    const Options byLp = OmOnly(OptionsOf(std::atoi(lp.output.c_str() + id + marker.size())));
    EXPECT_EQ(byLp.at("OMBackgroundNumbering"), "On");
    EXPECT_EQ(byLp.at("OMStartNumber"), "42");

    // A new dialog has to find the preset in the saved file, as the one that made it is already
    // gone.
    pdehost::PrintDialog dialog(&Plugins(), document_);
    ASSERT_TRUE(dialog.setQueue("omrel")) << dialog.lastError();
    ASSERT_GE(dialog.presetChooser()->findText("numbered"), 0);
    ASSERT_TRUE(dialog.choosePreset("numbered"));
    // Panels not opened keep their defaults; the preset's values are there.
    Options expected = kDefaults;
    expected["OMBackgroundNumbering"] = "On";
    expected["OMStartNumber"] = "42";
    EXPECT_EQ(OmOnly(OptionsOf(dialog.print())), expected);

    ASSERT_TRUE(dialog.deletePreset()) << dialog.lastError();
    // The preset has to go from both the list and the file; if it stayed in the file, the next
    // dialog would show it again.
    EXPECT_EQ(dialog.presetChooser()->findText("numbered"), -1);
    EXPECT_EQ(dialog.presetChooser()->currentIndex(), 0);
    EXPECT_EQ(ReadFile(lpoptions).find("omrel/numbered"), std::string::npos) << ReadFile(lpoptions);
}

// Enter on the question about conflicts answers No: nothing is sent.
TEST_F(PrintDialogJobs, EnterOnPrintAnywayPrintsNothing)
{
    // Finished jobs are listed too, so a job that went through quickly would still show. Comparing
    // the list before and after keeps jobs of other tests out of the result.
    const auto jobs = [] { return cupsd_->run({"lpstat", "-W", "all", "-o"}).output; };
    const std::string before = jobs();
    pdehost::PrintDialog dialog(&Plugins(), document_);
    ASSERT_TRUE(dialog.setQueue("omrel")) << dialog.lastError();
    MakeConflict(dialog);
    dialog.resize(640, 480);
    dialog.show();
    // No prompt was set on this dialog, so the click brings up its own message box and returns
    // only after Enter has answered it.
    const Question question =
        AnswerQuestion("pellora-print-print-anyway", PressEnter, [&] { dialog.printButton()->click(); });
    ASSERT_TRUE(question.asked);
    EXPECT_EQ(question.text, "These settings cannot be used together:\n\nTwo-Sided: Long Edge\nTrimLock: On\n\n"
                             "Print anyway?");
    EXPECT_EQ(question.defaultButton, QMessageBox::No);
    EXPECT_EQ(dialog.jobId(), 0);
    // Refusing keeps the dialog open, so the user can mend the settings and try again.
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(jobs(), before);
}

// Saving a preset the dialog marks as conflicting asks first (No by default; No saves
// nothing); Delete asks too (No keeps the preset).
TEST_F(PrintDialogJobs, AConflictingPresetAndDeletingOneAreAskedFirst)
{
    const std::string lpoptions = clientRoot_->path().string() + "/.cups/lpoptions";
    // Reads the file anew on each call, so it tells what is stored and not what the dialog shows.
    const auto saved = [&] { return ReadFile(lpoptions).find("Dest omrel/clash") != std::string::npos; };
    pdehost::PrintDialog dialog(&Plugins(), document_);
    ASSERT_TRUE(dialog.setQueue("omrel")) << dialog.lastError();
    MakeConflict(dialog);
    // Counts how often a name is asked for. The conflict question comes first, so the count stays
    // 0 through both refusals and becomes 1 only after Yes.
    int named = 0;
    dialog.setPresetNamePrompt([&]() -> std::optional<std::string> {
        ++named;
        return "clash";
    });
    dialog.resize(640, 480);
    dialog.show();
    const auto save = [&] { dialog.savePresetButton()->click(); };

    // The order matters: both refusals run first and must change nothing, and Yes comes last
    // because it does change something. The same table then drives the deletion below.
    struct Case {
        std::function<void(QMessageBox*)> answer;
        bool saves;
    } cases[] = {{PressEnter, false}, {Click(QMessageBox::No), false}, {Click(QMessageBox::Yes), true}};
    for (const Case& c : cases) {
        const Question question = AnswerQuestion(c.saves ? "pellora-print-save-conflict" : "", c.answer, save);
        ASSERT_TRUE(question.asked);
        EXPECT_EQ(question.text, "These settings cannot be used together:\n\nTwo-Sided: Long Edge\nTrimLock: On\n\n"
                                 "Save the preset anyway?");
        EXPECT_EQ(question.defaultButton, QMessageBox::No);
        EXPECT_EQ(named, c.saves ? 1 : 0);
        EXPECT_EQ(saved(), c.saves) << ReadFile(lpoptions);
        EXPECT_EQ(dialog.presetChooser()->findText("clash") >= 0, c.saves);
    }
    ASSERT_EQ(dialog.presetChooser()->currentText(), "clash");

    const auto remove = [&] { dialog.deletePresetButton()->click(); };
    // Here `saves` stands for the Yes answer, so the expectations are reversed: the preset must
    // survive Enter and No and be gone after Yes.
    for (const Case& c : cases) {
        const Question question = AnswerQuestion(c.saves ? "pellora-print-delete-preset" : "", c.answer, remove);
        ASSERT_TRUE(question.asked);
        EXPECT_EQ(question.text, "Delete the preset clash?");
        EXPECT_EQ(question.defaultButton, QMessageBox::No);
        EXPECT_EQ(saved(), !c.saves) << ReadFile(lpoptions);
        EXPECT_EQ(dialog.presetChooser()->findText("clash") >= 0, !c.saves);
    }
    // After the deletion the chooser falls back to its first entry, the queue without a preset.
    EXPECT_EQ(dialog.presetChooser()->currentIndex(), 0);
}
