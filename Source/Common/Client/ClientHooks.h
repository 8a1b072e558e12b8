// What differs between the programs that use the daemon client library, and the
// platform services it calls: the test-messages hook, the URL opener and the console.
#pragma once

#include <functional>
#include <string>

// Run for the daemon's test-messages push; the menu-bar application shows its test
// sequence, the shell and the backend do nothing (the default). Any thread.
void SetTestMessagesHook(std::function<void()> hook);
void RunTestMessagesHook();

// Opens a URL with the user's default handler; returns 0 or an errno value. The
// default runs "xdg-open" with the URL as its one argument (posix_spawn, no shell) and
// reaps it in the background.
using URLOpener = std::function<int(const std::string& url)>;
void SetURLOpener(URLOpener opener);  // an empty opener restores the default
int OpenURL(const std::string& url);
int OpenURLWithXdgOpen(const std::string& url);

// A line on the console (standard error), newline added: the per-request result lines
// of the client library go there, not to the system log.
void ConsoleLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
