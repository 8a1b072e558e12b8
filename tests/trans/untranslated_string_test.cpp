/*
 * Checks how a message with numbered places is turned into text, either from the text it carries
 * or from one a lookup function gives for its id. withArguments builds the messages and testTable
 * serves as a small German table. The rule behind the cases is that resolve() does not throw: a
 * text that does not fit its arguments is filled as far as possible, a malformed one is returned
 * unformatted, and a lookup that gives nothing or throws yields an empty string.
 */
#include "common/trans/CTQPCommClass/MessageTexts.h"
#include "common/trans/CTQPCommClass/UntranslatedString.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The constructor is told the number of arguments before they are set. Index 0 fills %1%.
UntranslatedString withArguments(MsgId id, const std::wstring& text, std::vector<UntranslatedString::Argument> args)
{
    UntranslatedString value(id, text, static_cast<uint32_t>(args.size()));
    for (size_t i = 0; i < args.size(); ++i)
        value.setArgument(i, args[i]);
    return value;
}

// Knows three ids and gives null for the rest, which is how a lookup reports a missing text.
const wchar_t* testTable(unsigned id)
{
    switch (id) {
    case 4:
        return L"Konnte %1% nicht drucken.";
    case 44:
        return L"Drucker %1% meldet: %2%";
    case 50:
        return L"%1% und %2% und %3%";
    default:
        return nullptr;
    }
}

} // namespace

TEST(UntranslatedStringResolve, OwnTextWithIntsInBothForms)
{
    // With id -2 the message's own text is used even when a lookup is given. testTable has no such
    // id, and asking it would have given an empty result.
    const auto value = withArguments(-2, L"%1% of %2%", {3, 7});
    EXPECT_EQ(value.resolve(), L"3 of 7");
    EXPECT_EQ(value.resolve(testTable), L"3 of 7");
    // The template argument is spelled out here to fix the lookup type as a plain function
    // pointer.
    EXPECT_EQ(value.resolve<const wchar_t* (*)(unsigned)>(i18n::getMsg), L"3 of 7");
}

TEST(UntranslatedStringResolve, LocalizedFormTakesTheLookupsText)
{
    const auto value = withArguments(4, L"Could not print %1%.", {std::wstring(L"a.pdf")});
    EXPECT_EQ(value.resolve(testTable), L"Konnte a.pdf nicht drucken.");
    EXPECT_EQ(value.resolve(i18n::getMsg), L"Could not print a.pdf.");
    EXPECT_EQ(value.resolve(), L"Could not print a.pdf.") << "fallback formats the text that came with it";
    // The message carries the text "x", but the localized form does not fall back to it.
    EXPECT_EQ(withArguments(9, L"x", {1}).resolve(testTable), L"") << "a null lookup result is no text";
}

TEST(UntranslatedStringResolve, ArgumentKindsAndNesting)
{
    // A message can itself be an argument. The lookup is passed on to it, so the inner text turns
    // German below although the outer one keeps its own.
    const auto inner = withArguments(44, L"Printer %1% reported: %2%", {std::wstring(L"P"), std::string("jam")});
    const auto value = withArguments(-2, L"[%1%|%2%|%3%|%4%|%5%]",
                                     {std::string("\xE9t\xE9"), short(-5), 2.5f, 70000, inner});
    // The narrow string is widened byte by byte, so E9 becomes U+00E9 and is not read as UTF-8.
    EXPECT_EQ(value.resolve(), L"[\u00E9t\u00E9|-5|2.5|70000|Printer P reported: jam]");
    EXPECT_EQ(value.resolve(testTable), L"[\u00E9t\u00E9|-5|2.5|70000|Drucker P meldet: jam]");
}

// Texts come from the server or the strings tables and need not match their
// arguments; none of these may throw.
TEST(UntranslatedStringResolve, MismatchedTextsNeverThrow)
{
    struct Case {
        std::wstring text;
        std::vector<UntranslatedString::Argument> args;
        std::wstring expected;
    };
    // A text is returned whole and unfilled as soon as one part of it is malformed, as with "%1%
    // at 100% %d". Place 99 is accepted and stays empty without an argument, while 0 and 100 are
    // no valid places.
    const std::vector<Case> cases = {
        {L"%1% and %2%", {1, 2, 3}, L"1 and 2"},           // surplus argument dropped
        {L"%1% and %2% (%3%)", {1}, L"1 and  ()"},         // missing places empty
        {L"", {1, 2}, L""},
        {L"no places", {std::wstring(L"x")}, L"no places"},
        {L"50%", {1}, L"50%"},                             // not a format: the text itself
        {L"%1% at 100% %d", {1}, L"%1% at 100% %d"},
        {L"%9999999999%", {1}, L"%9999999999%"},          // would overflow the parser
        {L"%1$999999999d", {1}, L"%1$999999999d"},        // would pad to a gigabyte
        {L"%0% %100%", {1}, L"%0% %100%"},
        {L"%99%", {1}, L""},
        {L"100%% sure %1%", {std::wstring(L"!")}, L"100% sure !"},
    };
    for (const auto& c : cases) {
        const auto value = withArguments(-2, c.text, c.args);
        std::wstring result;
        EXPECT_NO_THROW(result = value.resolve());
        EXPECT_EQ(result, c.expected);
        EXPECT_NO_THROW(result = value.resolve(testTable));
        EXPECT_EQ(result, c.expected);
    }
    // The own text is empty here, so the words come from the table. Two of its three places have
    // no argument and stay empty.
    EXPECT_EQ(withArguments(50, L"", {std::wstring(L"a")}).resolve(testTable), L"a und  und ");
}

TEST(UntranslatedStringResolve, ThrowingLookupGivesNoText)
{
    const auto value = withArguments(4, L"Could not print %1%.", {1});
    // Preset so that a call that threw, and so assigned nothing, could not pass for an empty
    // result.
    std::wstring result = L"unchanged";
    EXPECT_NO_THROW(result = value.resolve([](unsigned) -> const wchar_t* { throw std::runtime_error("x"); }));
    EXPECT_EQ(result, L"");
}
