// The command handlers of pellorash (see CommandHandler in Shell.h).
#pragma once

// General commands (CommandTable.cpp).
int CommandHelp(int argc, char* const* argv);
// Takes the common handler parameters, though it uses neither, so that it fits a row of the
// command table.
int CommandQuit(int argc, char* const* argv);
int CommandTestMessages(int argc, char* const* argv);

// The daemon, the server and the configuration (ConnectionCommands.cpp).
int CommandDisplayParam(int argc, char* const* argv);
int CommandSaveParam(int argc, char* const* argv);
// Comes before the commands that fetch the proxy from Shell(), such as saveparam and sconnect,
// which can do nothing useful without it.
int CommandConnect(int argc, char* const* argv);
// Gives 1 when there was no connection to close and 2 when arguments were given.
int CommandDisconnect(int argc, char* const* argv);
int CommandServerConnect(int argc, char* const* argv);
int CommandServerDisconnect(int argc, char* const* argv);
int CommandSetSearchRegions(int argc, char* const* argv);

// Local print queues (QueueCommands.cpp).
int CommandListLocalQueues(int argc, char* const* argv);
// Its usage text asks for the queue's name, whereas those of setdefault, listpresets and inklevel
// ask for an index.
int CommandRemoveLocalQueue(int argc, char* const* argv);
int CommandListPageFormats(int argc, char* const* argv);
int CommandListPresets(int argc, char* const* argv);
int CommandDefaultOptions(int argc, char* const* argv);
int CommandSetDefault(int argc, char* const* argv);
int CommandPrint(int argc, char* const* argv);
int CommandListPPDs(int argc, char* const* argv);
int CommandDisplayPPD(int argc, char* const* argv);
int CommandLaunchBrowser(int argc, char* const* argv);
int CommandInkLevel(int argc, char* const* argv);
int CommandConnectionType(int argc, char* const* argv);
// Its usage text asks for the path of a .ppd file, unlike displayppd, which asks for a queue
// index.
int CommandParsePPD(int argc, char* const* argv);

// Driver packages (PackageCommands.cpp).
int CommandListPackages(int argc, char* const* argv);
int CommandPackageInfo(int argc, char* const* argv);
int CommandInspectPackage(int argc, char* const* argv);
int CommandInstallPackage(int argc, char* const* argv);
int CommandListDrivers(int argc, char* const* argv);

// Through the daemon to the server or a printer (ServerQueueCommands.cpp).
int CommandUploadQueue(int argc, char* const* argv);
int CommandUploadConfiguration(int argc, char* const* argv);
int CommandListRemoteQueues(int argc, char* const* argv);
int CommandInstallRemoteQueue(int argc, char* const* argv);
int CommandRawPrint(int argc, char* const* argv);
// Shares its parameters with rawprint, a file after -f and a printer after -p.
int CommandLprPrint(int argc, char* const* argv);
