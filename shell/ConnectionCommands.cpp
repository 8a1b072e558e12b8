// Commands for the connection to the daemon and the server, and the configuration.
#include "shell/Commands.h"
#include "shell/Shell.h"

#include "Common/Configuration.h"
#include "Common/SystemInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A TCP port given as a decimal number, 1..65535.
std::optional<uint64_t> ParsePort(const char* text)
{
    // strtoul by itself would skip leading blanks and accept a sign, even wrapping a negative
    // number round to a positive one. Insisting on a digit first rules that out, along with null
    // and empty text.
    if (text == nullptr || *text < '0' || *text > '9')
        return std::nullopt;
    // strtoul sets errno on overflow but never clears it, so an older error would otherwise reject
    // a good port.
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // "80x" fails because end stops at the x, "0" and "65536" fail the range, and "080" is 80
    // since the base is fixed at 10.
    if (errno != 0 || *end != '\0' || value < 1 || value > 65535)
        return std::nullopt;
    return value;
}

} // namespace

// The login name of the user running the shell.
std::string ShellUserName()
{
    std::vector<char> buffer(4096);
    passwd entry {};
    passwd* found = nullptr;
    // ERANGE means the entry did not fit. The buffer doubles from 4096 bytes up to at most 1 MiB,
    // which bounds the loop.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // pw_name points into buffer, so it is copied into the returned string before buffer goes
    // away. A user without an entry, or a failed lookup, gives an empty name.
    return found != nullptr ? found->pw_name : "";
}

int CommandDisplayParam(int argc, char* const*)
{
    if (argc != 1) {
        std::printf("Wrong number of arguments to displayconf.\n");
        return 2;
    }
    // Reads the configuration directly, so no daemon connection is needed. A missing server
    // address prints as an empty value.
    std::printf("ServerIP:     %s\n", PelloraServerIp().value_or("").c_str());
    std::printf("Port:         %d\n", PelloraServerPort());
    std::printf("ListenerPort: %d\n", ListenerPort());
    return 0;
}

int CommandSaveParam(int argc, char* const* argv)
{
    // Seven is the command name plus three options, each with its value as a separate word.
    if (argc != 7) {
        std::printf("Wrong number of arguments to saveconf\n");
        return 2;
    }
    std::optional<std::string> address;
    std::optional<uint64_t> serverPort;
    std::optional<uint64_t> listenerPort;
    int option;
    while ((option = getopt(argc, argv, "+i:s:l:")) != -1) {
        switch (option) {
        case 'i':
            address = optarg;
            break;
        case 's':
            if (!(serverPort = ParsePort(optarg)))
                return 2;
            break;
        case 'l':
            if (!(listenerPort = ParsePort(optarg)))
                return 2;
            break;
        default:
            return 2;
        }
    }
    // The count alone does not prove that all three were given: "-s 1 -s 2 -l 3" also makes seven
    // words but leaves the address unset.
    if (!address || !serverPort || !listenerPort)
        return 2;
    PelloraDaemonProxy* proxy = Shell().proxy.get();
    if (proxy == nullptr) {
        std::printf("Unestablished connection to pellorad. Please run the command 'connect' before attempting to "
                    "save a configuration.\n");
        return 1;
    }
    // The hint needs both result 1 and a user other than root, since sudo would not help someone
    // who is root already.
    if (proxy->writeConfiguration(*address, *serverPort, *listenerPort) == 1 && geteuid() != 0)
        std::printf("Only root may change the server. Run this command with sudo.\n");
    return 0;
}

int CommandConnect(int argc, char* const*)
{
    if (argc != 1) {
        std::printf("Did not connect to daemon. Arguments not allowed for this command.\n");
        return 2;
    }
    // Static, so it outlasts a single call: in one interactive session the welcome text below
    // appears at the first success only.
    static bool hasBeenConnected = false;
    std::printf("Connecting to daemon.\n");
    // Without a newline-flushing terminal the text would sit in the buffer while connectToDaemon
    // runs.
    std::fflush(stdout);
    const int result = connectToDaemon();
    std::printf("Connect returned %d. ", result);
    // Result 1 counts as already connected only while a proxy exists; without one it falls through
    // to the failure branch.
    if (result == 1 && Shell().proxy) {
        std::printf("This instance of pellorash is already connected to pellorad. Use the command 'disconnect' to "
                    "close the connection before attempting to connect again.\n");
        return 0;
    }
    // Every failure, not only -1: connectToDaemon keeps no proxy after one.
    if (result != 0) {
        std::printf("This is not OK. Could not connect to pellorad. You are still not connected to pellorad.\n");
        ReleaseProxy();
        return -1;
    }
    if (!hasBeenConnected) {
        std::printf("This is OK. You are now connected to pellorad.\n");
        hasBeenConnected = true;
    }
    return 0;
}

int CommandDisconnect(int argc, char* const*)
{
    if (argc != 1) {
        std::printf("Did not disconnect from daemon. Arguments not allowed for this command.\n");
        return 2;
    }
    if (!Shell().proxy) {
        std::printf("This instance of pellorash was never connected to pellorad and is still not connected.\n");
        return 1;
    }
    ReleaseProxy();
    std::printf("This instance of pellorash is now disconnected from pellorad.\n");
    return 0;
}

int CommandServerConnect(int argc, char* const*)
{
    if (argc != 1) {
        std::printf("Wrong number of arguments to sconnect. Use zero arguments.\n");
        return 2;
    }
    // Without the daemon nothing was asked: never report that as a connection.
    int result = -1;
    // Needs an earlier connect, which provides the proxy; otherwise result keeps its -1 and the
    // failure text is printed.
    if (PelloraDaemonProxy* proxy = Shell().proxy.get())
        result = proxy->connectToPellora(ShellUserName(), MacAddress(), "", 3);
    std::printf("connectToPellora returns %d\n", result);
    if (result == 0)
        std::printf("This is OK. You are now connected to a Pellora Server.\n");
    else
        std::printf("This is not OK. Could not establish a connection to the selected Pellora server.\n");
    return 0;
}

int CommandServerDisconnect(int, char* const*)
{
    std::printf("Not implemented yet.\n");
    return 0;
}

int CommandSetSearchRegions(int argc, char* const* argv)
{
    if (argc != 2) {
        std::printf("Wrong number of arguments to setsearchregions\n");
        return 2;
    }
    // Saved from this process without going through the proxy, unlike saveparam, so it works
    // without a daemon connection.
    if (!PelloraWriteConfigurationParam(kRegionSearchKey, argv[1])) {
        std::printf("Could not save the search regions in %s.\n", kServerConfigurationPath);
        return 1;
    }
    return 0;
}
