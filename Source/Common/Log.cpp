#include "Common/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <syslog.h>

namespace {

// Highest syslog priority that passes. Until InitializeLog everything passes: the shell
// never opens the log and logs through syslog's defaults.
std::atomic<int> gMaxPriority{LOG_DEBUG};
std::atomic<bool> gCopiesToStderr{false};

// openlog keeps the ident pointer for the life of the process, so it points at storage
// of ours that is never freed, not at the caller's text.
char gSender[256];
thread_local int tDemoted = 0;

// Our five levels onto syslog priorities; -1 drops the message.
int SyslogPriority(int level)
{
    switch (level) {
    case kLogDebug: return LOG_DEBUG;
    case kLogNotice: return LOG_NOTICE;
    case kLogInfo: return LOG_INFO;
    case kLogWarning: return LOG_WARNING;
    case kLogError: return LOG_ERR;
    default: return -1;
    }
}

} // namespace

void InitializeLog(const char* sender, int maxLevel)
{
    const char* ident = nullptr;
    if (sender) {
        std::snprintf(gSender, sizeof gSender, "%s", sender);
        ident = gSender;
    }
    openlog(ident, LOG_PID | LOG_PERROR, LOG_DAEMON);
    gCopiesToStderr = true;

    if (maxLevel > LOG_DEBUG)
        maxLevel = LOG_DEBUG;
    if (maxLevel < 0)
        maxLevel = -1;
    gMaxPriority = maxLevel;
    // setlogmask(0) would leave the mask unchanged, so "nothing passes" is kept by
    // gMaxPriority alone.
    if (maxLevel >= 0)
        setlogmask(LOG_UPTO(maxLevel));
}

void Log(int level, const char* format, ...)
{
    int priority = SyslogPriority(level);
    if (priority >= 0 && tDemoted > 0)
        priority = LOG_DEBUG;
    if (priority < 0 || priority > gMaxPriority.load(std::memory_order_relaxed))
        return;
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

LogAtDebugLevel::LogAtDebugLevel()
{
    ++tDemoted;
}

LogAtDebugLevel::~LogAtDebugLevel()
{
    --tDemoted;
}

void DebugLog(int, const char*, ...)
{
}

void LogCheckFailed(const char* condition, const char* file, int line)
{
    Log(kLogError, "Check failed: %s (%s:%d)", condition, file, line);
    // Make sure the reason reaches standard error even when the log filters it out.
    if (!gCopiesToStderr || gMaxPriority < LOG_ERR)
        std::fprintf(stderr, "Check failed: %s (%s:%d)\n", condition, file, line);
    std::abort();
}
