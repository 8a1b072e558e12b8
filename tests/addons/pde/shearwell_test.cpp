// The cutting-position and margins plug-in, loaded from the build through pdehost.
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

// Loads the cutting-position panel against a test host and drives its real widgets, checking what
// they show and what reaches the host's print settings. Creating the panel fills in default
// settings, and building and showing its view brings the settings into the widgets. Edits then
// stay in the widgets until saveValuesAndReturnError writes them back, so tests plant settings
// before making a ShownPanel and read the host after a save. When no panel is offered the view
// stays null, which is why tests assert it before looking up a child.
struct ShownPanel {
    explicit ShownPanel(TestHost& host)
        : panel(OnePanel("Shearwell", &host))
    {
        if (!panel)
            return;
        view = panel->panelView();
        panel->willShow();
    }
    template <class W>
    W* child(const std::string& name) { return Child<W>(view, name.c_str()); }
    // Selecting everything and pressing Backspace empties the box through a real key event, so
    // typing "" still counts as an edit and can bring up "0". No Return key or focus change
    // follows, so the expected texts depend on the panel correcting the box while it is being
    // typed in.
    void type(const std::string& box, const char* text)
    {
        auto* edit = child<QLineEdit>(box);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, QString::fromLatin1(text));
    }
    std::unique_ptr<pde::Panel> panel;
    QWidget* view = nullptr;
};

// Each name is the tail of a widget name, as in textBoxMarginTop or labelMarginLimitTop.
const char* kEdges[] = {"Top", "Bottom", "Left", "Right"};

} // namespace

TEST(Shearwell, EveryPrintDialogGetsThePanelWithItsDefaults)
{
    // A host without any printer description still gets the panel.
    TestHost noPpd(std::nullopt);
    auto panel = OnePanel("Shearwell", &noPpd);
    ASSERT_TRUE(panel);
    // Merely creating the panel writes these seven settings; no view is built here. The store
    // keeps its order, so the comparison fixes the order of the defaults as well as their values.
    EXPECT_EQ(noPpd.settings().entries(), (std::vector<std::pair<std::string, std::string>>{
                                              {"OMTrimLock", "Off"},
                                              {"OMImageDirectionPriority", "LongEdgeFeed"},
                                              {"OMPrintPosition", "Center"},
                                              {"OMTopMargin", "5"},
                                              {"OMBottomMargin", "5"},
                                              {"OMLeftMargin", "3"},
                                              {"OMRightMargin", "3"},
                                          }));
    EXPECT_EQ(panel->panelName(), "TrimLock");
    EXPECT_EQ(panel->supportedPPDOptionKeys(),
              (std::vector<std::string>{"OMTrimLock", "OMImageDirectionPriority", "OMPrintPosition", "OMTopMargin",
                                        "OMBottomMargin", "OMLeftMargin", "OMRightMargin"}));
    EXPECT_TRUE(PanelsOf("Shearwell", &noPpd, "page-setup").empty());
    // Printing asks nothing and changes nothing.
    noPpd.settings().setValue("OMTopMargin", "99", false);
    // 99 lies above any edge limit in these tests, so a clamp applied at print time would show in
    // the value read next.
    EXPECT_TRUE(panel->shouldPrint());
    EXPECT_EQ(noPpd.value("OMTopMargin"), "99");
}

TEST(Shearwell, EdgeLimitsComeFromThePrinterDescriptionClampedToTheList)
{
    // The limit is held between 0 and 50: 60 becomes 50 and -5 becomes 0. Text that is no number
    // counts as 0, while a missing attribute falls back to 30.
    struct Case {
        std::optional<std::string> attribute;
        const char* limit;
    } cases[] = {{"\"40\"", "40"}, {"\"60\"", "50"}, {"\"-5\"", "0"}, {"\"abc\"", "0"}, {std::nullopt, "30"}};
    for (const auto& c : cases) {
        PpdFixture fixture;
        if (c.attribute)
            fixture.attributes = {"*OMMaxTrimLockMarginLeft: " + *c.attribute};
        TestHost host(fixture);
        ShownPanel shown(host);
        ASSERT_TRUE(shown.view);
        EXPECT_EQ(shown.child<QLabel>("labelMarginLimitLeft")->text().toStdString(),
                  std::string("mm   (0 to ") + c.limit + ")")
            << c.attribute.value_or("missing");
        EXPECT_EQ(std::to_string(shown.child<PdeStepper>("stepperMarginLeft")->maximum()), c.limit);
        // Only the left attribute is ever set, so the top edge must stay at its fallback of 30
        // whatever the left one says.
        EXPECT_EQ(shown.child<QLabel>("labelMarginLimitTop")->text(), "mm   (0 to 30)");
    }
}

TEST(Shearwell, TypedMarginsKeepDigitsAndClampToTheEdgeLimit)
{
    // Left and Right have no attribute here and so get the fallback limit of 30, which lets the
    // typed "a2b9" stand as 29.
    TestHost host(PpdFixture{"False", {"*OMMaxTrimLockMarginTop: \"30\"", "*OMMaxTrimLockMarginBottom: \"12\""}});
    // The switch must be on before the panel is shown, because the margin boxes are otherwise
    // disabled and would take no keys.
    host.settings().setValue("OMTrimLock", "On", false);
    ShownPanel shown(host);
    ASSERT_TRUE(shown.view);
    struct Case {
        const char* box;
        const char* typed;
        const char* shown;
    } cases[] = {
        {"Top", "45", "30"}, {"Top", "7x", "7"}, {"Top", "", "0"}, {"Top", "12345678901234567890", "30"},
        {"Bottom", "20", "12"}, {"Left", "a2b9", "29"},
    };
    // The stepper is compared along with the box, so a correction that reached only one of the two
    // would fail.
    for (const auto& c : cases) {
        shown.type(std::string("textBoxMargin") + c.box, c.typed);
        EXPECT_EQ(shown.child<QLineEdit>(std::string("textBoxMargin") + c.box)->text().toStdString(), c.shown)
            << c.box << " " << c.typed;
        EXPECT_EQ(std::to_string(shown.child<PdeStepper>(std::string("stepperMargin") + c.box)->value()), c.shown);
    }
    // Right was never typed in, so one step up goes from the default 3 to 4, and the box must
    // follow the stepper.
    shown.child<PdeStepper>("stepperMarginRight")->upButton()->click();
    EXPECT_EQ(shown.child<QLineEdit>("textBoxMarginRight")->text(), "4");
    // The save writes the last state of each edge: Top holds 30 from the overlong number, Bottom
    // 12 from the clamped 20.
    shown.panel->saveValuesAndReturnError(nullptr);
    EXPECT_EQ(host.value("OMTopMargin"), "30");
    EXPECT_EQ(host.value("OMBottomMargin"), "12");
    EXPECT_EQ(host.value("OMLeftMargin"), "29");
    EXPECT_EQ(host.value("OMRightMargin"), "4");
    SaveScreenshot(shown.view, "shearwell-on");
}

TEST(Shearwell, SwitchingOffGreysExactlyTheOtherTwentyOneControls)
{
    TestHost host;
    ShownPanel shown(host);
    ASSERT_TRUE(shown.view);
    // Three controls plus two for each of the four edges make 11 that are disabled. The labels,
    // two plus two for each edge, make 10 that only change colour.
    std::vector<std::string> disabled{"directionPopUp", "positionPopUp", "defaultButton"};
    std::vector<std::string> grey{"labelDirection", "labelPosition"};
    for (const char* edge : kEdges) {
        disabled.push_back(std::string("textBoxMargin") + edge);
        disabled.push_back(std::string("stepperMargin") + edge);
        grey.push_back(std::string("labelMargin") + edge);
        grey.push_back(std::string("labelMarginLimit") + edge);
    }
    ASSERT_EQ(disabled.size() + grey.size(), 21u);
    // The labels are greyed through their text colour, so this looks at the palette and not at
    // isEnabled.
    auto isGrey = [&](const std::string& name) {
        return shown.child<QLabel>(name)->palette().color(QPalette::WindowText) == QColor(Qt::lightGray);
    };
    for (const auto& name : disabled)
        EXPECT_FALSE(shown.child<QWidget>(name)->isEnabled()) << name;
    for (const auto& name : grey)
        EXPECT_TRUE(isGrey(name)) << name;
    // Nothing else is greyed.
    int off = 0;
    // The search also returns nested widgets, and a disabled parent disables its children.
    // Counting only direct children of the view keeps the parts inside a stepper from adding to
    // the 11.
    for (QWidget* w : shown.view->findChildren<QWidget*>())
        if (!w->isEnabled() && w->parentWidget() == shown.view)
            ++off;
    EXPECT_EQ(off, static_cast<int>(disabled.size()));
    EXPECT_TRUE(shown.child<QCheckBox>("trimLockValid")->isEnabled());
    SaveScreenshot(shown.view, "shearwell-off");

    // The same two lists are checked again after the click, so a control that is greyed but never
    // brought back would fail.
    shown.child<QCheckBox>("trimLockValid")->click();
    for (const auto& name : disabled)
        EXPECT_TRUE(shown.child<QWidget>(name)->isEnabled()) << name;
    for (const auto& name : grey)
        EXPECT_FALSE(isGrey(name)) << name;
}

TEST(Shearwell, PopUpsRestoreThroughTheirTitlesAndSaveTheValues)
{
    TestHost host;
    host.settings().setValue("OMPrintPosition", "Center", false);
    host.settings().setValue("OMImageDirectionPriority", "ShortEdgeFeed", false);
    host.settings().setValue("OMTopMargin", "45", false); // outside the range: shown as it is
    host.settings().setValue("OMTrimLock", "On", false);
    ShownPanel shown(host);
    ASSERT_TRUE(shown.view);
    auto* position = shown.child<QComboBox>("positionPopUp");
    // The item's text is the title the user sees and its data is the stored value; the two differ
    // here in spelling. Matching a setting against the title would miss "Center".
    EXPECT_EQ(position->currentText(), "Centre");
    EXPECT_EQ(position->currentData().toString(), "Center");
    EXPECT_EQ(shown.child<QComboBox>("directionPopUp")->currentText(), "Short edge first");
    EXPECT_EQ(shown.child<QLineEdit>("textBoxMarginTop")->text(), "45");
    // Picks the item whose stored value is "Right", as the save below shows.
    position->setCurrentIndex(2);
    shown.panel->saveValuesAndReturnError(nullptr);
    EXPECT_EQ(host.value("OMPrintPosition"), "Right");
    EXPECT_EQ(host.value("OMImageDirectionPriority"), "ShortEdgeFeed");

    // The button resets only the widgets: the pop-up is back at the centre while the host still
    // holds "Right" from the earlier save.
    shown.child<QPushButton>("defaultButton")->click();
    EXPECT_EQ(position->currentText(), "Centre");
    EXPECT_EQ(shown.child<QComboBox>("directionPopUp")->currentText(), "Long edge first");
    EXPECT_EQ(shown.child<QLineEdit>("textBoxMarginLeft")->text(), "3");
    EXPECT_EQ(host.value("OMPrintPosition"), "Right"); // until the host saves
}

TEST(Shearwell, SummaryOffHasOneEntryOnHasSixInOrder)
{
    TestHost host;
    auto panel = OnePanel("Shearwell", &host);
    ASSERT_TRUE(panel);
    // No view is built in this test, so the summary has to come from the host's settings and not
    // from widgets.
    const pde::Summary off = panel->summaryInfo();
    EXPECT_EQ(off.entries, (std::map<std::string, std::string>{{"Use TrimLock", "Off"}}));
    EXPECT_FALSE(off.displayOrder);
    host.settings().setValue("OMTrimLock", "On", false);
    const pde::Summary on = panel->summaryInfo();
    // The map sorts by title and so says nothing about order; displayOrder carries the order for
    // the reader and is set only when the feature is on.
    EXPECT_EQ(on.entries, (std::map<std::string, std::string>{{"Image direction", "Long edge first"},
                                                               {"Print position", "Centre"},
                                                               {"Top margin", "5"},
                                                               {"Bottom margin", "5"},
                                                               {"Left margin", "3"},
                                                               {"Right margin", "3"}}));
    ASSERT_TRUE(on.displayOrder);
    EXPECT_EQ(*on.displayOrder, (std::vector<std::string>{"Image direction", "Print position", "Top margin",
                                                          "Bottom margin", "Left margin", "Right margin"}));
}
