/*
 * Runs a print filter and a backend as two live processes joined the way CUPS joins them: print
 * data flows through a pipe, descriptor 3 carries the back channel and descriptor 4 the side
 * channel. A Workspace owns a temporary folder for the inputs, error logs and printed bytes, and
 * deletes it at the end, so paths it hands out are valid only during its life. Its file names are
 * fixed, so runs in one Workspace must follow one another. The free functions prepare inputs:
 * printer descriptions, SNMP values and escaped script text.
 */
#include "tests/addons/inkwatch/FilterHarness.h"

#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/SocketPair.h"
#include "tests/support/testutil/Spawn.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace inkwatchtest {

namespace {

// Descriptors of the caller, closed when it ends.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            close(fd);
        // Marks it as closed, so a later reset or the destructor cannot close a number that has
        // since been reused.
        fd = -1;
    }
};

void Pipe(Fd& read, Fd& write)
{
    int fds[2];
    // Close-on-exec keeps stray copies of the ends out of the children; a leftover write end would
    // keep the reader from seeing end of data. Both arguments must be empty, as their old
    // descriptors are overwritten without being closed.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    read.fd = fds[0];
    write.fd = fds[1];
}

} // namespace

Workspace::Workspace()
{
    // mkdtemp writes the chosen name over the Xs, so this must be a writable array.
    char folder[] = "/var/tmp/inkwatch-XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error("mkdtemp");
    folder_ = folder;
}

Workspace::~Workspace()
{
    // Errors are collected and dropped because a destructor must not throw.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::string Workspace::write(const std::string& name, const std::string& contents) const
{
    const std::string path = folder_ + "/" + name;
    testutil::WriteFile(path, contents);
    return path;
}

std::string Workspace::scriptedPrinter(const std::vector<std::string>& lines) const
{
    std::string script;
    for (const auto& line : lines)
        script += line + "\n";
    return "usb://scripted" + write("printer-script", script);
}

FilterResult Workspace::run(const FilterJob& job) const
{
    const std::string commandFile = write("commands", job.commands);
    std::vector<std::string> filterArgs{"inkwatch-queue"};
    // A job's own arguments replace the whole default list, so nothing is appended to them. By
    // default the filter gets job number, user, title, copies and options, followed by the command
    // file unless the commands come on standard input.
    if (job.useArguments) {
        filterArgs.insert(filterArgs.end(), job.arguments.begin(), job.arguments.end());
    } else {
        filterArgs.insert(filterArgs.end(), {"17", "alice", "Command job", "1", ""});
        if (!job.commandsOnStdin)
            filterArgs.push_back(commandFile);
    }
    std::vector<std::string> env;
    // An empty field adds no variable at all, rather than one with an empty value.
    if (!job.ppd.empty())
        env.push_back("PPD=" + job.ppd);
    if (!job.deviceUri.empty())
        env.push_back("DEVICE_URI=" + job.deviceUri);
    // The socket backend reads snmp.conf from here; none gives community "public".
    env.push_back("CUPS_SERVERROOT=" + folder_);
    env.push_back("CUPS_SERVERBIN=/usr/lib/cups");

    Fd dataRead, dataWrite, backRead, backWrite, sideBackend, sideFilter;
    Pipe(dataRead, dataWrite);
    Pipe(backRead, backWrite);
    testutil::SocketPair pair;
    // Ownership moves from the pair to these holders, so each end is closed once, also when a
    // later step throws.
    sideBackend.fd = pair.ours.release();
    sideFilter.fd = pair.peer.release();

    const std::string filterErrors = folder_ + "/filter.err";
    const std::string backendErrors = folder_ + "/backend.err";
    const std::string printed = folder_ + "/printed";
    const int out = O_WRONLY | O_CREAT | O_TRUNC;

    // argv[0] is the queue's name for a filter, the device URI for a backend.
    const pid_t filter = testutil::Spawn(
        filterArgs, env,
        {job.commandsOnStdin ? testutil::ChildFd{0, -1, commandFile} : testutil::ChildFd{0, -1, "/dev/null"},
         {1, dataWrite.fd}, {2, -1, filterErrors, out}, {3, backRead.fd}, {4, sideFilter.fd}},
        kFilter);
    // No file name follows the options, so the backend takes its data from descriptor 0, the pipe
    // the filter writes to.
    const std::vector<std::string> backendArgv{job.deviceUri, "17", "alice", "Command job", "1", ""};
    const pid_t backend = testutil::Spawn(backendArgv, env,
                                          {{0, dataRead.fd}, {1, -1, printed, out}, {2, -1, backendErrors, out},
                                           {3, backWrite.fd}, {4, sideBackend.fd}},
                                          job.backend);
    // Only the children hold the channels now: each sees the other's end.
    dataRead.reset();
    // If this process kept the write end, the backend would never see end of data and the wait
    // below would hang.
    dataWrite.reset();
    backRead.reset();
    backWrite.reset();
    sideBackend.reset();
    sideFilter.reset();

    FilterResult result;
    // Both children are already running, and their output goes to files, so neither can block on a
    // full pipe that nobody reads while we wait.
    result.status = testutil::WaitExit(filter);
    result.backendStatus = testutil::WaitExit(backend);
    // Read only after both have ended, when the files are complete.
    result.errors = testutil::ReadFile(filterErrors);
    result.backendErrors = testutil::ReadFile(backendErrors);
    result.printed = testutil::ReadFile(printed);
    return result;
}

std::string FixturePpd(const std::string& name, const std::string& filter)
{
    std::string ppd = testutil::ReadFile(kFixtures + "/" + name);
    if (ppd.empty())
        throw std::runtime_error("no fixture " + name);
    // 10 is the length of the marker. Each search starts again at the beginning, so `filter` must
    // not contain the marker itself, or the loop would not end.
    for (std::size_t at; (at = ppd.find("@INKWATCH@")) != std::string::npos;)
        ppd.replace(at, 10, filter);
    return ppd;
}

std::string ReplaceLine(std::string ppd, const std::string& keyword, const std::string& line)
{
    // Finds the first line that starts with `keyword`. The newline in front is part of the search,
    // so the very first line of the text cannot match.
    const std::size_t at = ppd.find("\n" + keyword);
    if (at == std::string::npos)
        throw std::runtime_error("no line " + keyword);
    const std::size_t end = ppd.find('\n', at + 1);
    // The count covers the line and its newline. In "A\nBx\nC\n" with keyword B, `at` is 1 and
    // `end` is 4, so three characters from index 2 are replaced. An empty `line` removes the line
    // altogether.
    ppd.replace(at + 1, end - at, line.empty() ? std::string() : line + "\n");
    return ppd;
}

void ServeColourPrinter(const testsupport::SnmpAgent& agent, const std::string& state)
{
    for (int i = 1; i <= 4; ++i)
        agent.setInteger(kSupplyOid + "." + std::to_string(i), 100 - 20 * i);
    agent.setOctets(kStateOid, state);
}

std::string ScriptText(const std::string& bytes)
{
    std::string out;
    for (const char c : bytes) {
        // Without the cast a byte such as 0xE9 could be negative and would print as more than two
        // hex digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (byte <= 0x20 || byte >= 0x7f) {
            // Room for the backslash, the x, two digits and the terminator. Spaces are escaped as
            // well, so the result holds no white space: "A", a space and a newline become
            // A\x20\x0A.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else
            out += c;
    }
    return out;
}

} // namespace inkwatchtest
