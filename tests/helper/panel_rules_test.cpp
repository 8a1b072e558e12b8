// The panels' decisions without Qt: message-box buttons and answers, the test sequence,
// the billing validity texts, request 33's contents, reply reading, the most-recently-
// used codes and their storage, the log-in panel's mode and credentials.
#include "Common/PlistValue.h"
#include "Common/PreferenceDomain.h"
#include "PelloraHelper/PelloraHelper/AuthenticateRules.h"
#include "PelloraHelper/PelloraHelper/BillingRules.h"
#include "PelloraHelper/PelloraHelper/MessageBoxRules.h"
#include "PelloraHelper/PelloraHelper/PanelGeometry.h"
#include "PelloraHelper/PelloraHelper/PanelText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Arguments are put in during one pass and never scanned again. In the third case the first
// placeholder becomes a literal %@ and B still goes to the second one; a rescan would give "B
// (%@)". Placeholders without an argument stay in the text, and an argument without a placeholder
// is dropped.
TEST(PanelTextTest, ArgumentsAreDataNeverFormats)
{
    EXPECT_EQ(WithArgument("%@", "%@ <b>x</b>"), "%@ <b>x</b>");
    EXPECT_EQ(WithArgument("Installing %@", "%s%n%@"), "Installing %s%n%@");
    EXPECT_EQ(WithArguments("%@ (%@)", {"%@", "B"}), "%@ (B)");
    EXPECT_EQ(WithArguments("%@ %@", {"1"}), "1 %@");
    EXPECT_EQ(WithArgument("no placeholder", "x"), "no placeholder");
}

// Types 0, 16 and 64 show a single button and 5 offers a retry; the other values tried, a negative
// one included, fall back to Ok and Cancel.
TEST(MessageBoxRulesTest, ButtonsAndAnswersByType)
{
    struct Case {
        std::int64_t type;
        Strings buttons;
        std::int32_t first;
        std::int32_t second;
    };
    const Case cases[] = {
        {0, {"Ok"}, 1, 2},
        {16, {"Ok"}, 1, 2},
        {64, {"Ok"}, 1, 2},
        {5, {"Retry", "Cancel"}, 4, 2},
        {1, {"Ok", "Cancel"}, 1, 2},
        {3, {"Ok", "Cancel"}, 1, 2},
        {-7, {"Ok", "Cancel"}, 1, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageBoxButtons(c.type), c.buttons) << c.type;
        EXPECT_EQ(MessageBoxAnswer(c.type, 1000), c.first) << c.type;
        // The single-button types also answer 2 for code 1001, although they have no second button
        // to press.
        EXPECT_EQ(MessageBoxAnswer(c.type, 1001), c.second) << c.type;
        // A code beyond both buttons gives the same answer as Cancel, whatever the type.
        EXPECT_EQ(MessageBoxAnswer(c.type, 1002), 2) << c.type;
    }
}

TEST(MessageBoxRulesTest, TestSequenceOrderAndPauses)
{
    using Kind = TestMessageStep::Kind;
    const auto& steps = TestMessageSteps();
    // The size has to be an ASSERT, since the lines below index up to steps[9] and would read past
    // the end of a shorter list.
    ASSERT_EQ(steps.size(), 10u);
    std::chrono::seconds at {0};
    std::vector<std::chrono::seconds> starts;
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(steps[i].kind, Kind::Installed);
        EXPECT_EQ(steps[i].status, static_cast<std::int32_t>(i + 1));
    }
    EXPECT_EQ(steps[6].kind, Kind::Installed);
    EXPECT_EQ(steps[6].status, 7);
    EXPECT_EQ(steps[7].kind, Kind::Uninstalled);
    EXPECT_EQ(steps[8].kind, Kind::ConnectionIssue);
    EXPECT_EQ(steps[9].kind, Kind::Alert);
    for (const TestMessageStep& step : steps) {
        // The start is recorded before the step's own pause is added, so a pause delays only the
        // steps after it. Step 6 must therefore have a pause of zero for steps 6 and 7 to share
        // the 30 s mark, and the pause of the last step is not checked by this list.
        starts.push_back(at);
        at += step.pauseAfter;
    }
    // Statuses 1..6 at 0, 5, ..., 25 s; 7 and the removal together at 30 s; then 35 and 40 s.
    const std::vector<std::chrono::seconds> expected {
        std::chrono::seconds {0},  std::chrono::seconds {5},  std::chrono::seconds {10}, std::chrono::seconds {15},
        std::chrono::seconds {20}, std::chrono::seconds {25}, std::chrono::seconds {30}, std::chrono::seconds {30},
        std::chrono::seconds {35}, std::chrono::seconds {40}};
    EXPECT_EQ(starts, expected);
    // The row name is inserted as data too, so its own %@ survives.
    EXPECT_EQ(ProgressRowText("Floor %@ 2"), "Installing Floor %@ 2");
}

// Between two whole ticks the amount runs linearly and the fraction is cut off: 1.5 lies halfway
// from 15 to 30 minutes, 22.5, and gives 22; 4.5 lies halfway from 4 to 24 hours and gives 14. The
// thisJobOnly flag matters only below tick 1, so at 1 it still gives 15 minutes. Values outside 0
// to 6 act like the nearest end.
TEST(BillingRulesTest, ValidityTableOverTheSlider)
{
    struct Case {
        double value;
        bool thisJobOnly;
        std::string sent;
        std::string shown;
        bool thisJob;
    };
    const Case cases[] = {
        {0, false, "0 minutes", "0 minutes", false},
        {0, true, "1 job", "1 job", true},
        {0.5, true, "1 job", "1 job", true},
        {0.5, false, "7 minutes", "7 minutes", false},
        {1, true, "15 minutes", "15 minutes", false},
        {1.5, false, "22 minutes", "22 minutes", false},
        {2, false, "30 minutes", "30 minutes", false},
        {2.99, false, "59 minutes", "59 minutes", false},
        {3, false, "1 hours", "1 hours", false},
        {3.5, false, "2 hours", "2 hours", false},
        {4, false, "4 hours", "4 hours", false},
        {4.5, false, "14 hours", "14 hours", false},
        {5, false, "1 days", "1 days", false},
        {5.5, false, "1 days", "1 days", false},
        {6, false, "100000 days", "Never", false},
        {6, true, "100000 days", "Never", false},
        {9, false, "100000 days", "Never", false},
        {-1, false, "0 minutes", "0 minutes", false},
    };
    for (const Case& c : cases) {
        const BillingValidity validity = BillingValidityAt(c.value, c.thisJobOnly);
        // The sent form keeps "100000 days" at the top tick, where the displayed form reads
        // "Never"; the two differ nowhere else in the table.
        EXPECT_EQ(validity.text(false), c.sent) << c.value;
        EXPECT_EQ(validity.thisJob, c.thisJob) << c.value;
        // The displayed text is compared only within the slider's range; the rows for -1 and 9
        // check just the sent text and the flag.
        if (c.value >= 0 && c.value <= 6) {
            EXPECT_EQ(BillingValidityDisplay(c.value, c.thisJobOnly), c.shown) << c.value;
        }
    }
    // Past tick 5 the slider jumps to 6, while 5 itself and fractions lower down stay as they are.
    EXPECT_EQ(SnapBillingSlider(5.5), 6.0);
    EXPECT_EQ(SnapBillingSlider(5.0), 5.0);
    EXPECT_EQ(SnapBillingSlider(2.3), 2.3);
    EXPECT_EQ(FirstTickLabel(true), "1 job");
    EXPECT_EQ(FirstTickLabel(false), "0 min");
}

// The first argument is the code chosen and the second the fallback used when it is empty. Ticket
// id and valid time exclude each other: exactly one is filled in the first two choices.
TEST(BillingRulesTest, AppliedChoiceCarriesTicketOrValidTime)
{
    // This job: the ticket id and no valid time.
    BillingChoice choice = ApplyChoice("ACME", "-", 0, true, "T-17");
    EXPECT_EQ(choice.code, "ACME");
    EXPECT_EQ(choice.ticketId, "T-17");
    EXPECT_EQ(choice.validTime, "");
    // Snapped to Never: no ticket id, 100000 days.
    choice = ApplyChoice("", "CURRENT", SnapBillingSlider(5.5), true, "T-17");
    EXPECT_EQ(choice.code, "CURRENT");
    EXPECT_EQ(choice.ticketId, "");
    EXPECT_EQ(choice.validTime, "100000 days");
    choice = ApplyChoice("X", "Y", 1, false, "");
    EXPECT_EQ(choice.validTime, "15 minutes");
}

// The readers must accept whatever comes back: missing keys read as empty strings, and a reply of
// the wrong kind reads like no reply.
TEST(BillingRulesTest, RepliesReadAsTheSelectorUsesThem)
{
    SetBillingReply reply = ReadSetBillingReply(
        PlistValue(ValueDictionary {{"close", 1}, {"codetext", "ACME"}, {"text", "ok"}, {"ticket", "T"}}));
    EXPECT_TRUE(reply.close);
    EXPECT_EQ(reply.codeText, "ACME");
    reply = ReadSetBillingReply(PlistValue(ValueDictionary {{"close", 0}, {"text", "Unknown code"}}));
    EXPECT_FALSE(reply.close);
    EXPECT_EQ(reply.text, "Unknown code");
    // This reply had no codetext, so codeText is empty and the field shows a dash.
    EXPECT_EQ(SelectedCodeField(reply.codeText), "-");
    // No reply, or not a dictionary: stay open, nothing shown.
    for (const std::optional<PlistValue>& none : {std::optional<PlistValue>(), std::optional<PlistValue>("text")}) {
        reply = ReadSetBillingReply(none);
        EXPECT_FALSE(reply.close);
        EXPECT_EQ(reply.text, "");
        EXPECT_EQ(reply.codeText, "");
    }

    const auto codes = ReadBillingSearchReply(PlistValue(ValueArray {
        ValueDictionary {{"allowed", 1}, {"code", "C1"}, {"name", "Alpha"}},
        ValueDictionary {{"allowed", 0}, {"code", "C2"}, {"name", "Beta"}},
        PlistValue("not a dictionary"),
    }));
    ASSERT_TRUE(codes);
    // The third element is not a dictionary and is skipped without spoiling the two good ones.
    ASSERT_EQ(codes->size(), 2u);
    EXPECT_EQ((*codes)[0].getAllowedYN(), "YES");
    EXPECT_EQ((*codes)[1].getAllowedYN(), "NO");
    EXPECT_EQ((*codes)[1].selectionText(), "Beta (C2)");
    EXPECT_FALSE(ReadBillingSearchReply(std::nullopt));
    // A reply that is not an array gives nullopt, which keeps a failed search apart from one that
    // found nothing.
    EXPECT_FALSE(ReadBillingSearchReply(PlistValue(ValueDictionary {})));

    const ActiveCodeDisplay active = ActiveCodeDisplayFor("ACME", true);
    EXPECT_EQ(active.codeField, "ACME");
    EXPECT_EQ(active.activeField, "YES");
    EXPECT_EQ(active.combo, std::optional<std::string>("ACME"));
    EXPECT_TRUE(active.okEnabled);
    // With no active code the combo is nullopt instead of an empty string. The second argument
    // makes a code mandatory: OK is disabled when it is true and the code is empty, but stays
    // enabled when it is false.
    const ActiveCodeDisplay none = ActiveCodeDisplayFor("", true);
    EXPECT_EQ(none.codeField, "-");
    EXPECT_EQ(none.activeField, "NO");
    EXPECT_FALSE(none.combo);
    EXPECT_FALSE(none.okEnabled);
    EXPECT_TRUE(ActiveCodeDisplayFor("", false).okEnabled);
}

// A code already in the list moves to the front instead of appearing twice, and an empty code is
// ignored.
TEST(BillingRulesTest, MostRecentCodesNewestFirstAtMostTen)
{
    Strings codes;
    AddToMostRecentCodes(codes, "A");
    AddToMostRecentCodes(codes, "B");
    AddToMostRecentCodes(codes, "A");
    EXPECT_EQ(codes, (Strings {"A", "B"}));
    AddToMostRecentCodes(codes, "");
    EXPECT_EQ(codes, (Strings {"A", "B"}));
    // Nine new codes on top of A and B would make eleven, so B, the oldest, falls off and A
    // becomes the last.
    for (int i = 0; i < 9; ++i)
        AddToMostRecentCodes(codes, "N" + std::to_string(i));
    ASSERT_EQ(codes.size(), 10u);
    EXPECT_EQ(codes.front(), "N8");
    EXPECT_EQ(codes.back(), "A");
    // An eleventh new code drops the oldest; a known one only moves.
    AddToMostRecentCodes(codes, "Z");
    EXPECT_EQ(codes.size(), 10u);
    EXPECT_EQ(codes.back(), "N0");
    // N0 is last at this point. Moving it to the front leaves the size at ten and makes N1 the
    // last, with nothing dropped.
    AddToMostRecentCodes(codes, "N0");
    EXPECT_EQ(codes.size(), 10u);
    EXPECT_EQ(codes.front(), "N0");
    EXPECT_EQ(codes.back(), "N1");
}

class MostRecentStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char templ[] = "/tmp/pellora-mru-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        folder_ = templ;
        // The variable has to be set before the test body first touches the preference domain, so
        // that the file lands in the temporary folder and not in the user's real settings.
        setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string folder_;
};

// The list shares one preference file with other settings, so storing it must replace only its own
// key.
TEST_F(MostRecentStoreTest, StoredListIsReadBackAndOtherKeysStay)
{
    EXPECT_TRUE(LoadMostRecentCodes().empty());
    PreferenceDomain& domain = UserPreferenceDomain();
    domain.SetValue("loginAtStartup", PlistPtr(plist_new_bool(1)));
    ASSERT_TRUE(domain.Synchronize());
    ASSERT_TRUE(StoreMostRecentCodes({"B (2)", "A"}));
    EXPECT_EQ(LoadMostRecentCodes(), (Strings {"B (2)", "A"}));
    // Reading the file directly shows what really reached the disk, independent of values the
    // domain object may hold in memory.
    const PlistPtr stored = CreatePropertyListFromFile(UserPreferenceDomainPath());
    ASSERT_TRUE(stored);
    EXPECT_NE(plist_dict_get_item(stored.get(), "loginAtStartup"), nullptr);
    // The node still belongs to the stored tree and is valid only as long as that lives; it must
    // not be freed separately.
    const plist_t codes = plist_dict_get_item(stored.get(), "CBCodes");
    ASSERT_NE(codes, nullptr);
    EXPECT_EQ(plist_get_node_type(codes), PLIST_ARRAY);

    // A value of another kind under the key reads as no list.
    domain.SetValue("CBCodes", PlistPtr(plist_new_string("A")));
    ASSERT_TRUE(domain.Synchronize());
    EXPECT_TRUE(LoadMostRecentCodes().empty());
}

// The presence of a domains array decides the mode. With it the request carries the domain list
// and no Kerberos data; without it the entire dictionary, caption and text included, is kept as
// the Kerberos data.
TEST(AuthenticateRulesTest, ModeTextsAndCredentials)
{
    const AuthenticateRequest password = ReadAuthenticateRequest(ValueDictionary {
        {"domains", ValueArray {"CORP", "LAB"}}, {"caption", "Held job"}, {"text", "Log in for %@"}});
    ASSERT_TRUE(password.domainArray);
    EXPECT_EQ(*password.domainArray, (Strings {"CORP", "LAB"}));
    EXPECT_FALSE(password.kerberosData);
    EXPECT_EQ(password.caption, "Held job");
    EXPECT_EQ(password.text, "Log in for %@");

    const ValueDictionary push23 {{"realm", "localhost"}, {"service", "pellora"}, {"caption", ""}, {"text", "t"}};
    const AuthenticateRequest kerberos = ReadAuthenticateRequest(push23);
    EXPECT_FALSE(kerberos.domainArray);
    EXPECT_EQ(kerberos.kerberosData, push23);
    EXPECT_EQ(kerberos.caption, "");

    // Whitespace is trimmed at both ends and kept inside, and a password with nothing left is sent
    // as a single dot.
    const std::pair<std::string, std::string> cases[] = {
        {"", "."}, {" \t\r\n", "."}, {" secret ", "secret"}, {"a b", "a b"}};
    for (const auto& [typed, sent] : cases)
        EXPECT_EQ(CredentialsToSend(" alice\n", typed).password, sent) << typed;
    EXPECT_EQ(CredentialsToSend(" alice\n", "").user, "alice");

    // The offset is half the spare space: (1000 - 400) / 2 = 300 across and (800 - 200) / 2 = 300
    // down.
    EXPECT_EQ(CenteredOn({0, 0, 1000, 800}, 400, 200), (PanelRect {300, 300, 400, 200}));
    // A panel larger than its parent would start at 50, 0; it is held at the parent's top left
    // corner, 100, 50, and keeps its full size.
    EXPECT_EQ(CenteredOn({100, 50, 300, 100}, 400, 200), (PanelRect {100, 50, 400, 200}));
}

} // namespace
