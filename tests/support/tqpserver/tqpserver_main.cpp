// pellora-test-server: the test TQP server as a program, the print-management
// server of the demo. Prints one line per command it receives; holds every job
// whose spool done arrived until it is released.
//
//   pellora-test-server [--address A] [--port P] [--workstation HOST:PORT]
//                       [--printer HOST:PORT] [--lpr-queue NAME]
//                       [--session-token TOKEN]
//
// --session-token gives every client session TOKEN (by default each gets a new one);
// the server must know the token to keep messages for a session.
// Commands on standard input, one per line:
//   release [TICKET]   order the held job (all held jobs without TICKET) printed
//   jobs               list the held jobs
//   quit               stop
// SIGUSR1 releases every held job; SIGUSR2 asks the workstation for the pages of every
// held job (push 34; the answers arrive as commands); SIGRTMIN sends every client session
// started so far a notification whose caption is a message id, for the workstation to
// word (push 26; needs --session-token); SIGINT and SIGTERM stop the server.
#include "tests/support/tqpserver/BillingHandlers.h"
#include "tests/support/tqpserver/HandoverHandlers.h"
#include "tests/support/tqpserver/InventoryHandlers.h"
#include "tests/support/tqpserver/Jobs.h"
#include "tests/support/tqpserver/LoginHandlers.h"
#include "tests/support/tqpserver/MessageHandlers.h"
#include "tests/support/tqpserver/PrintHandlers.h"
#include "tests/support/tqpserver/PrintLogHandlers.h"
#include "tests/support/tqpserver/ReleaseHandlers.h"
#include "tests/support/tqpserver/ServerPushHandlers.h"
#include "tests/support/tqpserver/SessionHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "tests/support/tqpserver/TicketHandlers.h"

#include "common/trans/CTQPCommClass/MessageTexts.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 5000;
    std::string workstationHost = "127.0.0.1";
    uint16_t workstationPort = 5001;
    std::string printerHost = "127.0.0.1";
    uint16_t printerPort = 9100;
    std::string lprQueue;
    // Unset and empty differ: main() only asks whether a token was given. It is kept wide for the
    // session answer and narrowed again when messages are queued.
    std::optional<std::wstring> sessionToken;
};

// Does not return. The parsers below rely on that: they call it on bad input and have no error
// path of their own after it.
void usage()
{
    std::fprintf(stderr,
                 "usage: pellora-test-server [--address A] [--port P] [--workstation HOST:PORT]\n"
                 "                           [--printer HOST:PORT] [--lpr-queue NAME]\n"
                 "                           [--session-token TOKEN]\n");
    std::exit(2);
}

uint16_t parsePort(const std::string& text)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // Empty text needs its own test, because strtoul then leaves end at the terminating null and
    // would pass as 0. "80x" stops at the x and "70000" is out of range, so both are refused. 0 is
    // accepted, which for --port means a free port.
    if (text.empty() || *end != '\0' || value > 65535)
        usage();
    return static_cast<uint16_t>(value);
}

void parseHostPort(const std::string& text, std::string& host, uint16_t& port)
{
    // Splits at the last colon, so a host may contain colons itself: "::1:9100" gives host "::1"
    // and port 9100. A missing host (":9100") is refused here, a missing port ("host:") by
    // parsePort().
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        usage();
    host = text.substr(0, colon);
    port = parsePort(text.substr(colon + 1));
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Every option takes a value, so one at the end of the line, including a lone --help, ends
        // in usage(). A repeated option keeps its last value.
        if (i + 1 >= argc)
            usage();
        const std::string value = argv[++i];
        if (option == "--address")
            options.address = value;
        else if (option == "--port")
            options.port = parsePort(value);
        else if (option == "--workstation")
            parseHostPort(value, options.workstationHost, options.workstationPort);
        else if (option == "--printer")
            parseHostPort(value, options.printerHost, options.printerPort);
        else if (option == "--lpr-queue")
            options.lprQueue = value;
        else if (option == "--session-token")
            options.sessionToken = UTF82W(value.c_str());
        else
            usage();
    }
    return options;
}

std::mutex g_output;

void say(const std::string& line)
{
    // Lines come from the server thread, the input thread and the main thread; the lock keeps them
    // from mixing. A text of several lines, such as a list of print logs, stays together because
    // it is passed in one call.
    std::lock_guard<std::mutex> lock(g_output);
    std::fprintf(stdout, "%s\n", line.c_str());
    // Output to a pipe or file is buffered in blocks, so without the flush a script waiting for a
    // line would not see it in time.
    std::fflush(stdout);
}

std::string narrow(const std::wstring& text)
{
    return W2UTF8(text.c_str());
}

// The notification SIGRTMIN sends: its caption is message 17 ("Authentication
// successful"), which the workstation words in its user's language; the text is the
// server's own.
trans::ClientMessage captionedNotification()
{
    // Serves for both the id and the text looked up, so the two cannot disagree.
    constexpr MsgId kCaptionId = 17;
    trans::ClientMessage message;
    message.type = 2;
    message.captionMessage = UntranslatedString(kCaptionId, i18n::getMsg(kCaptionId), 0);
    message.textMessage = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Sent by pellora-test-server.", 0);
    return message;
}

// One line per command: what arrived and what was answered.
std::string describe(const tqpserver::Arrival& arrival)
{
    std::ostringstream line;
    line << "command " << arrival.command << " version " << arrival.version << " from " << arrival.peer;
    // Covers the parser's own error codes and the -1 of a parser that threw. The value is not
    // looked at in that case: a token result whose parser threw ends in "unreadable (-1)".
    if (arrival.parseResult != 0) {
        line << " unreadable (" << arrival.parseResult << ")";
        return line.str();
    }
    // The pointer form of any_cast gives null unless the stored type is exactly the one named, so
    // at most one branch runs and their order does not matter. A value of a type not listed, or an
    // empty one, adds nothing in this chain, so a new arrival type needs a branch here or a text
    // from the functions called at the end.
    if (const auto* p = std::any_cast<tqpserver::PrintRequestArrival>(&arrival.value)) {
        line << ": print request user \"" << narrow(p->request.userName) << "\" document \""
             << narrow(p->request.documentName) << "\" queue " << p->request.queueId << " -> ticket \""
             << p->ticketId << "\"";
    } else if (const auto* s = std::any_cast<tqpserver::SpoolDoneArrival>(&arrival.value)) {
        line << ": spool done ticket \"" << s->ticketId << "\" size " << s->jobSize << " pages " << s->pages;
    } else if (const auto* c = std::any_cast<ClientSessionInfo>(&arrival.value)) {
        line << ": start client session user \"" << narrow(c->userName) << "\" session " << c->sessionId;
    } else if (std::any_cast<tqpserver::RefreshArrival>(&arrival.value) != nullptr) {
        line << ": refresh client session";
    } else if (const auto* b = std::any_cast<tqpserver::PrintingCommencedArrival>(&arrival.value)) {
        line << ": printing commenced ticket \"" << b->ticketId << "\" result " << int(b->result);
    } else if (const auto* f = std::any_cast<tqpserver::PrintingFinishedArrival>(&arrival.value)) {
        line << ": printing finished ticket \"" << f->ticketId << "\" result " << int(f->result);
    } else if (const auto* h = std::any_cast<tqpserver::HeartBeatArrival>(&arrival.value)) {
        line << ": heartbeat ticket \"" << h->ticketId << "\"";
    } else if (const auto* l = std::any_cast<tqpserver::PrintLogsArrival>(&arrival.value)) {
        // The two numbers can differ: the first is what the client announced, the second what was
        // read. Without a job list the line says 0 read, for example "3 announced, 0 read".
        line << ": print logs " << l->count << " announced, " << (l->jobs ? l->jobs->size() : 0) << " read";
        if (l->jobs) {
            for (const trans::CRPrintJob& job : *l->jobs)
                line << "\n  print log ticket \"" << job.ticketId << "\" document \"" << narrow(job.documentName)
                     << "\" pages " << job.pages;
        }
    } else if (const auto* r = std::any_cast<tqpserver::HandOverResultArrival>(&arrival.value)) {
        line << ": hand-over result ticket \"" << r->ticketId << "\" result " << r->result;
    } else if (const auto* a = std::any_cast<tqpserver::HeartbeatAnswerArrival>(&arrival.value)) {
        line << ": heartbeat answer \"" << a->text << "\" from " << a->macAddress;
    } else if (const auto* cs = std::any_cast<tqpserver::CounterStartArrival>(&arrival.value)) {
        line << ": counter start \"" << cs->text << "\" status " << int(cs->status) << " counters "
             << cs->counters.size();
    } else if (const auto* cr = std::any_cast<tqpserver::CounterResultArrival>(&arrival.value)) {
        line << ": counter result \"" << cr->text << "\" status " << int(cr->status) << " counters "
             << cr->first.size() << " and " << cr->second.size();
    } else if (const auto* pt = std::any_cast<tqpserver::ParseTicketArrival>(&arrival.value)) {
        // The status is a char, so without the cast the stream would write it as a character:
        // status 0 would put a null byte in the line instead of "0".
        line << ": parse ticket result ticket \"" << pt->ticketId << "\" status " << int(pt->status) << " pages "
             << pt->value1;
        // value3 and value4 hold grey and colour pages only in format 2, so for other formats the
        // line ends after value1.
        if (pt->format == 2)
            line << " colour " << pt->value4 << " grey " << pt->value3;
    } else if (const auto* tt = std::any_cast<tqpserver::TokenForTicketArrival>(&arrival.value)) {
        line << ": token for ticket \"" << tt->ticketId << "\" status " << int(tt->status);
    } else if (const auto* po = std::any_cast<tqpserver::PrintOrderResultArrival>(&arrival.value)) {
        line << ": print order result \"" << po->field1 << "\" " << po->field2;
    } else if (const auto* ts = std::any_cast<tqpserver::TicketStatusArrival>(&arrival.value)) {
        line << ": ticket status \"" << ts->ticketId << "\" -> " << (ts->answered ? "true" : "false");
    } else if (const auto* in = std::any_cast<tqpserver::InventoryArrival>(&arrival.value)) {
        line << ": inventory \"" << narrow(in->header.text1) << "\" printers " << in->printers.size();
    } else if (const auto* ij = std::any_cast<trans::COInventoryPrintJob>(&arrival.value)) {
        line << ": inventory print job \"" << narrow(ij->text1) << "\"";
    } else if (const auto* ml = std::any_cast<tqpserver::MigrateLocalPrinterArrival>(&arrival.value)) {
        line << ": migrate local printer \"" << ml->text1 << "\"";
    } else if (const auto* mp = std::any_cast<tqpserver::MigratePrinterArrival>(&arrival.value)) {
        line << ": migrate printer \"" << narrow(mp->header.text1) << "\" printer \"" << mp->printer.text1 << "\"";
    } else if (const auto* mr = std::any_cast<tqpserver::MigrateResultArrival>(&arrival.value)) {
        line << ": migrate result \"" << mr->text << "\" " << mr->result;
    } else if (const auto* pa = std::any_cast<tqpserver::PrinterActionArrival>(&arrival.value)) {
        line << ": printer action " << pa->action << " \"" << pa->text1 << "\"";
    }
    // Log-in, billing and client messages: names and sizes, never a secret.
    for (auto family : {tqpserver::describeLoginArrival, tqpserver::describeBillingArrival,
                        tqpserver::describeMessageArrival})
        line << family(arrival);
    return line.str();
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);

    // Signals are taken by sigwait on the main thread only.
    sigset_t signals;
    // Must come before the first thread starts, because a thread inherits the mask of its creator.
    // With a signal left open in the server or input thread, SIGUSR1 could be delivered there and
    // its default action would end the process. sigwait also requires the signals to be blocked.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    sigaddset(&signals, SIGRTMIN);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that closes its connection early then makes the write fail with an error instead of
    // ending the whole program.
    std::signal(SIGPIPE, SIG_IGN);

    tqpserver::TestServer server(options.address, options.port);
    // 5 seconds for the header and 10 for the data, in place of the one second each that tests get
    // by default.
    server.setReadTimeouts(5000, 10000);
    server.setWorkstation(options.workstationHost, options.workstationPort);
    if (options.sessionToken) {
        tqpserver::StartSessionAnswer sessions;
        sessions.token = options.sessionToken;
        // Scripted before start(), so that even the first session gets the given token.
        server.setAnswer(tqpserver::kCmdStartClientSession, sessions);
    }
    tqpserver::HeldJobs jobs;
    std::mutex sessionsMutex;
    // Filled on the server thread and read on the main thread, hence the mutex. As a set it holds
    // an id once, so a session reported twice still gets one push per signal.
    std::set<uint32_t> sessions;
    // Set before start() so that no arrival is missed. Jobs and sessions are recorded before the
    // line is printed: a script that sees the line and at once sends a command or signal finds
    // them already there.
    server.setObserver([&](const tqpserver::Arrival& arrival) {
        jobs.note(arrival);
        if (const auto* started = std::any_cast<ClientSessionInfo>(&arrival.value)) {
            std::lock_guard<std::mutex> lock(sessionsMutex);
            sessions.insert(started->sessionId);
        }
        say(describe(arrival));
    });
    try {
        server.start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pellora-test-server: %s\n", error.what());
        // The input thread does not exist yet, so main() can return normally and destroy its
        // objects.
        return 1;
    }
    // Asks the server for the port instead of using the option, because --port 0 leaves the choice
    // to the system. The line appears only after binding has succeeded, so a script can wait for
    // it before connecting.
    say("listening on " + options.address + ":" + std::to_string(server.port()));

    tqpserver::Printer printer{options.printerHost, options.printerPort, options.lprQueue};
    // Runs on the input thread for the command and on the main thread for SIGUSR1, possibly while
    // the server thread notes a new arrival, so HeldJobs is used from several threads.
    auto release = [&](const std::string& ticket) {
        for (const std::string& line : jobs.release(server, printer, ticket))
            say(line);
    };

    std::thread input([&] {
        std::string line;
        // At the end of standard input only this thread ends. The server runs on and still obeys
        // signals, so it can be started with its input closed or empty.
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string verb;
            std::string argument;
            // A missing second word leaves argument empty, so a plain "release" does the same as
            // SIGUSR1. Further words are ignored.
            words >> verb >> argument;
            if (verb == "release") {
                release(argument);
            } else if (verb == "jobs") {
                for (const std::string& ticket : jobs.held())
                    say("held " + ticket);
            } else if (verb == "quit") {
                ::kill(::getpid(), SIGTERM);
                // The SIGTERM just sent is taken by the sigwait loop below, so "quit" stops the
                // server by the same path as the signal. This thread reads no further commands.
                return;
            } else if (!verb.empty()) {
                say("unknown command: " + verb);
            }
        }
    });
    input.detach(); // blocked in a read of standard input; ends with the process

    // Handles one signal at a time, so a slow push delays the next. Signals sent meanwhile stay
    // pending: repeated SIGUSR1 or SIGUSR2 merge into one, while each SIGRTMIN is queued and
    // handled separately.
    for (;;) {
        int signal = 0;
        // sigwait returns its error number instead of setting errno; on an error there is no
        // signal to act on, so it waits again.
        if (sigwait(&signals, &signal) != 0)
            continue;
        if (signal == SIGUSR1) {
            release("");
            continue;
        }
        if (signal == SIGUSR2) {
            // Type 2: the tickets whose pages the workstation counts.
            for (const std::string& ticket : jobs.held()) {
                const tqpserver::ParseTicketOutcome outcome = tqpserver::pushParseTicket(server, ticket, 2, 0);
                // Reports only how the workstation took the request. The page counts come later as
                // a command of their own and are printed by the observer.
                say("page count " + ticket + ": push answered " + std::to_string(outcome.requestResult));
            }
            continue;
        }
        if (signal == SIGRTMIN) {
            if (!options.sessionToken) {
                say("client message: no session token known (--session-token)");
                continue;
            }
            std::set<uint32_t> started;
            {
                std::lock_guard<std::mutex> lock(sessionsMutex);
                // Works on a copy so that the lock is not held during the pushes. The observer
                // needs the same lock for a new session, so holding it would stall the server
                // thread for as long as a push takes.
                started = sessions;
            }
            if (started.empty())
                say("client message: no client session");
            const std::string token = narrow(*options.sessionToken);
            for (const uint32_t session : started) {
                // The push below is given only the session id, so the message has to be queued
                // first. All sessions share the one token, so two sessions mean two calls with the
                // same token, each followed by its own push.
                tqpserver::queueClientMessages(server, token, {captionedNotification()});
                say("client message to session " + std::to_string(session) + ": push " +
                    (tqpserver::pushMessageRequest(server, session) == 0 ? "sent" : "not sent"));
            }
            continue;
        }
        // Only SIGINT and SIGTERM get here; the other signals in the set have continued the loop
        // above.
        break;
    }
    // Returns after the server thread has ended, so no line about an arrival can follow "stopped".
    server.stop();
    say("stopped");
    // exit() leaves main's objects alone: the input thread may still use them.
    std::exit(0);
}
