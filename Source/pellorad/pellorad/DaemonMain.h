// Start-up, signals and shutdown of the root daemon pellorad.
#pragma once

#include <csignal>

// Installed beside the daemon; run once at every start.
inline constexpr char kSpoolPermissionsScript[] = "/var/pellora/spool_permissions.sh";

// The one argument that, instead of running the daemon, makes the web service's TLS
// identity and the browsers' trust in it when there is none (run at install, so that no
// browser's first request waits for it), or renews that trust.
inline constexpr char kMakeWebIdentityOption[] = "--make-web-identity";

// The daemon's main: start-up, the main run loop until SIGINT, shutdown. Returns the
// exit status: 255 when not run as root, else 0, or 1 after a start-up error (with
// kMakeWebIdentityOption: 0 when an identity exists afterwards, else 1).
int PelloradMain(int argc, char** argv);

// Leaves the process with `status` without running static destructors, so threads that
// are still running cannot race them (after the leak check in sanitizer builds).
[[noreturn]] void PelloradExit(int status);

// The log level of the command line: the one argument as atoi reads it, else 5.
int PelloradLogLevel(int argc, char** argv);

// The routed signals: SIGHUP, SIGINT, SIGPIPE, SIGQUIT (the state dump), SIGUSR1, SIGUSR2.
sigset_t PelloradRoutedSignals();

// Called on the main run loop's thread for each routed signal.
void SignalRunLoopCallback(const siginfo_t* info, void* context);

// Starts the spool-permissions script in the background, when it is a regular file
// owned by root that neither group nor others can write; its output goes to /dev/null
// and it is reaped.
void FixPermissions();
