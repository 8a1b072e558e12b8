// A CUPS backend whose printer is a script: it answers side-channel requests and writes
// back-channel data as the script says, and copies the job's data to standard output.
//   DEVICE_URI=usb://scripted<path of the script> pellora-scripted-usb job user title copies options
// Script lines (fields separated by one space; in texts \\ \n \r \t \s (space) and \xHH):
//   device-id <text>           the IEEE 1284 device ID (status OK)
//   snmp <oid> <bytes>         the value of an SNMP get of <oid> (status OK); several lines
//                              of one OID answer successive gets, the last one repeats
//   status <command> <status>  this status and no data for side-channel command <command>
//   answer <trigger> <reply>   <reply> on the back channel once the job's data holds <trigger>
//   close-back-channel         the back channel ends at once (a filter reading it sees its end)
// Requests the script does not name: drain (after reading the data that has arrived) and
// bidirectional status answer OK (bidirectional); everything else "not implemented". Each
// request is logged on standard error as "DEBUG: side-channel request <command>". It ends
// at the end of its input; a hung-up side channel is no longer watched.
#include <cups/backend.h>
#include <cups/sidechannel.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Answer {
    std::string trigger;
    std::string reply;
    bool sent = false;
};

struct Script {
    bool hasDeviceId = false;
    std::string deviceId;
    std::map<std::string, std::vector<std::string>> snmp;
    std::map<int, int> statuses;
    std::vector<Answer> answers;
    bool closeBackChannel = false;
};

std::string Unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 's')
            out += ' ';
        else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

Script ReadScript(const std::string& path)
{
    Script script;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "ERROR: cannot read the script %s\n", path.c_str());
        std::exit(CUPS_BACKEND_FAILED);
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, a, b;
        words >> kind >> a >> b;
        if (kind == "device-id") {
            script.hasDeviceId = true;
            script.deviceId = Unescape(a);
        } else if (kind == "snmp") {
            script.snmp[a].push_back(Unescape(b));
        } else if (kind == "status") {
            script.statuses[std::atoi(a.c_str())] = std::atoi(b.c_str());
        } else if (kind == "answer") {
            script.answers.push_back({Unescape(a), Unescape(b)});
        } else if (kind == "close-back-channel") {
            script.closeBackChannel = true;
        }
    }
    return script;
}

class Printer {
public:
    explicit Printer(Script script) : script_(std::move(script)) {}

    // Reads one piece of the job's data; false at its end.
    bool readInput()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            input_.append(buffer, static_cast<std::size_t>(n));
            fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
            fflush(stdout);
            sendAnswers();
            return true;
        }
    }

    // Answers one side-channel request; false when the channel is gone.
    bool serveRequest()
    {
        cups_sc_command_t command = CUPS_SC_CMD_NONE;
        cups_sc_status_t status = CUPS_SC_STATUS_NONE;
        char data[2048];
        int length = sizeof data;
        if (cupsSideChannelRead(&command, &status, data, &length, 1.0) != 0)
            return false;
        std::fprintf(stderr, "DEBUG: side-channel request %d\n", static_cast<int>(command));
        const auto scripted = script_.statuses.find(command);
        if (scripted != script_.statuses.end()) {
            cupsSideChannelWrite(command, static_cast<cups_sc_status_t>(scripted->second), nullptr, 0, 1.0);
            return true;
        }
        switch (command) {
        case CUPS_SC_CMD_DRAIN_OUTPUT:
            while (inputOpen_ && hasInput())
                inputOpen_ = readInput();
            cupsSideChannelWrite(command, CUPS_SC_STATUS_OK, nullptr, 0, 1.0);
            return true;
        case CUPS_SC_CMD_GET_BIDI: {
            const char bidi = CUPS_SC_BIDI_SUPPORTED;
            cupsSideChannelWrite(command, CUPS_SC_STATUS_OK, &bidi, 1, 1.0);
            return true;
        }
        case CUPS_SC_CMD_GET_DEVICE_ID:
            if (script_.hasDeviceId) {
                cupsSideChannelWrite(command, CUPS_SC_STATUS_OK, script_.deviceId.data(),
                                     static_cast<int>(script_.deviceId.size()), 1.0);
                return true;
            }
            break;
        case CUPS_SC_CMD_SNMP_GET: {
            const std::string oid(data, strnlen(data, static_cast<std::size_t>(length)));
            const auto values = script_.snmp.find(oid);
            if (values != script_.snmp.end()) {
                std::size_t& next = snmpGets_[oid];
                const std::string& value = values->second[std::min(next++, values->second.size() - 1)];
                const std::string reply = oid + std::string(1, '\0') + value;
                cupsSideChannelWrite(command, CUPS_SC_STATUS_OK, reply.data(), static_cast<int>(reply.size()), 1.0);
                return true;
            }
            break;
        }
        default:
            break;
        }
        cupsSideChannelWrite(command, CUPS_SC_STATUS_NOT_IMPLEMENTED, nullptr, 0, 1.0);
        return true;
    }

    int run()
    {
        if (script_.closeBackChannel)
            close(3);
        bool sideChannel = true;
        while (inputOpen_) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {CUPS_SC_FD, POLLIN, 0}};
            const nfds_t count = sideChannel ? 2 : 1;
            if (poll(fds, count, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return CUPS_BACKEND_FAILED;
            }
            if (sideChannel && (fds[1].revents & POLLIN))
                sideChannel = serveRequest();
            else if (sideChannel && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)))
                sideChannel = false;
            if (fds[0].revents)
                inputOpen_ = readInput();
        }
        return CUPS_BACKEND_OK;
    }

private:
    bool hasInput() const
    {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        return poll(&fd, 1, 0) > 0;
    }

    void sendAnswers()
    {
        for (Answer& answer : script_.answers) {
            if (answer.sent || input_.find(answer.trigger) == std::string::npos)
                continue;
            answer.sent = true;
            cupsBackChannelWrite(answer.reply.data(), answer.reply.size(), 1.0);
        }
    }

    Script script_;
    std::map<std::string, std::size_t> snmpGets_;
    std::string input_;
    bool inputOpen_ = true;
};

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 1) {
        std::puts("direct usb \"Unknown\" \"Scripted USB printer\"");
        return CUPS_BACKEND_OK;
    }
    const char* uri = cupsBackendDeviceURI(argv);
    const std::string prefix = "usb://scripted";
    if (!uri || std::strncmp(uri, prefix.c_str(), prefix.size()) != 0) {
        std::fprintf(stderr, "ERROR: not a scripted device URI\n");
        return CUPS_BACKEND_FAILED;
    }
    return Printer(ReadScript(uri + prefix.size())).run();
}
