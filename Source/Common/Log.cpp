#include "Common/Log.h"

#include <cstdarg>
#include <syslog.h>

namespace {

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
    // openlog keeps the pointer: the sender must outlive the process's logging.
    openlog(sender, LOG_PID | LOG_PERROR, LOG_DAEMON);
    if (maxLevel < 0)
        maxLevel = -1;
    if (maxLevel > LOG_DEBUG)
        maxLevel = LOG_DEBUG;
    setlogmask(maxLevel < 0 ? 0 : LOG_UPTO(maxLevel));
}

void Log(int level, const char* format, ...)
{
    const int priority = SyslogPriority(level);
    if (priority < 0)
        return;
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

void DebugLog(int, const char*, ...)
{
}
