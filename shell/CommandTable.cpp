// The command table, and the commands that need nothing but the table or the proxy.
#include "shell/Commands.h"
#include "shell/Shell.h"

#include <cstdio>
#include <cstring>

namespace {

// Rows in lookup order: the first name that a typed word begins wins.
const CommandRow kCommands[] = {
    {"help", CommandHelp,
     "[command ...]",
     "Shows all commands. Or show usage for a command."},
    {"displayparam", CommandDisplayParam,
     "\nDisplays the communication parameters used by the authenticate command.",
     "Displays the Pellora server communication parameters used by the authenticate command"},
    {"saveparam", CommandSaveParam,
     "-i <ip address> -s <server port> -l <listener port>\nSaves communication parameters used by the authenticate command. This command requires a successful connect to pellorad.",
     "Saves Pellora server communication parameters used by the authenticate command"},
    {"connect", CommandConnect,
     "\nConnects this pellora shell to pellorad.",
     "Connects this pellora shell to pellorad"},
    {"disconnect", CommandDisconnect,
     "\nDisconnects this pellora shell from pellorad.",
     "Disconnects this pellora shell from pellorad"},
    {"sconnect", CommandServerConnect,
     "\nConnects this pellora shell to a Pellora server.",
     "Connects this pellora shell to a Pellora server"},
    {"sdisconnect", CommandServerDisconnect,
     "\nDisconnects this pellora shell from a Pellora server.",
     "Disconnects this pellora shell from a Pellora server"},
    {"listpkgs", CommandListPackages,
     "\nLists all .pkg packages installed on this computer.",
     "Lists all .pkg packages installed on this computer"},
    {"pkginfo", CommandPackageInfo,
     "<pkg id>\nDisplays information about a .pkg package installed on this computer. To list all installed pkg id's, use the command listpkg.",
     "Displays information about a .pkg package installed on this computer "},
    {"inspectpkg", CommandInspectPackage,
     "<pkg file path>\nThis command inspects the content of a the .pkg or .mpkg file given as argument.",
     "Inspects a .pkg-file"},
    {"installpkg", CommandInstallPackage,
     "<pkg file path>\nThis command installs, using root credentials, the .pkg or .mpkg file given as argument. This command requires a successful connect to pellorad.",
     "Starts a .pkg-file based software installation with root credentials"},
    {"listlocalqueues", CommandListLocalQueues,
     "\nList all printer queues created on this computer.",
     "List all printer queues created on this computer"},
    {"uploadqueue", CommandUploadQueue,
     "{-i <local printer queue index> | -p <ppd file path> } [-d <driver file path>] {-v <version str>}\nUploads a local printer queue or a ppd file and a .pkg file to a Pellora Server so that a printing capability can be distributed to other Linux computers. This command requires a successful connect to pellorad and a successful authenticate to a Pellora Server.",
     "Uploads a local printing capability for Linux to a Pellora Server"},
    {"listremqueues", CommandListRemoteQueues,
     "\nList all printer queues available on a Pellora Server. This command requires a successful connect to pellorad and a successful authenticate to a Pellora Server.",
     "List all printer queues available on a Pellora Server"},
    {"installremqueue", CommandInstallRemoteQueue,
     "<remote printer queue id>\nInstalls a remote printer queue and if neccessary its drivers on this computer. This command requires a successful connect to pellorad and a successful authenticate to a Pellora Server. Use the command listremqueues to retrieve <remote printer queue id>.",
     "Installs a remote printer queue and if neccessary its drivers on this computer"},
    {"rmlocalqueue", CommandRemoveLocalQueue,
     "<local printer queue name>\nRemoves the local printer queue named <local printer queue name>",
     "Removes the local printer queue named <local printer queue name>"},
    {"listpageformats", CommandListPageFormats,
     "<local printer queue index>\nLists available page formats for <local printer queue index>",
     "Lists available page formats for a local printer queue"},
    {"listpresets", CommandListPresets,
     "<local printer queue index>\nLists available presets for <local printer queue index>",
     "Lists available presets for a local printer queue"},
    {"defaultoptions", CommandDefaultOptions,
     "\nShows the CUPS options for the default printer",
     "Shows the CUPS options for the default printer"},
    {"uploadconfig", CommandUploadConfiguration,
     "-i <local printer queue index> -c <comment>\nUploads modifications done on the Pellora printer queue <local printer queue index> as a configuration named <comment>. This command requires a successful connect to pellorad and a successful authenticate to a Pellora Server.",
     "Uploads modifications done on a Pellora printer queue as a configuration"},
    {"setdefault", CommandSetDefault,
     "<local printer queue index>\nSets the default printer. Use the command listlocalqueues to retrieve the local printer queue index.",
     "Sets the default printer on this computer"},
    {"print", CommandPrint,
     "<file path>\nPrints a document using the default printer. To set the default printer use the command setdefault. This command requires a successful connect and authenticate if the default printer queue is a Pellora queue.",
     "Prints a file using the default printer"},
    {"listppds", CommandListPPDs,
     "\nLists all .ppd files installed on this computer.",
     "Lists all .ppd files installed on this computer"},
    {"displayppd", CommandDisplayPPD,
     "<local printer queue index>\nDisplays the post-processed .ppd file associated with the locally installed printer queue of index <local printer queue index>. Use the command listlocalqueues to retrieve the printer queue index.",
     "Displays the post-processed .ppd file associated with a locally installed printer queue"},
    {"launchbrowser", CommandLaunchBrowser,
     "\nLaunches the built-in Linux printer browser.",
     "Launches the built-in Linux printer browser"},
    {"inklevel", CommandInkLevel,
     "<local printer queue index>\nDisplays the ink level for the printer queue with index <local printer queue index>. Use the command listlocalqueues to retrieve the printer queue index.",
     "Displays the ink level for the printer"},
    {"connectiontype", CommandConnectionType,
     "<local printer queue index>\nPrints the connection type for the printer queue with index <printerindex>. Use the command listlocalqueues to retrieve the printer queue index.",
     "Prints the connection type (ipp, lpd, ...) for a locally installed printer queue"},
    {"parseppd", CommandParsePPD,
     "<ppd file path>\nDisplays Manufacturer, Model and Icon attributes in the .ppd file <ppd file path>.",
     "Displays Manufacturer, Model and Icon attributes in a .ppd file"},
    {"rawprint", CommandRawPrint,
     "-f <file path> -p <ip address>\nThe file <file path> given as argument is sent to the printer with address <ip address>. Note that the file must be spooled by the printer's driver. This command requires a successful connect to pellorad.",
     "Sends a spooled print file to a printer using the raw printing protocol"},
    {"lprprint", CommandLprPrint,
     "-f <file path> -p <ip address>\nThe file <file path> given as argument is sent to the printer with address <ip address>. Note that the file must be spooled by the printer's driver. This command requires a successful connect to pellorad.",
     "Sends a spooled print file to a printer using the lpm printing protocol"},
    {"listdrvs", CommandListDrivers,
     "<.pkg file path>\nInspects <.pkg file path> and lists bundled printer drivers.",
     "Inspects <.pkg file path> and lists bundled printer drivers"},
    {"setsearchregions", CommandSetSearchRegions,
     "<regionpath>\nLimits the search regions. (Default/Norvia)",
     "Limits the search regions"},
    {"quit", CommandQuit,
     "\nQuits the pellora shell and returns you back to the UNIX shell.",
     "Exits this pellora shell"},
    {"testmessages", CommandTestMessages,
     "\n",
     ""},
    {nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// Hands out kCommands itself, without a length: the row whose name is null marks the end. A caller
// that walks the rows must test name before it touches usage or help, since those are null in that
// last row too. A new command therefore goes above the terminator; a row placed below it would
// never be reached. The array has static storage, so the pointer, and any row pointer taken from
// it, stays valid for the whole run and nobody frees it.
const CommandRow* CommandTable()
{
    return kCommands;
}

// Walks the table from the top and returns the first row whose name starts with the typed word. An
// exact match gets no preference, so row order decides: connect stands above connectiontype, and
// if the two were swapped, typing "connect" in full would find connectiontype. Before adding or
// moving a row, check that no earlier name begins with the whole of a later one.
const CommandRow* FindCommand(const char* prefix)
{
    // The length of the typed word, not of the row's name, is what makes abbreviations work. An
    // empty word has length 0, for which strncmp compares nothing and reports equality, so it
    // finds the first row, help. A null pointer is not allowed here, because strlen reads through
    // it.
    const std::size_t length = std::strlen(prefix);
    // For example, "listp" stops at listpkgs, while "listpa" passes that row, listlocalqueues and
    // listremqueues before it matches listpageformats.
    for (const CommandRow* row = kCommands; row->name != nullptr; ++row) {
        // A word longer than the name fails, because the comparison reaches the name's terminating
        // zero while the word still has a character: "quitx" does not find quit. Case counts as
        // well, so "Quit" finds nothing.
        if (std::strncmp(row->name, prefix, length) == 0)
            return row;
    }
    // Null means that no name begins with the word; callers have to check for it before using the
    // row.
    return nullptr;
}

// Prints the general usage lines first in either case, then the whole table or, when words follow
// the command, the usage of each one. The words go through FindCommand, so they may be abbreviated
// just like a command: "help inst" shows installpkg, since inspectpkg differs at the fourth
// letter.
int CommandHelp(int argc, char* const* argv)
{
    std::printf("Usage: pellorash <command> [<params>]\n");
    std::printf("Usage: pellorash -i\n\n");
    std::printf("Commands:\n");
    if (argc <= 1) {
        // Names are padded to 17 columns and the longest, setsearchregions, has 16 characters, so
        // the descriptions line up. A name of more than 17 would push its own description to the
        // right.
        for (const CommandRow* row = kCommands; row->name != nullptr; ++row) {
            // An empty help text keeps a row out of this list without disabling it: testmessages
            // is not shown here, yet FindCommand still finds it. The text must be empty rather
            // than null, because its first character is read.
            if (row->help[0] != '\0')
                std::printf("    %-17s %s\n", row->name, row->help);
        }
        return 0;
    }
    // Starts at 1 because argv[0] holds the command's own name, which the error message below uses
    // as its prefix.
    for (int i = 1; i < argc; ++i) {
        const CommandRow* row = FindCommand(argv[i]);
        // The first unknown word ends the command with status 1. Usages printed before it stay on
        // the screen and later words are not looked up: "help quit xyz connect" shows quit and
        // never gets to connect.
        if (row == nullptr) {
            std::printf("%s: No such command: %s", argv[0], argv[i]);
            return 1;
        }
        // Prints the full name from the row, so an abbreviation is seen resolved. Usage texts of
        // commands without parameters begin with a newline, which leaves the name alone on its
        // line and puts the description below it.
        std::printf("Usage: %s %s\n", row->name, row->usage);
    }
    return 0;
}

// Does no work of its own; the result carries the request. interactiveLoop returns when runCommand
// gives -1, so 0, 1 or 2 here would keep the prompt coming.
int CommandQuit(int, char* const*)
{
    return -1;
}

int CommandTestMessages(int, char* const*)
{
    // The pointer is only borrowed from the shell state, which keeps ownership. It is null while
    // there is no daemon connection, and then no request is sent.
    if (PelloraDaemonProxy* proxy = Shell().proxy.get())
        proxy->sendTestMessageRequest();
    return 0;
}
