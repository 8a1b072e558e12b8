// The job's properties as the backend reads them from the CUPS command line: the
// options dictionary, paper, duplex, colour, pages and option counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

using OptionsDictionary = std::map<std::string, std::string>;

// Splits at `pairSeparator` (no escaping) and each pair at `keyValueSeparator`: a pair
// without the separator maps its whole text to ""; otherwise its first part maps to its
// second and further parts are dropped. Later pairs replace earlier ones.
OptionsDictionary dictionaryFromKeyValuePairsWithPairSeparator(std::string_view text, char pairSeparator,
                                                              char keyValueSeparator);
// The same with " " and "=".
OptionsDictionary dictionaryFromKeyValuePairs(std::string_view text);

// Paper codes of the Windows device-mode structure.
inline constexpr std::uint16_t kPaperLetter = 1;
inline constexpr std::uint16_t kPaperLegal = 5;
inline constexpr std::uint16_t kPaperA3 = 8;
inline constexpr std::uint16_t kPaperA4 = 9;
inline constexpr std::uint16_t kPaperA5 = 11;

// The paper code of a media name (case-insensitive): "A4"/"iso-a4" 9, "A5"/"iso-a5" 11,
// "A3"/"iso-a3" 8, "Letter" 1, "Legal" 5, the PWG names CUPS passes ("iso_a4_...",
// "na_letter_...", ...) likewise, anything else (none included) 9.
std::uint16_t PaperSizeByName(const std::optional<std::string>& name);

// 2 when the job is two-sided ("sides" two-*, "Duplex" Duplex*, or the printer
// description named by $PPD marking Duplex DuplexNoTumble/DuplexTumble), else 1.
std::uint16_t DuplexOption(const std::string& options);

// Colour (device-mode convention, 1 monochrome, 2 colour, 0 unknown) from the
// colour-matching option: absent 0, "0" gives 1, "1" gives 2, anything else 0.
std::uint8_t ColorOption(const std::optional<std::string>& text);
// The option the colour comes from.
inline constexpr const char* kColorMatchingModeOption = "com.apple.print.PrintSettings.PMColorMatchingMode..n.";
// ColorOption of the colour-matching option; without it, "print-color-mode"
// "monochrome" gives 1 and "color" 2.
std::uint8_t JobColor(const OptionsDictionary& options);

// Options the CUPS option parser finds in the text.
int NumberOfOptions(const std::string& options);

// The leading decimal integer of a text (after blanks, with a sign), 0 when there is none.
long long IntValue(std::string_view text);
