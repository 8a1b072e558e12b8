// The job properties the backend reads from the command line and the device address.
#include "pelloracbe/pelloracbe/DeviceURI.h"
#include "pelloracbe/pelloracbe/JobOptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

TEST(JobOptions, DictionaryFromKeyValuePairs)
{
    // Of a repeated key the last value stays, so media ends as Letter, not A4. A key without a
    // separator gets an empty value, and a=b=c keeps only the b between the first two separators.
    const OptionsDictionary options = dictionaryFromKeyValuePairs("media=A4 collate sides=two-sided a=b=c media=Letter");
    EXPECT_EQ(options, (OptionsDictionary {{"media", "Letter"}, {"collate", ""}, {"sides", "two-sided"}, {"a", "b"}}));
    // Empty text still yields one entry, an empty key with an empty value, so callers can't take
    // an empty dictionary as the sign of no options.
    EXPECT_EQ(dictionaryFromKeyValuePairs(""), (OptionsDictionary {{"", ""}}));
    EXPECT_EQ(dictionaryFromKeyValuePairsWithPairSeparator("x:1;y", ';', ':'), (OptionsDictionary {{"x", "1"}, {"y", ""}}));
}

TEST(JobOptions, PaperSizeByName)
{
    // Tabloid, an empty name and no name at all give 9, the same code as A4, so the result alone
    // doesn't tell a fallback from a real choice.
    const std::vector<std::pair<std::optional<std::string>, int>> cases {
        {"A4", 9}, {"iso-a4", 9}, {"a4", 9}, {"A5", 11}, {"ISO-A5", 11}, {"A3", 8}, {"iso-a3", 8},
        {"Letter", 1}, {"letter", 1}, {"Legal", 5},
        // The names CUPS passes.
        {"iso_a4_210x297mm", 9}, {"iso_a5_148x210mm", 11}, {"iso_a3_297x420mm", 8},
        {"na_letter_8.5x11in", 1}, {"na_legal_8.5x14in", 5},
        {"Tabloid", 9}, {"", 9}, {std::nullopt, 9}};
    for (const auto& [name, code] : cases)
        EXPECT_EQ(PaperSizeByName(name), code) << name.value_or("<none>");
}

TEST(JobOptions, Colour)
{
    // Option values and results are numbered differently: "0" becomes 1 and "1" becomes 2, while
    // "2", text that is no number and a missing option all become 0.
    EXPECT_EQ(ColorOption(std::nullopt), 0);
    EXPECT_EQ(ColorOption("0"), 1);
    EXPECT_EQ(ColorOption("1"), 2);
    EXPECT_EQ(ColorOption("2"), 0);
    EXPECT_EQ(ColorOption("x"), 0);

    // The colour matching option outranks print-color-mode: its "1" gives 2, although monochrome
    // alone would give 1.
    EXPECT_EQ(JobColor({{kColorMatchingModeOption, "1"}, {"print-color-mode", "monochrome"}}), 2);
    EXPECT_EQ(JobColor({{"print-color-mode", "monochrome"}}), 1);
    EXPECT_EQ(JobColor({{"print-color-mode", "color"}}), 2);
    EXPECT_EQ(JobColor({{"print-color-mode", "auto"}}), 0);
    EXPECT_EQ(JobColor({}), 0);
}

class DuplexTest : public ::testing::Test {
protected:
    // PPD belongs to the whole process: left set, a DuplexTumble default would turn the 1 expected
    // for empty options into 2 in a later test.
    void TearDown() override { unsetenv("PPD"); }

    // A printer description whose default duplex is `choice`.
    void usePpd(const std::string& choice)
    {
        // Opening truncates the file, so a second call within one test replaces the earlier
        // default.
        std::ofstream out(path_);
        out << "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
               "*LanguageEncoding: ISOLatin1\n*PCFileName: \"DUPLEX.PPD\"\n*Manufacturer: \"Test\"\n"
               "*Product: \"(Test)\"\n*ModelName: \"Test\"\n*ShortNickName: \"Test\"\n*NickName: \"Test\"\n"
               "*PSVersion: \"(3010.000) 0\"\n*OpenUI *Duplex/Two-Sided: PickOne\n"
               "*OrderDependency: 20 AnySetup *Duplex\n*DefaultDuplex: "
            << choice
            << "\n*Duplex None/Off: \"\"\n*Duplex DuplexNoTumble/Long Edge: \"\"\n"
               "*Duplex DuplexTumble/Short Edge: \"\"\n*CloseUI: *Duplex\n";
        // Closing flushes the text, so the description is complete before PPD names it.
        out.close();
        setenv("PPD", path_.c_str(), 1);
    }

    std::string path_ = "/var/tmp/duplex-test.ppd";
};

TEST_F(DuplexTest, OptionsDecide)
{
    // Both binding edges give 2; the result only separates two-sided from one-sided.
    EXPECT_EQ(DuplexOption("media=Letter sides=two-sided-short-edge"), 2);
    EXPECT_EQ(DuplexOption("Duplex=DuplexNoTumble"), 2);
    EXPECT_EQ(DuplexOption("sides=one-sided"), 1);
    EXPECT_EQ(DuplexOption(""), 1);
}

TEST_F(DuplexTest, PrinterDescriptionDefaultDecides)
{
    usePpd("DuplexTumble");
    EXPECT_EQ(DuplexOption(""), 2);
    usePpd("None");
    EXPECT_EQ(DuplexOption(""), 1);
    // The job's own choice is marked over the default.
    EXPECT_EQ(DuplexOption("Duplex=DuplexNoTumble"), 2);
}

TEST(JobOptions, NumberOfOptionsCountsWithTheCupsParser)
{
    EXPECT_EQ(NumberOfOptions(""), 0);
    // The quoted space doesn't split b's value; cutting at each space would count four.
    EXPECT_EQ(NumberOfOptions("a=1 b='x y' c"), 3);
}

TEST(DeviceAddress, EnvironmentFirstThenArgv0)
{
    setenv("DEVICE_URI", "pelloracbe://0.0.0.0/0/A/B", 1);
    EXPECT_EQ(DeviceURL("pelloracbe://other/0/C/D"), "pelloracbe://0.0.0.0/0/A/B");
    // With the variable gone, argv[0] counts, but only as a device address: a plain program path
    // gives no value.
    unsetenv("DEVICE_URI");
    EXPECT_EQ(DeviceURL("pelloracbe://other/0/C/D"), "pelloracbe://other/0/C/D");
    EXPECT_EQ(DeviceURL("/usr/lib/cups/backend/pelloracbe"), std::nullopt);
}

} // namespace
