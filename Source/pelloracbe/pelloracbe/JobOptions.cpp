/*
 * Turns a job's option text into the small codes the spool report carries. Two parsers read the
 * same text: a plain splitter fills the dictionary that JobColor searches, while ParsedOptions
 * wraps the CUPS parser for DuplexOption and NumberOfOptions. They can differ, since only the CUPS
 * parser understands quoting. Text that is not recognised yields a default, not an error. Nothing
 * is kept between calls, but DuplexOption also depends on the PPD environment variable.
 */
#include "pelloracbe/pelloracbe/JobOptions.h"

#include "Common/Log.h"

#include <cups/cups.h>
#include <cups/ppd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <strings.h>

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // Comparing sizes first keeps strncasecmp inside both views, which need not end in a null.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Parsed CUPS options, freed with their owner.
struct ParsedOptions {
    // The member initialisers run before this body, so the parser starts from a null array and a
    // count of 0.
    explicit ParsedOptions(const std::string& text) { count = cupsParseOptions(text.c_str(), 0, &options); }
    ~ParsedOptions() { cupsFreeOptions(count, options); }
    // A copy would free the same option array twice.
    ParsedOptions(const ParsedOptions&) = delete;
    ParsedOptions& operator=(const ParsedOptions&) = delete;

    // The result points into the parsed array and dies with this object; null means the option is
    // absent.
    const char* get(const char* name) const { return cupsGetOption(name, count, options); }

    int count = 0;
    cups_option_t* options = nullptr;
};

// The PPD interface is the only one that reads a queue's printer description offline;
// CUPS marks it deprecated in favour of IPP queries a backend cannot make here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct PpdCloser {
    void operator()(ppd_file_t* ppd) const { ppdClose(ppd); }
};

using PpdPtr = std::unique_ptr<ppd_file_t, PpdCloser>;

// The queue's printer description with its defaults and then the job's options marked;
// null when there is none.
PpdPtr OpenMarkedPpd(const char* path, const ParsedOptions& options)
{
    PpdPtr ppd(path ? ppdOpenFile(path) : nullptr);
    if (!ppd)
        return ppd;
    Log(kLogInfo, "PPD file opened.");
    // Defaults go first because marking them resets earlier choices; in the other order the job's
    // own options would be lost.
    ppdMarkDefaults(ppd.get());
    cupsMarkOptions(ppd.get(), options.count, options.options);
    return ppd;
}

bool PpdMarksDuplex(ppd_file_t* ppd)
{
    return ppd && (ppdIsMarked(ppd, "Duplex", "DuplexNoTumble") || ppdIsMarked(ppd, "Duplex", "DuplexTumble"));
}
#pragma GCC diagnostic pop

} // namespace

OptionsDictionary dictionaryFromKeyValuePairsWithPairSeparator(std::string_view text, char pairSeparator,
                                                              char keyValueSeparator)
{
    OptionsDictionary dictionary;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(pairSeparator, start);
        const std::string_view pair = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        const std::size_t separator = pair.find(keyValueSeparator);
        if (separator == std::string_view::npos) {
            // An empty text, a doubled separator or one at the end gives an empty pair, stored
            // under the key "".
            dictionary[std::string(pair)] = "";
        } else {
            const std::string_view rest = pair.substr(separator + 1);
            // For "a=b=c", rest is "b=c" and "b" is stored; without a second separator, find
            // returns npos and substr keeps all of rest.
            dictionary[std::string(pair.substr(0, separator))] = std::string(rest.substr(0, rest.find(keyValueSeparator)));
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return dictionary;
}

OptionsDictionary dictionaryFromKeyValuePairs(std::string_view text)
{
    return dictionaryFromKeyValuePairsWithPairSeparator(text, ' ', '=');
}

std::uint16_t PaperSizeByName(const std::optional<std::string>& name)
{
    if (!name)
        return kPaperA4;
    const std::string_view n = *name;
    if (EqualsIgnoringCase(n, "A4") || EqualsIgnoringCase(n, "iso-a4"))
        return kPaperA4;
    if (EqualsIgnoringCase(n, "A5") || EqualsIgnoringCase(n, "iso-a5"))
        return kPaperA5;
    if (EqualsIgnoringCase(n, "A3") || EqualsIgnoringCase(n, "iso-a3"))
        return kPaperA3;
    if (EqualsIgnoringCase(n, "Letter"))
        return kPaperLetter;
    if (EqualsIgnoringCase(n, "Legal"))
        return kPaperLegal;
    // The PWG self-describing names CUPS puts into "media".
    if (StartsWithIgnoringCase(n, "iso_a4_"))
        return kPaperA4;
    if (StartsWithIgnoringCase(n, "iso_a5_"))
        return kPaperA5;
    if (StartsWithIgnoringCase(n, "iso_a3_"))
        return kPaperA3;
    // The closing underscore ends the size name: "na_letter_8.5x11in" gives 1, but
    // "na_letter-plus_8.5x12.69in" falls through to A4.
    if (StartsWithIgnoringCase(n, "na_letter_"))
        return kPaperLetter;
    if (StartsWithIgnoringCase(n, "na_legal_"))
        return kPaperLegal;
    return kPaperA4;
}

std::uint16_t DuplexOption(const std::string& options)
{
    const ParsedOptions parsed(options);
    Log(kLogInfo, "num_options %d.", parsed.count);
    PpdPtr ppd = OpenMarkedPpd(std::getenv("PPD"), parsed);

    std::uint16_t duplex = 1;
    const char* sides = parsed.get("sides");
    const char* duplexOption = parsed.get("Duplex");
    // The tests run from the job's own options to the printer description, and each can only raise
    // the result to 2. A one-sided value here does not end the search.
    if (sides && StartsWithIgnoringCase(sides, "two-")) {
        Log(kLogInfo, "sides == two*");
        duplex = 2;
    } else if (duplexOption && StartsWithIgnoringCase(duplexOption, "Duplex")) {
        Log(kLogInfo, "Duplex prefixed with Duplex");
        duplex = 2;
    } else if (PpdMarksDuplex(ppd.get())) {
        Log(kLogInfo, "DuplexTumble or DuplexNoTumble");
        duplex = 2;
    }
    if (ppd) {
        Log(kLogInfo, "Closing PPD file.");
        ppd.reset();
    }
    Log(kLogInfo, "DuplexOption returning %d", duplex);
    return duplex;
}

std::uint8_t ColorOption(const std::optional<std::string>& text)
{
    // IntValue would read "1x" as 1 and "x" as 0, so text with anything but digits is turned away
    // first.
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos)
        return 0;
    switch (IntValue(*text)) {
    case 0: return 1;
    case 1: return 2;
    default: return 0;
    }
}

std::uint8_t JobColor(const OptionsDictionary& options)
{
    // When this option is present it decides alone: even an unknown result of 0 does not fall back
    // to print-color-mode.
    if (const auto found = options.find(kColorMatchingModeOption); found != options.end())
        return ColorOption(found->second);
    if (const auto mode = options.find("print-color-mode"); mode != options.end()) {
        if (EqualsIgnoringCase(mode->second, "monochrome"))
            return 1;
        if (EqualsIgnoringCase(mode->second, "color"))
            return 2;
    }
    return 0;
}

int NumberOfOptions(const std::string& options)
{
    // The count is copied out before the temporary frees its options at the end of the statement.
    return ParsedOptions(options).count;
}

long long IntValue(std::string_view text)
{
    std::size_t i = 0;
    // The cast matters: a negative char passed to isspace is undefined behaviour.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Tested before multiplying, so value stays below about 1.1e13 and neither the product nor
        // the later negation can overflow. Remaining digits are dropped, not clamped: twenty nines
        // stop after thirteen, giving 9999999999999.
        if (value > (1LL << 40))
            break;  // far beyond any count a job has
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}
