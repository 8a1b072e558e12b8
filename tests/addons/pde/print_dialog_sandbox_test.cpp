// pellora-print's dialog with the real plug-ins against a private cupsd: the queue's
// fixture PPD declares the OM* options (pass-through filter) and its backend records
// argv[5], so each test sees the options a job really carried.
#include "tests/addons/pde/PdeFixture.h"

#include "driver-addons/pdehost/PrintDialog.h"
#include "driver-addons/pdehost/sdk/Stepper.h"
#include "tests/support/cupsd/PrivateCupsd.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

using namespace pdetest;
using namespace std::chrono_literals;
using Options = std::map<std::string, std::string>;

namespace {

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
        options.systemBackends = {};
        options.extraBackends = {{"recorder", PELLORA_SOURCE_DIR "/tests/addons/pde/recorder-backend", 0700}};
        cupsd_ = std::make_unique<testsupport::PrivateCupsd>(options);
        cupsd_->exportServer();
        records_ = cupsd_->folder() + "/records";
        mkdir(records_.c_str(), 0755);
        PpdFixture fixture;
        fixture.attributes = {"*OMBackgroundNumberingSupport: \"true\"", "*OMMaxTrimLockMarginTop: \"40\""};
        fixture.passThrough = cupsd_->passThroughFilter();
        const std::string ppd = cupsd_->folder() + "/omrel.ppd";
        WriteText(ppd, MakePpd(fixture));
        cupsd_->addQueue("omrel", "recorder:" + records_, ppd);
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
        EXPECT_GT(job, 0);
        EXPECT_EQ(cupsd_->waitForJob(job, 60s), IPP_JSTATE_COMPLETED) << cupsd_->errorLog();
        const fs::path file = records_ + "/job-" + std::to_string(job) + ".options";
        std::istringstream words(ReadText(file));
        Options out;
        for (std::string word; words >> word;) {
            const auto equals = word.find('=');
            out[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
        }
        return out;
    }
    static Options OmOnly(const Options& all)
    {
        Options out;
        for (const auto& [key, value] : all)
            if (key.rfind("OM", 0) == 0)
                out[key] = value;
        return out;
    }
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
        return panel ? panel->panelView() : nullptr;
    }
    static void Type(QWidget* view, const char* field, const char* text)
    {
        auto* edit = Child<QLineEdit>(view, field);
        edit->clear();
        QTest::keyClicks(edit, QString::fromLatin1(text));
    }

    static inline std::unique_ptr<TempFolder> clientRoot_;
    static inline std::unique_ptr<testsupport::PrivateCupsd> cupsd_;
    static inline std::string records_;
    static inline std::string document_;
};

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
    dialog.setCallerOptions({{"OMBrightness", "300"}, {"OMContrast", "-7"}});
    ASSERT_TRUE(dialog.setQueue("omrel")) << dialog.lastError();
    ASSERT_EQ(dialog.panels().size(), 3u);
    EXPECT_EQ(dialog.optionChooser("OMBNSize"), nullptr); // a panel shows it
    ASSERT_NE(dialog.optionChooser("Duplex"), nullptr);
    dialog.resize(640, 480);
    SaveScreenshot(&dialog, "pellora-print-options");
    Options expected = kDefaults;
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
    Type(numbering, "textBoxStartNumber", "12a3");
    auto* size = Child<QComboBox>(numbering, "popUpSize");
    size->setCurrentIndex(size->findData("Large"));
    QWidget* cutting = Open(dialog, "TrimLock");
    ASSERT_TRUE(cutting);
    Child<QCheckBox>(cutting, "trimLockValid")->click();
    Type(cutting, "textBoxMarginTop", "45");
    EXPECT_EQ(Child<QLineEdit>(cutting, "textBoxMarginTop")->text(), "40");
    QWidget* colour = Open(dialog, "Colour Balance");
    ASSERT_TRUE(colour);
    Type(colour, "CyanText", "-7");
    QTest::keyClick(Child<QLineEdit>(colour, "CyanText"), Qt::Key_Return);

    dialog.tabs()->setCurrentWidget(dialog.summaryTree());
    QStringList rows;
    for (int i = 0; i < dialog.summaryTree()->topLevelItemCount(); ++i)
        rows << dialog.summaryTree()->topLevelItem(i)->text(0).trimmed();
    const int at = rows.indexOf("Background Numbering");
    ASSERT_GE(at, 0) << rows.join("|").toStdString();
    EXPECT_EQ(rows.mid(at + 1, 4), (QStringList{"Size", "Density", "Color", "Start number"}));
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
    EXPECT_EQ(OmOnly(OptionsOf(cupsd_->submit("omrel", document_, lpOptions))), sent);
}

TEST_F(PrintDialogJobs, SavedOptionsShowInThePanelAndPresetsRestoreIt)
{
    ASSERT_EQ(cupsd_->run({"lpoptions", "-p", "omrel", "-o", "OMBNSize=Large"}).status, 0);
    ASSERT_EQ(cupsd_->run({"lpoptions", "-p", "omrel/proof", "-o", "OMBNSize=Small", "-o", "OMStartNumber=77", "-o",
                           "OMBackgroundNumbering=On"})
                  .status,
              0);
    pdehost::PrintDialog dialog(&Plugins(), document_);
    ASSERT_TRUE(dialog.setQueue("omrel")) << dialog.lastError();
    EXPECT_EQ(dialog.presetChooser()->count(), 2);
    QWidget* numbering = Open(dialog, "Background Numbering");
    ASSERT_TRUE(numbering);
    EXPECT_EQ(Child<QComboBox>(numbering, "popUpSize")->currentText(), "Large (16 pt)");
    EXPECT_FALSE(Child<QCheckBox>(numbering, "functionValid")->isChecked());

    ASSERT_TRUE(dialog.choosePreset("proof"));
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

TEST_F(PrintDialogJobs, AConstraintIsReportedBeforePrinting)
{
    pdehost::PrintDialog dialog(&Plugins(), document_);
    ASSERT_TRUE(dialog.setQueue("omrel")) << dialog.lastError();
    QWidget* cutting = Open(dialog, "TrimLock");
    ASSERT_TRUE(cutting);
    Child<QCheckBox>(cutting, "trimLockValid")->click();
    dialog.tabs()->setCurrentIndex(0);
    QComboBox* duplex = dialog.optionChooser("Duplex");
    ASSERT_TRUE(duplex);
    duplex->setCurrentIndex(duplex->findData("DuplexNoTumble"));
    dialog.resize(640, 480);
    SaveScreenshot(&dialog, "pellora-print-conflict");

    QStringList asked;
    bool answer = false;
    dialog.setConflictPrompt([&](const QStringList& conflicts) {
        asked = conflicts;
        return answer;
    });
    EXPECT_EQ(dialog.print(), 0);
    EXPECT_TRUE(asked.contains("OMTrimLock=On")) << asked.join(", ").toStdString();
    EXPECT_TRUE(asked.contains("Duplex=DuplexNoTumble")) << asked.join(", ").toStdString();

    answer = true;
    const Options sent = OptionsOf(dialog.print());
    EXPECT_EQ(sent.at("OMTrimLock"), "On");
    EXPECT_EQ(sent.at("Duplex"), "DuplexNoTumble");
}

TEST_F(PrintDialogJobs, TheHostPrintsWhenNoPlugInLoads)
{
    std::vector<pdehost::LoadedPlugin> none = pdehost::LoadPlugins(BuiltPlugins(), pde::kAbiVersion + 1);
    ASSERT_TRUE(none.empty());
    pdehost::PrintDialog dialog(&none, document_);
    dialog.setCallerOptions({{"OMBNSize", "Small"}});
    ASSERT_TRUE(dialog.setQueue("omrel")) << dialog.lastError();
    EXPECT_TRUE(dialog.panels().empty());
    const Options sent = OmOnly(OptionsOf(dialog.print()));
    EXPECT_EQ(sent, (Options{{"OMBNSize", "Small"}}));
    EXPECT_FALSE(dialog.setQueue("no-such-queue"));
}

TEST_F(PrintDialogJobs, ProgramRefusesBadArgumentsAndUnknownQueues)
{
    const std::string program = PELLORA_BINARY_DIR "/bin/pellora-print";
    const std::string offscreen = "QT_QPA_PLATFORM=offscreen";
    struct Case {
        std::vector<std::string> argv;
        int status;
        const char* says;
    } cases[] = {
        {{program}, 2, "usage: pellora-print"},
        {{program, "-o", "=x", document_}, 2, "usage: pellora-print"},
        {{program, document_, "another"}, 2, "usage: pellora-print"},
        {{program, "-d", "no-such-queue", document_}, 1, "unknown printer no-such-queue"},
    };
    for (const auto& c : cases) {
        const auto result = testsupport::RunProgram(c.argv, {cupsd_->serverEnv(), offscreen});
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    }
}
