// The colour-balance plug-in, loaded from the build through pdehost; spoilt and rule
// fixtures are copies of the built bundle with other property lists.
#include "tests/addons/pde/PdeFixture.h"

#include "driver-addons/pdehost/sdk/Stepper.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

using namespace pdetest;

namespace {

// Drives the colour-balance panel as a print dialog would and compares the settings store with
// what the widgets show. A test makes a TestHost, fills its store, then takes a panel from the
// built plug-in or from a CustomHuetuner, whose two property lists are built here from Entry rows
// and rules. Tests that edit fields call willShow first, then Type, and Enter to commit the text
// to the store. Others call shouldPrint on a panel that was never shown, which takes a different
// path through the rules.
struct Entry {
    std::string name, key, range, fallback;
};

// Text goes in unescaped, so keys and values must not hold "<" or "&".
std::string Dict(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string out = "<dict>";
    for (const auto& [k, v] : pairs)
        out += "<key>" + k + "</key><string>" + v + "</string>";
    return out + "</dict>";
}

// The position in the list becomes the key, and an empty string uses up its number without writing
// an entry: {a, "", b} gives the keys 0 and 2.
std::string Plist(const std::vector<std::string>& dicts)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";
    for (size_t i = 0; i < dicts.size(); ++i)
        if (!dicts[i].empty())
            out += "<key>" + std::to_string(i) + "</key>" + dicts[i];
    return out + "</dict></plist>";
}

// Tests change these rows by position, for example 2 for Black, so the order here matters to them.
std::vector<Entry> StandardEntries()
{
    return {{"Brightness", "OMBrightness", "-100:100", "0"}, {"Contrast", "OMContrast", "-100:100", "0"},
            {"Black", "OMBlack", "-50:50", "0"},           {"Cyan", "OMCyan", "-50:50", "0"},
            {"Magenta", "OMMagenta", "-50:50", "0"},       {"Yellow", "OMYellow", "-50:50", "0"}};
}

// Each row's position becomes its index in the property list. With this label wording a range of
// -20:20 is shown as "(-20 to 20)".
std::string SettingInfo(const std::vector<Entry>& entries)
{
    std::vector<std::string> dicts;
    for (const auto& e : entries)
        dicts.push_back(Dict({{"SettingName", e.name},
                              {"TicketKey", e.key},
                              {"SummaryInfoName", e.name + "Summary"},
                              {"Range", e.range},
                              {"RangeLabelWording", "%MIN%:%MAX%:RangeFormat"},
                              {"DefaultValue", e.fallback}}));
    return Plist(dicts);
}

// Builds one "do this action if this condition holds" entry. For the type "PPD" the condition
// pattern is an attribute name; for "Setting" it is "Value" or "Range", and conditionObject names
// the setting to look at. An empty conditionObject leaves its key out.
std::string Rule(const std::string& object, const std::string& pattern, const std::string& value,
                 const std::string& type, const std::string& conditionPattern, const std::string& conditionValue,
                 const std::string& conditionObject = "")
{
    std::vector<std::pair<std::string, std::string>> pairs{
        {"ActionObj", object},         {"ActionPattern", pattern},
        {"ActionValue", value},        {"ConditionType", type},
        {"ConditionPattern", conditionPattern}, {"ConditionValue", conditionValue}};
    if (!conditionObject.empty())
        pairs.emplace_back("ConditionObj", conditionObject);
    return Dict(pairs);
}

// A copy of the Huetuner bundle with other property lists, loaded on its own.
struct CustomHuetuner {
    CustomHuetuner(const std::string& settingInfo, const std::string& constraintInfo)
    {
        // Widgets need a QApplication. Plugins() sees to that for the shared plug-ins, but this
        // load does not go through it.
        EnsureApplication();
        const auto bundle = CopyBundle("Huetuner", folder.path());
        // Both lists are replaced before the load, so the plug-in never sees the built ones.
        WriteText(bundle / "Resources/SettingInfo.plist", settingInfo);
        WriteText(bundle / "Resources/ConstraintInfo.plist", constraintInfo);
        plugins = pdehost::LoadPlugins(folder.path());
    }
    // Empty both when the bundle did not load and when the plug-in offers no panel, so tests that
    // go on to use a panel first assert that there is exactly one.
    std::vector<std::unique_ptr<pde::Panel>> panels(pde::HostInfo* host)
    {
        return plugins.empty() ? std::vector<std::unique_ptr<pde::Panel>>{}
                               : plugins.front().plugin->panelsForType(pde::kPrintDialogType, host);
    }
    // Declared before the plug-ins because members are destroyed in reverse order: the plug-ins go
    // while their bundle's files are still there.
    TempFolder folder;
    std::vector<pdehost::LoadedPlugin> plugins;
};

void Type(QWidget* view, const char* field, const char* text)
{
    auto* edit = Child<QLineEdit>(view, field);
    if (!*text) {
        // Deleting everything is an edit of its own.
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        return;
    }
    edit->clear(); // no edit signal: typing starts from an empty field
    // One key press per character, so the field filters the text step by step as for a user. The
    // event carries the character as text with no key code, which also works for letters such as
    // é.
    for (QChar c : QString::fromUtf8(text)) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &press);
    }
}

// The field's action: Return.
void Enter(QWidget* view, const char* field)
{
    QTest::keyClick(Child<QLineEdit>(view, field), Qt::Key_Return);
}

} // namespace

TEST(Huetuner, TypingIsFilteredToTheFieldsRange)
{
    TestHost host;
    auto panel = OnePanel("Huetuner", &host);
    ASSERT_TRUE(panel);
    QWidget* view = panel->panelView();
    panel->willShow();
    // A lone "-" must stay, since it may begin a negative number. For "250", 2 and 25 pass and the
    // third digit brings the value to 100. The empty case needs the text left by the case before
    // it, because Backspace in an empty field edits nothing.
    struct Case {
        const char* typed;
        const char* shown;
    } cases[] = {{"5a0", "50"}, {"-", "-"},     {"-0", "-0"},    {"007", "7"}, {"250", "100"},
                 {"", "0"},     {"-250", "-100"}, {"99999999999999999999", "100"}, {"1é2", "12"}};
    for (const auto& c : cases) {
        Type(view, "BrightnessText", c.typed);
        EXPECT_EQ(Child<QLineEdit>(view, "BrightnessText")->text().toStdString(), c.shown) << c.typed;
    }
    Type(view, "BrightnessText", "42");
    Enter(view, "BrightnessText");
    EXPECT_EQ(host.value("OMBrightness"), "42"); // an action writes at once
    EXPECT_EQ(Child<QLabel>(view, "BrightnessRangeLabel")->text(), "(-100 to 100)");
    EXPECT_EQ(Child<QLabel>(view, "BrightnessLabel")->text(), "Brightness:");
    EXPECT_EQ(Child<QGroupBox>(view, "ColorBalanceView")->title(), "Colour balance");
    EXPECT_EQ(panel->panelName(), "Colour Balance");
    SaveScreenshot(view, "huetuner");
}

TEST(Huetuner, StepperClickAddsOneAndIsSetBack)
{
    TestHost host;
    host.settings().setValue("OMCyan", "10", false);
    auto panel = OnePanel("Huetuner", &host);
    ASSERT_TRUE(panel);
    QWidget* view = panel->panelView();
    panel->willShow();
    auto* stepper = Child<PdeStepper>(view, "CyanStepper");
    // The click adds one to the stored 10. The stepper itself returns to 0, so it only reports a
    // direction and the field holds the value; two clicks down then lead from 11 to 9.
    stepper->upButton()->click();
    EXPECT_EQ(host.value("OMCyan"), "11");
    EXPECT_EQ(stepper->value(), 0);
    EXPECT_EQ(Child<QLineEdit>(view, "CyanText")->text(), "11");
    stepper->downButton()->click();
    stepper->downButton()->click();
    EXPECT_EQ(host.value("OMCyan"), "9");
}

TEST(Huetuner, PrintingUnshownWritesAllSixClampedAndDefaultAboveRangeClamps)
{
    auto entries = StandardEntries();
    entries[2].fallback = "80"; // Black: -50:50, default 80
    CustomHuetuner custom(SettingInfo(entries), Plist({}));
    TestHost host;
    host.settings().setValue("OMBrightness", "300", false);
    host.settings().setValue("OMContrast", "12abc", false);
    auto panels = custom.panels(&host);
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(host.value("OMBlack"), "<none>"); // nothing written on creation
    // Read before shouldPrint on purpose: the summary still shows the default of 80 as configured,
    // and only printing clamps it to Black's maximum of 50.
    const pde::Summary before = panels[0]->summaryInfo();
    EXPECT_EQ(before.entries.at("Black"), "80");
    EXPECT_TRUE(panels[0]->shouldPrint());
    // Stored values are cleaned too: 300 is cut to 100, and "12abc" keeps its leading 12. The
    // three colours without a stored value get their default of 0.
    EXPECT_EQ(host.value("OMBrightness"), "100");
    EXPECT_EQ(host.value("OMContrast"), "12");
    EXPECT_EQ(host.value("OMBlack"), "50");
    for (const char* key : {"OMCyan", "OMMagenta", "OMYellow"})
        EXPECT_EQ(host.value(key), "0") << key;
}

TEST(Huetuner, SummaryKeepsTheFixedOrderWhateverSettingInfosOrder)
{
    auto entries = StandardEntries();
    // With the rows reversed, a summary that followed the property list would start with Yellow.
    std::reverse(entries.begin(), entries.end());
    entries.push_back({"Gamma", "OMGamma", "0:10", "1"}); // not one of the six: ignored
    CustomHuetuner custom(SettingInfo(entries), Plist({}));
    TestHost host;
    auto panels = custom.panels(&host);
    ASSERT_EQ(panels.size(), 1u);
    const pde::Summary summary = panels[0]->summaryInfo();
    ASSERT_TRUE(summary.displayOrder);
    EXPECT_EQ(*summary.displayOrder,
              (std::vector<std::string>{"Brightness", "Contrast", "Black", "Cyan", "Magenta", "Yellow"}));
    EXPECT_EQ(summary.entries.size(), 6u);
}

TEST(Huetuner, BadSetUpGivesNoPanel)
{
    // Each variant spoils one thing in an otherwise good set. One bad setting of the six is enough
    // to withhold the whole panel.
    auto missingKey = StandardEntries();
    missingKey[1].key = "";
    auto badRange = StandardEntries();
    badRange[3].range = "5";
    auto letters = StandardEntries();
    letters[4].range = "a:b";
    auto upsideDown = StandardEntries();
    upsideDown[0].range = "10:-10";
    auto fewer = StandardEntries();
    fewer.pop_back();
    struct Case {
        const char* name;
        std::vector<Entry> entries;
    } cases[] = {{"empty ticket key", missingKey},
                 {"range of one part", badRange},
                 {"range of letters", letters},
                 {"min above max", upsideDown},
                 {"five settings", fewer}};
    for (const auto& c : cases) {
        std::string info = SettingInfo(c.entries);
        // SettingInfo writes the emptied key as an empty string; this takes the pair out, so the
        // case tests an entry with no TicketKey at all.
        if (std::string(c.name) == "empty ticket key")
            info = Replace(info, "<key>TicketKey</key><string></string>", "");
        CustomHuetuner custom(info, Plist({}));
        TestHost host;
        EXPECT_TRUE(custom.panels(&host).empty()) << c.name;
    }
    // The built plug-in, whose set-up is good, offers nothing to a host without a PPD or for
    // another dialog type.
    TestHost noPpd(std::nullopt);
    EXPECT_TRUE(PanelsOf("Huetuner", &noPpd).empty());
    TestHost host;
    EXPECT_TRUE(PanelsOf("Huetuner", &host, "page-setup").empty());
}

TEST(Huetuner, AFailedWriteReadsTheValueBack)
{
    auto entries = StandardEntries();
    entries[0].key = "OM Brightness"; // no option name: the store refuses it
    CustomHuetuner custom(SettingInfo(entries), Plist({}));
    TestHost host;
    auto panels = custom.panels(&host);
    ASSERT_EQ(panels.size(), 1u);
    QWidget* view = panels[0]->panelView();
    panels[0]->willShow();
    Type(view, "BrightnessText", "30");
    Enter(view, "BrightnessText");
    // The refused 30 must not stay on show. The store has no value for this key, so reading back
    // gives the default, 0.
    EXPECT_EQ(Child<QLineEdit>(view, "BrightnessText")->text(), "0");
    EXPECT_EQ(host.value("OM Brightness"), "<none>");
}

TEST(Huetuner, ConstraintRulesApplyInIndexOrder)
{
    // Keys follow the list order, so for Cyan the 20 at index 4 overrides the 10 at index 3. The
    // range "5" has no second part and is skipped, the gap at index 7 does not end the reading,
    // and the last rule names an attribute that the fixture PPD lacks.
    const std::string rules = Plist({
        Rule("Contrast", "Range", "-20:20", "PPD", "OMTuneMode", "Narrow"),
        Rule("Black", "View", "OFF", "Setting", "Value", "50", "Brightness"),
        Rule("Black", "View", "ON", "Setting", "Range", "-100:49", "Brightness"),
        Rule("Cyan", "Value", "10", "PPD", "OMTuneMode", "Narrow"),
        Rule("Cyan", "Value", "20", "PPD", "OMTuneMode", "Narrow"),
        Rule("Magenta", "Default", "7", "PPD", "OMTuneMode", "narrow"),
        Rule("Yellow", "Range", "5", "PPD", "OMTuneMode", "Narrow"),
        "", // an index gap
        Rule("Magenta", "Value", "5", "Setting", "Value", "0", "Contrast"),
        Rule("Yellow", "Default", "9", "PPD", "OMTuneMode", "Narrow"),
        Rule("Black", "Value", "3", "PPD", "OMMissing", "Narrow"),
    });
    CustomHuetuner custom(SettingInfo(StandardEntries()), rules);

    // Printed without opening the panel: rules on other settings are inert.
    TestHost unshown(PpdFixture{"False", {"*OMTuneMode: \"Narrow\""}});
    unshown.settings().setValue("OMContrast", "50", false);
    auto first = custom.panels(&unshown);
    ASSERT_EQ(first.size(), 1u);
    first[0]->shouldPrint();
    // The stored 50 is clamped to the narrowed maximum of 20: rules on PPD attributes work without
    // showing the panel.
    EXPECT_EQ(unshown.value("OMContrast"), "20");
    EXPECT_EQ(unshown.value("OMCyan"), "20");
    EXPECT_EQ(unshown.value("OMMagenta"), "0");
    // Yellow keeps 0 here although the rule at index 9 matches; the shown panel below does take up
    // the new default of 9.
    EXPECT_EQ(unshown.value("OMYellow"), "0");
    EXPECT_EQ(unshown.value("OMBlack"), "0");

    TestHost host(PpdFixture{"False", {"*OMTuneMode: \"Narrow\""}});
    // Brightness 50 meets the condition that turns Black off, and Contrast 0 the one that sets
    // Magenta to 5. Black starts at 30 so that its return to the default is visible.
    host.settings().setValue("OMBrightness", "50", false);
    host.settings().setValue("OMBlack", "30", false);
    host.settings().setValue("OMContrast", "0", false);
    auto panels = custom.panels(&host);
    ASSERT_EQ(panels.size(), 1u);
    QWidget* view = panels[0]->panelView();
    panels[0]->willShow();
    EXPECT_FALSE(Child<QLineEdit>(view, "BlackText")->isEnabled());
    EXPECT_FALSE(Child<PdeStepper>(view, "BlackStepper")->isEnabled());
    EXPECT_EQ(host.value("OMYellow"), "9"); // new default, the malformed range skipped
    // Rules act after each check; the next save writes what they did.
    panels[0]->saveValuesAndReturnError(nullptr);
    EXPECT_EQ(host.value("OMBlack"), "0"); // View OFF put it back to its default
    EXPECT_EQ(host.value("OMMagenta"), "5");
    EXPECT_EQ(host.value("OMCyan"), "20");
    EXPECT_EQ(Child<QLabel>(view, "ContrastRangeLabel")->text(), "(-20 to 20)");
    EXPECT_EQ(Child<QLabel>(view, "YellowRangeLabel")->text(), "(-50 to 50)");
    SaveScreenshot(view, "huetuner-rules");

    // 10 lies within -100:49, so the rule at index 2 turns Black on again.
    Type(view, "BrightnessText", "10");
    Enter(view, "BrightnessText");
    EXPECT_TRUE(Child<QLineEdit>(view, "BlackText")->isEnabled());
    // The field keeps the limits it was wired with; the setting clamps to the rule's.
    Type(view, "ContrastText", "90");
    // 90 is within the original -100:100, so typing leaves it alone; Enter then clamps it to 20 in
    // both the store and the field.
    EXPECT_EQ(Child<QLineEdit>(view, "ContrastText")->text(), "90");
    Enter(view, "ContrastText");
    EXPECT_EQ(host.value("OMContrast"), "20");
    EXPECT_EQ(Child<QLineEdit>(view, "ContrastText")->text(), "20");
}
