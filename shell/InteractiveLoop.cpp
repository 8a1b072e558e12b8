// The interactive loop: lines from a terminal through libedit (prompt and echo on
// standard error, emacs keys, history for the session, ~/.editrc), or read plainly from
// a pipe or file.
#include "shell/Shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cwchar>
#include <histedit.h>
#include <poll.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kPrompt = "pellora> ";

volatile sig_atomic_t gInterrupted = 0;
// The signal mask while the terminal reader waits for a key: SIGINT is blocked at every
// other moment of a read, so a Ctrl-C can never fall between a check and the wait.
sigset_t gWaitMask;

void OnInterrupt(int)
{
    gInterrupted = 1;
}

// libedit's character reader: one character from the terminal, waiting with SIGINT
// let through; -1 with EINTR once Ctrl-C was pressed, 0 at end of input.
int ReadTerminalChar(EditLine*, wchar_t* character)
{
    std::mbstate_t state {};
    for (;;) {
        if (gInterrupted) {
            errno = EINTR;
            return -1;
        }
        pollfd input {STDIN_FILENO, POLLIN, 0};
        if (ppoll(&input, 1, nullptr, &gWaitMask) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        char byte;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return static_cast<int>(got);
        const std::size_t used = std::mbrtowc(character, &byte, 1, &state);
        if (used == static_cast<std::size_t>(-2))
            continue; // more bytes of the same character
        if (used == static_cast<std::size_t>(-1)) {
            state = {};
            *character = static_cast<unsigned char>(byte); // not text: as it is
        }
        return 1;
    }
}

// Standard input that is not a terminal: characters up to a newline, the first
// kShellLineMax of them kept. The rest of a longer line is read and dropped, so it can
// never run as a command of its own. None at end of input, also in mid-line.
std::optional<std::string> ReadPlainLine()
{
    std::string line;
    for (;;) {
        const int c = std::getc(stdin);
        if (c == EOF) {
            if (std::ferror(stdin) && errno == EINTR) {
                std::clearerr(stdin);
                continue;
            }
            return std::nullopt;
        }
        if (c == '\n')
            return line;
        if (line.size() < kShellLineMax)
            line.push_back(static_cast<char>(c));
    }
}

char* Prompt(EditLine*)
{
    return const_cast<char*>(kPrompt);
}

// libedit on the terminal; its destructor gives the terminal its modes back.
class TerminalReader {
public:
    TerminalReader()
    {
        // Ctrl-C drops the typed line: the read is interrupted, not restarted.
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &oldInterrupt_);

        editLine_ = el_init("pellorash", stdin, stderr, stderr);
        history_ = history_init();
        if (editLine_ == nullptr || history_ == nullptr)
            return;
        HistEvent event;
        history(history_, &event, H_SETSIZE, 1000);
        el_set(editLine_, EL_EDITOR, "emacs");
        // libedit puts the terminal back before a signal ends the process.
        el_set(editLine_, EL_SIGNAL, 1);
        el_set(editLine_, EL_PROMPT, &Prompt);
        el_set(editLine_, EL_GETCFN, &ReadTerminalChar);
        el_set(editLine_, EL_HIST, history, history_);
        el_set(editLine_, EL_BIND, "^R", "em-inc-search-prev", nullptr);
        el_source(editLine_, nullptr); // ~/.editrc
    }

    ~TerminalReader()
    {
        if (history_ != nullptr)
            history_end(history_);
        if (editLine_ != nullptr)
            el_end(editLine_);
        sigaction(SIGINT, &oldInterrupt_, nullptr);
    }

    TerminalReader(const TerminalReader&) = delete;
    TerminalReader& operator=(const TerminalReader&) = delete;

    bool ready() const { return editLine_ != nullptr && history_ != nullptr; }

    std::optional<std::string> next()
    {
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        for (;;) {
            gInterrupted = 0;
            int count = 0;
            sigprocmask(SIG_BLOCK, &interrupt, &gWaitMask);
            sigdelset(&gWaitMask, SIGINT);
            const char* text = el_gets(editLine_, &count);
            sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
            if (text == nullptr || count <= 0) {
                if (gInterrupted) {
                    std::fputc('\n', stderr);
                    continue;
                }
                return std::nullopt;
            }
            std::string line(text, static_cast<std::size_t>(count));
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            if (line.find_first_not_of(" \t") != std::string::npos) {
                HistEvent event;
                history(history_, &event, H_ENTER, line.c_str());
            }
            if (line.size() > kShellLineMax)
                line.resize(kShellLineMax);
            return line;
        }
    }

private:
    struct sigaction oldInterrupt_ {};
    EditLine* editLine_ = nullptr;
    History* history_ = nullptr;
};

} // namespace

int interactiveLoop()
{
    std::printf("Welcome to the Pellora Interactive Shell for Linux\n");
    std::printf("Version %s\n", "1.3.5.1322.local");
    std::fflush(stdout);

    std::optional<TerminalReader> terminal;
    if (isatty(STDIN_FILENO)) {
        terminal.emplace();
        if (!terminal->ready())
            terminal.reset();
    }
    std::string buffer;
    for (;;) {
        std::optional<std::string> line;
        if (terminal) {
            line = terminal->next();
        } else {
            std::fputs(kPrompt, stderr);
            std::fflush(stderr);
            line = ReadPlainLine();
        }
        if (!line)
            return 0;
        buffer = std::move(*line);
        if (runCommand(buffer.data()) == -1)
            return 0;
    }
}
