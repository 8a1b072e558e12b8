// The filter's pure parts in process: the query time-out read from fixture PPDs (also
// under a comma-decimal locale), printer-text numbers, state words and lines, device-ID
// levels, and which PostScript answers may become a PPD default.
#include "tests/addons/inkwatch/FilterHarness.h"
#include "driver-addons/Inkwatch/AutoConfigure.h"
#include "driver-addons/Inkwatch/PrinterContext.h"
#include "driver-addons/Inkwatch/PrinterText.h"
#include "driver-addons/Inkwatch/ReportLevels.h"
#include "tests/support/testutil/Spawn.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <filesystem>

using namespace inkwatch;
using namespace inkwatchtest;

namespace {

// Checks the filter's parsing functions by calling them in process. Tests that need a PPD take a
// fixture's text, usually with one line swapped by ReplaceLine, and OpenText writes it into the
// test's own Workspace and parses it with OpenPpd; the others pass strings straight in. Most
// expectations sit in tables, and a failing row prints its input. The locale test changes
// process-wide state, so it selects the C locale again as its last step.
PpdFile OpenText(const Workspace& space, const std::string& text)
{
    std::string whyNot;
    PpdFile ppd = OpenPpd(space.write("test.ppd", text).c_str(), whyNot);
    EXPECT_TRUE(ppd) << whyNot;
    return ppd;
}

// Gives -1 when the PPD does not open. No expected time-out is negative, so a failed open cannot
// pass for a result.
double TimeoutOf(const Workspace& space, const std::string& line)
{
    const PpdFile ppd = OpenText(space, ReplaceLine(FixturePpd("colour.ppd.in"), "*DefaultOMClientTimeout:", line));
    return ppd ? ClientTimeout(ppd.get()) : -1;
}

struct TimeoutCase {
    const char* line; // empty: no such line
    double seconds;
};

// A value counts only if it is a finite, normal number above zero; anything else gives 15 seconds.
// 1e400 is too large for a double and reads as infinity, so it falls back like inf does.
const TimeoutCase kTimeouts[] = {
    {"*DefaultOMClientTimeout: 4.5", 4.5},
    {"*DefaultOMClientTimeout: \"30\"", 30.0},
    {"*DefaultOMClientTimeout: 0", 15.0},
    {"*DefaultOMClientTimeout: -3", 15.0},
    {"*DefaultOMClientTimeout: nan", 15.0},
    {"*DefaultOMClientTimeout: inf", 15.0},
    {"*DefaultOMClientTimeout: 1e400", 15.0},
    {"*DefaultOMClientTimeout: 1e-320", 15.0}, // below the smallest normal double
    {"*DefaultOMClientTimeout: soon", 15.0},
    {"*DefaultOMClientTimeout: \"\"", 15.0},
    {"", 15.0},
};

TEST(InkwatchTimeout, ReadFromThePpdOrFifteenSeconds)
{
    Workspace space;
    for (const TimeoutCase& c : kTimeouts)
        EXPECT_EQ(TimeoutOf(space, c.line), c.seconds) << "line: " << c.line;
}

// A comma-decimal locale must not turn 4.5 into 4. It is C.UTF-8 with numbers compiled
// from a fixture by localedef (both come with libc).
TEST(InkwatchTimeout, SameUnderACommaDecimalLocale)
{
    Workspace space;
    const std::string compiled = space.folder() + "/compiled";
    // The output path holds a slash, so localedef writes a folder there and leaves the system's
    // locale archive alone. With -c it writes its output in spite of warnings.
    const pid_t localedef = testutil::Spawn(
        {"/usr/bin/localedef", "-c", "-i", kFixtures + "/comma-decimal.locale", compiled}, {},
        {{0, -1, "/dev/null"}, {1, -1, "/dev/null", O_WRONLY}, {2, -1, "/dev/null", O_WRONLY}});
    // 1: warnings about the categories the fixture leaves out.
    ASSERT_LE(testutil::WaitExit(localedef), 1);
    const std::string locales = space.folder() + "/locales";
    std::filesystem::create_directories(locales);
    // setlocale(LC_ALL) needs every category, and the fixture supplies only some. The complete
    // C.utf8 folder is copied first, then its LC_NUMERIC is replaced.
    std::filesystem::copy("/usr/lib/locale/C.utf8", locales + "/comma-decimal",
                          std::filesystem::copy_options::recursive);
    // Without overwrite_existing, copy_file would fail on the LC_NUMERIC that came with the copied
    // folder.
    std::filesystem::copy_file(compiled + "/LC_NUMERIC", locales + "/comma-decimal/LC_NUMERIC",
                               std::filesystem::copy_options::overwrite_existing);
    // glibc reads LOCPATH when setlocale loads a locale, so it must be set before that call.
    setenv("LOCPATH", locales.c_str(), 1);
    // These three checks prove that the comma locale is really in force; under the C locale the
    // expectations below would hold without testing anything.
    ASSERT_NE(std::setlocale(LC_ALL, "comma-decimal"), nullptr);
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    ASSERT_EQ(std::strtod("4.5", nullptr), 4.0) << "the locale reads 4.5 as 4";

    EXPECT_EQ(TimeoutOf(space, "*DefaultOMClientTimeout: 4.5"), 4.5);
    EXPECT_EQ(TimeoutOf(space, "*DefaultOMClientTimeout: 0"), 15.0);
    std::setlocale(LC_ALL, "C");
}

TEST(InkwatchPpd, ColourDeviceInAnyLetterCase)
{
    Workspace space;
    const std::string colour = FixturePpd("colour.ppd.in");
    for (const auto& [line, isColor] : std::vector<std::pair<std::string, bool>>{
             {"*ColorDevice: true", true},
             {"*ColorDevice: TRUE", true},
             {"*ColorDevice: True", true},
             {"*ColorDevice: False", false},
             {"*ColorDevice: yes", false},
             {"", false}}) {
        const PpdFile ppd = OpenText(space, ReplaceLine(colour, "*ColorDevice:", line));
        ASSERT_TRUE(ppd);
        EXPECT_EQ(IsColorDevice(ppd.get()), isColor) << line;
    }
}

TEST(InkwatchPpd, AnAttributeWithoutAValueIsMissing)
{
    Workspace space;
    // The replacement has neither colon nor value. The keyword is still in the file, yet the
    // lookup must give null, as it does for the absent marker name "1" below.
    const PpdFile ppd = OpenText(space, ReplaceLine(FixturePpd("mono.ppd.in"), "*OMMarkerTypes:", "*OMMarkerTypes"));
    ASSERT_TRUE(ppd);
    EXPECT_EQ(AttributeValue(ppd.get(), "OMMarkerTypes"), nullptr);
    EXPECT_STREQ(AttributeValue(ppd.get(), "cupsMarkerName", "0"), "#000000");
    EXPECT_EQ(AttributeValue(ppd.get(), "cupsMarkerName", "1"), nullptr);
}

TEST(InkwatchPpd, OpenFailuresSayWhy)
{
    std::string whyNot;
    EXPECT_FALSE(OpenPpd("/var/tmp/no-such.ppd", whyNot));
    EXPECT_EQ(whyNot, "No such file or directory");
    EXPECT_FALSE(OpenPpd(nullptr, whyNot));
    EXPECT_EQ(whyNot, "No such file or directory");
    Workspace space;
    // This file exists, so a system error may not explain the failure. "Success" is the text for
    // error number 0 and would tell the user nothing.
    EXPECT_FALSE(OpenPpd(space.write("not.ppd", "hello\n").c_str(), whyNot));
    EXPECT_NE(whyNot, "Success");
    EXPECT_FALSE(whyNot.empty());
}

TEST(InkwatchText, IntegersSaturateLikeAtoiWithoutOverflow)
{
    // Reading stops at the first character that is not a digit, and a sign must touch its number:
    // "- 5" gives 0. 2147483648 is one above INT_MAX and saturates, while -2147483648 just fits.
    const std::vector<std::pair<std::string, int>> cases{
        {"80", 80},          {"  -100", -100},          {"+7%", 7},
        {"", 0},             {"abc", 0},                {"2147483647", INT_MAX},
        {"2147483648", INT_MAX}, {"99999999999999999999999", INT_MAX}, {"-2147483648", INT_MIN},
        {"-99999999999999999999999", INT_MIN}, {"- 5", 0}, {"12abc", 12},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(IntegerValue(text), value) << '"' << text << '"';
}

TEST(InkwatchText, LevelsScanLikeFourCommaSeparatedIntegers)
{
    struct Case {
        const char* text;
        int read;
        std::array<int, 4> levels;
    };
    // The 7s are the values put in beforehand, so they show which slots were left alone. "80 ,60"
    // stops at the space after 80 and reads one number; a fifth number is ignored.
    const Case cases[] = {
        {"80,60,40,20", 4, {80, 60, 40, 20}},
        {"80, 60,40,20", 4, {80, 60, 40, 20}}, // white space before a number is skipped
        {"80 ,60", 1, {80, 7, 7, 7}},          // ... but not before a comma
        {"80,60", 2, {80, 60, 7, 7}},
        {"-100,50,50,50,99", 4, {-100, 50, 50, 50}},
        {"x,1", 0, {7, 7, 7, 7}},
        {"", 0, {7, 7, 7, 7}},
        {"99999999999,1", 2, {INT_MAX, 1, 7, 7}},
    };
    for (const Case& c : cases) {
        std::array<int, 4> levels{7, 7, 7, 7};
        EXPECT_EQ(ScanLevels(c.text, levels), c.read) << c.text;
        EXPECT_EQ(levels, c.levels) << c.text;
    }
}

TEST(InkwatchText, ControlBytesBecomeQuestionMarks)
{
    // The length is given because the text is bytes, 17 of them. Replacing the newline keeps
    // printer text from starting a "PPD:" line of its own, which CUPS would act on. The two bytes
    // of the UTF-8 letter stay.
    EXPECT_EQ(WithoutControlBytes(std::string("A4\nPPD: X\r\x7f\x01 ok\xc3\xa9", 17)), "A4?PPD: X??? ok\xc3\xa9");
}

TEST(InkwatchState, WordFromOneOrTwoOctets)
{
    // A lone octet is the high byte, so 0x80 becomes 0x8000. Two octets are read high byte first,
    // and any other length tested gives 0.
    EXPECT_EQ(StateWord("\x80", 1), 0x8000);
    EXPECT_EQ(StateWord("\x00\x80", 2), 0x0080);
    EXPECT_EQ(StateWord("\xff\xfe", 2), 0xfffe);
    EXPECT_EQ(StateWord("\x12\x34\x56", 3), 0);
    EXPECT_EQ(StateWord("", 0), 0);
}

TEST(InkwatchState, LinesOfChangedBitsInTableOrder)
{
    // A previous state of -1 means that none is known, not that all bits are set: 0x0080 would
    // then be unchanged, yet its "+" line is expected with the rest.
    const std::string all = StateLines(-1, 0x0080);
    EXPECT_EQ(all,
              "STATE: -media-low-report\n"
              "STATE: -media-empty-warning\n"
              "STATE: -toner-low-report\n"
              "STATE: -toner-empty-warning\n"
              "STATE: -door-open-report\n"
              "STATE: -media-jam-warning\n"
              "STATE: +input-tray-missing-warning\n"
              "STATE: -output-tray-missing-warning\n"
              "STATE: -marker-supply-missing-warning\n"
              "STATE: -output-area-almost-full-report\n"
              "STATE: -output-area-full-warning\n");
    EXPECT_EQ(StateLines(0x0080, 0x0080), "");
    EXPECT_EQ(StateLines(0x8000, 0x8004), "STATE: +media-empty-warning\n");
    // Either bit of the two-bit mask raises and clears it.
    EXPECT_EQ(StateLines(0, 0x4000), "STATE: +media-empty-warning\n");
    // The mask is non-zero before and after, but a different bit of it is set, and that alone
    // repeats the "+" line.
    EXPECT_EQ(StateLines(0x4000, 0x0004), "STATE: +media-empty-warning\n");
    EXPECT_EQ(StateLines(0x0004, 0), "STATE: -media-empty-warning\n");
    // Bits outside the table change nothing that is reported.
    EXPECT_EQ(StateLines(0, 0x0103), "");
}

TEST(InkwatchDeviceId, LevelsFromTheFirstFieldAfterRtn)
{
    struct Case {
        const char* id;
        bool color;
        bool ok;
        std::array<int, 4> levels;
    };
    // The result tells whether RTN was found, not whether a level was read: a bare "RTN:" is ok
    // and changes nothing. Empty fields after it are skipped, so "RTN:;;AB/80;x" reads 80. A mono
    // printer takes one number, for marker 0.
    const Case cases[] = {
        {"MFG:P;RTN:AB/80,60,40,20;CMD:PS;", true, true, {80, 60, 40, 20}},
        {"RTN:;;AB/80;x", true, true, {80, 1, 2, 3}},
        {"RTN:AB/80,60", true, true, {80, 60, 2, 3}},
        {"RTN:AB;/9,9,9,9", true, true, {0, 1, 2, 3}}, // the slash lies in a later field
        {"RTN:", true, true, {0, 1, 2, 3}},
        {"RTN:;;;", true, true, {0, 1, 2, 3}},
        {"MFG:P;CMD:PS;", true, false, {0, 1, 2, 3}},
        {"RTN:K/55;", false, true, {55, 1, 2, 3}},
        {"RTN:K/x", false, true, {0, 1, 2, 3}},
        {"RTN:K/99999999999", false, true, {INT_MAX, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        PrinterContext printer;
        printer.isColor = c.color;
        // Each marker starts at its own index, so a level that was not read shows up as 1, 2 or 3.
        for (int i = 0; i < 4; ++i)
            printer.markers[static_cast<std::size_t>(i)].level = i;
        EXPECT_EQ(ApplyDeviceIdLevels(c.id, printer), c.ok) << c.id;
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(printer.markers[i].level, c.levels[i]) << c.id << " marker " << i;
    }
}

TEST(InkwatchAnswer, OnlyAChoiceOfTheOptionOnItsFirstLine)
{
    Workspace space;
    const PpdFile ppd = OpenText(space, FixturePpd("colour.ppd.in"));
    ASSERT_TRUE(ppd);
    ppd_option_t* pageSize = ppdFindOption(ppd.get(), "PageSize");
    ASSERT_NE(pageSize, nullptr);
    // The answer is cut at the first line end and compared with the choices in any letter case;
    // the result has the PPD's spelling, so "LETTER\r\n" gives "Letter". Extra text on that line
    // spoils the match, and "\nA4" has an empty first line.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"A4", "A4"},
        {"Letter", "Letter"},
        {"letter", "Letter"},
        {"LETTER\r\n", "Letter"},
        {"a4", "A4"},
        {"A4\r\nsomething else", "A4"},
        {"A4\nPPD: DefaultX=y", "A4"},
        {"A4 cupsFilter2=x", std::nullopt},
        {"A4\tx", std::nullopt},
        {"A5", std::nullopt},
        {"Unknown", std::nullopt},
        {"A4\x01", std::nullopt},
        {"\nA4", std::nullopt},
    };
    for (const auto& [answer, choice] : cases)
        EXPECT_EQ(AnsweredChoice(pageSize, answer), choice) << '"' << answer << '"';
}

} // namespace
