// The background-numbering plug-in, loaded from the build through pdehost.
#include "tests/addons/pde/PdeFixture.h"

#include "driver-addons/pdehost/sdk/Stepper.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace pdetest;

namespace {

// Exercises the background-numbering panel through its widgets and a test host, from the attribute
// that makes it available to the values it saves. Creating the panel fills in missing settings,
// showing its view loads them into the widgets, and a save writes the widgets back. One rule cuts
// across that path: on a monochrome printer the stored colour is put back to Black by restoring,
// summarising and printing too, without a save. Tests therefore plant settings first, then build
// the panel, and assert the view before using a child.
const char* kGate = "*OMBackgroundNumberingSupport: \"true\"";

// A printer description that passes the support gate. The colour text is "True" or "False" and
// decides whether the colour pop-up offers four inks or only Black.
PpdFixture Supported(const std::string& color = "False")
{
    PpdFixture fixture;
    fixture.color = color;
    fixture.attributes = {kGate};
    return fixture;
}

// Titles in list order, so comparing them also catches items that were moved.
QStringList Items(QComboBox* box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// Greyed labels stay enabled and change only their text colour, so isEnabled would not tell them
// apart.
bool Grey(QLabel* label)
{
    return label->palette().color(QPalette::WindowText) == QColor(Qt::lightGray);
}

// The panel with its view built and shown once.
struct ShownPanel {
    // The view is built before willShow, which has no widgets to fill until then. Without a panel
    // the view stays null, and the tests stop at their assertion on it.
    explicit ShownPanel(TestHost& host)
        : panel(OnePanel("Tallyplate", &host))
    {
        if (!panel)
            return;
        view = panel->panelView();
        panel->willShow();
    }
    template <class W>
    W* child(const char* name) { return Child<W>(view, name); }
    // The old digits must be gone before the first key arrives: typing 12a3 is expected to give
    // 123, and a leftover 1 in front would make it 1123.
    void type(const char* text)
    {
        auto* box = child<QLineEdit>("textBoxStartNumber");
        box->clear();
        QTest::keyClicks(box, QString::fromLatin1(text));
    }
    std::unique_ptr<pde::Panel> panel;
    QWidget* view = nullptr;
};

} // namespace

TEST(Tallyplate, SupportGateOpensOnlyForExactTrue)
{
    // The comparison is case-sensitive: "True" yields no panel, just like a missing attribute or
    // no printer description at all.
    struct Case {
        const char* name;
        std::optional<PpdFixture> ppd;
        size_t panels;
    } cases[] = {
        {"true", Supported(), 1},
        {"True", PpdFixture{"False", {"*OMBackgroundNumberingSupport: \"True\""}}, 0},
        {"missing", PpdFixture{}, 0},
        {"no printer description", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        TestHost host(c.ppd);
        EXPECT_EQ(PanelsOf("Tallyplate", &host).size(), c.panels) << c.name;
    }
    TestHost host(Supported());
    // Even a printer that passes the gate gets no panel in the page-setup dialog, and a null host
    // gives an empty list.
    EXPECT_TRUE(PanelsOf("Tallyplate", &host, "page-setup").empty());
    EXPECT_TRUE(PanelsOf("Tallyplate", nullptr).empty());
}

TEST(Tallyplate, KeysHoldTheirDefaultsOnceThePanelExists)
{
    TestHost host(Supported());
    // Planted before the panel is created, because creation is the step that fills in defaults and
    // must skip keys that already have a value.
    host.settings().setValue("OMBNSize", "Large", false);
    auto panel = OnePanel("Tallyplate", &host);
    ASSERT_TRUE(panel);
    EXPECT_EQ(host.value("OMBackgroundNumbering"), "Off");
    EXPECT_EQ(host.value("OMBNSize"), "Large"); // a value already there is kept
    EXPECT_EQ(host.value("OMBNDensity"), "Normal");
    EXPECT_EQ(host.value("OMBNColor"), "Black");
    EXPECT_EQ(host.value("OMStartNumber"), "1");
    EXPECT_EQ(panel->panelName(), "Background Numbering");
    EXPECT_EQ(panel->panelKind(), "vnd.omrel.print.pde.Tallyplate");
    const auto& keys = panel->supportedPPDOptionKeys();
    // Compares addresses, not contents: both calls must return a reference to the same list, so
    // one taken earlier still refers to the panel's current list.
    EXPECT_EQ(&keys, &panel->supportedPPDOptionKeys());
    EXPECT_EQ(keys, (std::vector<std::string>{"OMBackgroundNumbering", "OMBNSize", "OMBNDensity", "OMBNColor",
                                              "OMStartNumber"}));
}

TEST(Tallyplate, TypedStartNumbersKeepDigitsAndClampToTheRange)
{
    TestHost host(Supported());
    // Switched on first, since the number box is disabled when the feature is off and would ignore
    // the keys.
    host.settings().setValue("OMBackgroundNumbering", "On", false);
    ShownPanel shown(host);
    ASSERT_TRUE(shown.view);
    auto* stepper = shown.child<PdeStepper>("stepperStartNumber");
    // Non-digits are dropped and the rest is held between 1 and 9999: "12a3" gives 123, "abc" has
    // no digits and gives 1, and 10000 gives 9999. The case 42 must stay last, because the save
    // and the stepper click below start from it.
    struct Case {
        const char* typed;
        const char* shown;
    } cases[] = {
        {"12a3", "123"}, {"abc", "1"}, {"0", "1"}, {"10000", "9999"}, {"12345678901234567890", "9999"},
        {"9999", "9999"}, {"42", "42"},
    };
    for (const auto& c : cases) {
        shown.type(c.typed);
        EXPECT_EQ(shown.child<QLineEdit>("textBoxStartNumber")->text().toStdString(), c.shown) << c.typed;
        // The stepper must follow each typed number, or its next click would step from a stale
        // value.
        EXPECT_EQ(std::to_string(stepper->value()), c.shown) << c.typed;
    }
    // Typing leaves the print settings alone until the host saves.
    EXPECT_EQ(host.value("OMStartNumber"), "1");
    // Saving is what moves the 42 from the box to the host, which still held the default 1 a line
    // earlier.
    shown.panel->saveValuesAndReturnError(nullptr);
    EXPECT_EQ(host.value("OMStartNumber"), "42");
    // The stepper's click takes the same road.
    stepper->upButton()->click();
    EXPECT_EQ(shown.child<QLineEdit>("textBoxStartNumber")->text(), "43");
    SaveScreenshot(shown.view, "tallyplate-on");
}

TEST(Tallyplate, SwitchingOffGreysEverythingButTheCheckbox)
{
    TestHost host(Supported());
    // Nothing was planted, so the panel comes up with its default of Off.
    ShownPanel shown(host);
    ASSERT_TRUE(shown.view);
    auto* valid = shown.child<QCheckBox>("functionValid");
    EXPECT_FALSE(valid->isChecked());
    EXPECT_TRUE(valid->isEnabled());
    EXPECT_EQ(valid->text(), "Print background numbers");
    const char* labels[] = {"labelSize", "labelDensity", "labelColor", "labelStartNumber", "labelStartNumberRange"};
    const char* popUps[] = {"popUpSize", "popUpDensity", "popUpColor"};
    for (const char* name : labels) {
        EXPECT_TRUE(Grey(shown.child<QLabel>(name))) << name;
        // A label that was disabled outright would fail here; only its colour may change.
        EXPECT_TRUE(shown.child<QLabel>(name)->isEnabled()) << name;
    }
    for (const char* name : popUps)
        EXPECT_FALSE(shown.child<QComboBox>(name)->isEnabled()) << name;
    EXPECT_FALSE(shown.child<QLineEdit>("textBoxStartNumber")->isEnabled());
    EXPECT_FALSE(shown.child<PdeStepper>("stepperStartNumber")->isEnabled());
    EXPECT_FALSE(shown.child<QPushButton>("defaultButton")->isEnabled());
    EXPECT_EQ(shown.child<QLabel>("labelStartNumberRange")->text(), "(1 to 9999)");
    EXPECT_EQ(shown.child<QLabel>("labelSize")->text(), "Size:");
    SaveScreenshot(shown.view, "tallyplate-off");

    // Turning the feature on must undo the greying, with the colour pop-up as the one exception on
    // this monochrome printer.
    valid->click();
    for (const char* name : labels)
        EXPECT_FALSE(Grey(shown.child<QLabel>(name))) << name;
    EXPECT_TRUE(shown.child<QComboBox>("popUpSize")->isEnabled());
    EXPECT_TRUE(shown.child<QComboBox>("popUpDensity")->isEnabled());
    // Monochrome: the colour pop-up holds one item and stays greyed.
    EXPECT_FALSE(shown.child<QComboBox>("popUpColor")->isEnabled());
    EXPECT_TRUE(shown.child<QLineEdit>("textBoxStartNumber")->isEnabled());
    EXPECT_TRUE(shown.child<PdeStepper>("stepperStartNumber")->isEnabled());
    EXPECT_TRUE(shown.child<QPushButton>("defaultButton")->isEnabled());
}

TEST(Tallyplate, MonochromePrinterOffersOnlyBlackAndPutsItBack)
{
    TestHost host(Supported("False"));
    // Cyan cannot be chosen on a monochrome printer, but a setting can still carry it, for
    // instance from a preset.
    host.settings().setValue("OMBNColor", "Cyan", false);
    host.settings().setValue("OMBackgroundNumbering", "On", false);
    ShownPanel shown(host);
    ASSERT_TRUE(shown.view);
    EXPECT_EQ(Items(shown.child<QComboBox>("popUpColor")), QStringList{"Black"});
    EXPECT_EQ(host.value("OMBNColor"), "Black"); // restoring applies the colour rule
    // Cyan is planted again before each call, because the previous one has already put Black back
    // and would hide a call that did nothing.
    host.settings().setValue("OMBNColor", "Cyan", false);
    // The returned summary is not needed; the call is made for its effect on the stored colour.
    shown.panel->summaryInfo();
    EXPECT_EQ(host.value("OMBNColor"), "Black");
    host.settings().setValue("OMBNColor", "Cyan", false);
    EXPECT_TRUE(shown.panel->shouldPrint());
    EXPECT_EQ(host.value("OMBNColor"), "Black");

    // The counterpart on a colour printer: the same Cyan must survive both showing and printing,
    // and the pop-up must select it.
    TestHost colour(Supported("True"));
    colour.settings().setValue("OMBNColor", "Cyan", false);
    ShownPanel colourShown(colour);
    ASSERT_TRUE(colourShown.view);
    EXPECT_EQ(Items(colourShown.child<QComboBox>("popUpColor")),
              (QStringList{"Black", "Cyan", "Magenta", "Yellow"}));
    colourShown.panel->shouldPrint();
    EXPECT_EQ(colour.value("OMBNColor"), "Cyan");
    EXPECT_EQ(colourShown.child<QComboBox>("popUpColor")->currentText(), "Cyan");
}

TEST(Tallyplate, SummaryListsOneEntryWhenOffAndFourInOrderWhenOn)
{
    TestHost host(Supported());
    auto panel = OnePanel("Tallyplate", &host);
    ASSERT_TRUE(panel);
    // The panel has no view here, so both summaries are built from the host's settings alone.
    pde::Summary off = panel->summaryInfo();
    EXPECT_EQ(off.entries, (std::map<std::string, std::string>{{"Print background numbers", "Off"}}));
    EXPECT_FALSE(off.displayOrder);

    host.settings().setValue("OMBackgroundNumbering", "On", false);
    host.settings().setValue("OMBNSize", "Large", false);
    host.settings().setValue("OMStartNumber", "250", false);
    pde::Summary on = panel->summaryInfo();
    // Entries show the title of a value, so the stored "Large" appears as "Large (16 pt)".
    EXPECT_EQ(on.entries, (std::map<std::string, std::string>{{"Size", "Large (16 pt)"},
                                                               {"Density", "Normal"},
                                                               {"Color", "Black"},
                                                               {"Start number", "250"}}));
    ASSERT_TRUE(on.displayOrder);
    // The map would list Color first by sorting its keys; this separate list is what puts Size
    // first.
    EXPECT_EQ(*on.displayOrder, (std::vector<std::string>{"Size", "Density", "Color", "Start number"}));
}

TEST(Tallyplate, CheckboxAndPopUpsRestoreAndSaveTheirValues)
{
    TestHost host(Supported());
    host.settings().setValue("OMBackgroundNumbering", "on", false); // only "On" exactly is on
    ShownPanel shown(host);
    ASSERT_TRUE(shown.view);
    EXPECT_FALSE(shown.child<QCheckBox>("functionValid")->isChecked());
    auto* size = shown.child<QComboBox>("popUpSize");
    // findText gives -1 when the title is absent, which would leave nothing selected. The save
    // would then keep the default Medium, and the check for Large below would fail.
    size->setCurrentIndex(size->findText("Large (16 pt)"));
    shown.panel->saveValuesAndReturnError(nullptr);
    // The save writes the state of the checkbox, so the unrecognised "on" is replaced by "Off" and
    // not carried along.
    EXPECT_EQ(host.value("OMBackgroundNumbering"), "Off");
    EXPECT_EQ(host.value("OMBNSize"), "Large"); // the value, not the title

    // A pop-up with no item selected saves nothing.
    size->setCurrentIndex(-1);
    shown.panel->saveValuesAndReturnError(nullptr);
    EXPECT_EQ(host.value("OMBNSize"), "Large");

    // After a preset swapped the settings, restoring shows the new ones.
    host.swapSettings({{"OMBackgroundNumbering", "On"}, {"OMBNSize", "Small"}, {"OMStartNumber", "77"}});
    // The size pop-up has no selection at this point, so showing "Small (8 pt)" proves that
    // restoring selects the item anew from the swapped settings.
    shown.panel->restoreValuesAndReturnError(nullptr);
    EXPECT_TRUE(shown.child<QCheckBox>("functionValid")->isChecked());
    EXPECT_EQ(size->currentText(), "Small (8 pt)");
    EXPECT_EQ(shown.child<QLineEdit>("textBoxStartNumber")->text(), "77");
}

TEST(Tallyplate, RestoreDefaultsLeavesTheCheckboxAndTheSettings)
{
    TestHost host(Supported());
    host.settings().setValue("OMBackgroundNumbering", "On", false);
    host.settings().setValue("OMBNSize", "Large", false);
    host.settings().setValue("OMBNDensity", "Dark", false);
    host.settings().setValue("OMStartNumber", "500", false);
    ShownPanel shown(host);
    ASSERT_TRUE(shown.view);
    // Four settings differ from their defaults, but the button may reset only the options, not the
    // switch that turns the feature on.
    shown.child<QPushButton>("defaultButton")->click();
    EXPECT_TRUE(shown.child<QCheckBox>("functionValid")->isChecked());
    EXPECT_EQ(shown.child<QComboBox>("popUpSize")->currentText(), "Medium (12 pt)");
    EXPECT_EQ(shown.child<QComboBox>("popUpDensity")->currentText(), "Normal");
    EXPECT_EQ(shown.child<QLineEdit>("textBoxStartNumber")->text(), "1");
    EXPECT_EQ(shown.child<PdeStepper>("stepperStartNumber")->value(), 1);
    // The widgets already show Medium while the host keeps Large; the defaults reach the settings
    // only with the save that follows.
    EXPECT_EQ(host.value("OMBNSize"), "Large");
    shown.panel->saveValuesAndReturnError(nullptr);
    EXPECT_EQ(host.value("OMBNSize"), "Medium");
    EXPECT_EQ(host.value("OMBackgroundNumbering"), "On");
    EXPECT_EQ(host.value("OMStartNumber"), "1");
}

TEST(Tallyplate, NothingIsRestoredOrSavedBeforeTheViewExists)
{
    TestHost host(Supported());
    auto panel = OnePanel("Tallyplate", &host);
    ASSERT_TRUE(panel);
    // 12 differs from the default 1, so a save that wrote defaults in place of the missing widgets
    // would show in the last check.
    host.settings().setValue("OMStartNumber", "12", false);
    panel->willShow();
    // Having no view is not an error: both calls report success and leave the settings alone.
    EXPECT_TRUE(panel->saveValuesAndReturnError(nullptr));
    EXPECT_TRUE(panel->restoreValuesAndReturnError(nullptr));
    EXPECT_EQ(host.value("OMStartNumber"), "12");
}
