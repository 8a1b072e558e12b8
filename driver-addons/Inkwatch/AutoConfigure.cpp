#include "driver-addons/Inkwatch/AutoConfigure.h"

#include "driver-addons/Inkwatch/PrinterText.h"

#include <cups/sidechannel.h>

#include <cstdio>

namespace inkwatch {

namespace {

constexpr double kBidiTimeout = 30.0;
constexpr double kDrainTimeout = 5.0;
constexpr double kAnswerTimeout = 5.0;
constexpr std::size_t kAnswerLength = 1023;

// Asks the printer for `option`'s value with the PPD's query code and reports the first
// answer that holds text.
void QueryOption(ppd_file_t* ppd, ppd_option_t* option)
{
    char name[1024];
    std::snprintf(name, sizeof name, "?%s", option->keyword);
    const char* query = AttributeValue(ppd, name);
    if (!query)
        return;
    std::fputs(query, stdout);
    std::fflush(stdout);

    char none[1] = {};
    int noneLength = 0;
    cupsSideChannelDoRequest(CUPS_SC_CMD_DRAIN_OUTPUT, none, &noneLength, kDrainTimeout);

    char buffer[kAnswerLength + 1];
    for (;;) {
        const ssize_t bytes = cupsBackChannelRead(buffer, kAnswerLength, kAnswerTimeout);
        if (bytes <= 0)
            return;
        std::string_view answer(buffer, static_cast<std::size_t>(bytes));
        while (!answer.empty() && IsBlank(answer.back()))
            answer.remove_suffix(1);
        while (!answer.empty() && IsBlank(answer.front()))
            answer.remove_prefix(1);
        if (answer.empty())
            continue;
        // cupsd writes a PPD: line's options into the queue's PPD: only a choice of this
        // option may get there.
        if (const std::optional<std::string> choice = AnsweredChoice(option, answer)) {
            std::fprintf(stderr, "DEBUG: Default%s=%s\n", option->keyword, choice->c_str());
            std::fprintf(stderr, "PPD: Default%s=%s\n", option->keyword, choice->c_str());
        } else {
            std::fprintf(stderr, "DEBUG: Default%s=%s\n", option->keyword, WithoutControlBytes(answer).c_str());
        }
        return;
    }
}

} // namespace

std::optional<std::string> AnsweredChoice(ppd_option_t* option, std::string_view answer)
{
    const std::size_t end = answer.find_first_of("\r\n");
    const std::string line(answer.substr(0, end));
    if (line.empty())
        return std::nullopt;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            return std::nullopt;
    }
    // libcups matches choices without regard to case; cupsd then copies the text into
    // the queue's PPD, where only the PPD's own spelling names the choice.
    const ppd_choice_t* choice = ppdFindChoice(option, line.c_str());
    if (!choice)
        return std::nullopt;
    return std::string(choice->choice);
}

bool AutoConfigure(PrinterContext& printer)
{
    char bidi[1] = {};
    int bidiLength = 1;
    if (cupsSideChannelDoRequest(CUPS_SC_CMD_GET_BIDI, bidi, &bidiLength, kBidiTimeout) != CUPS_SC_STATUS_OK)
        return false;

    ppd_file_t* ppd = printer.ppd.get();
    if (ppd->jcl_begin) {
        std::fputs(ppd->jcl_begin, stdout);
        if (ppd->jcl_ps)
            std::fputs(ppd->jcl_ps, stdout);
    }
    std::fputs("%!\n", stdout);
    std::fputs("userdict dup(\\004)cvn{}put (\\004\\004)cvn{}put\n\n", stdout);
    std::fflush(stdout);

    for (ppd_option_t* option = ppdFirstOption(ppd); option; option = ppdNextOption(ppd))
        QueryOption(ppd, option);

    if (ppd->jcl_end)
        std::fputs(ppd->jcl_end, stdout);
    else
        std::fputc(4, stdout);
    std::fflush(stdout);
    return true;
}

} // namespace inkwatch
