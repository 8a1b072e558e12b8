// System-log logging shared by every program.
#pragma once

// Levels of Log(): 0 debug, 1 notice, 2 info, 3 warning, 4 error; anything else is dropped.
enum : int {
    kLogDebug = 0,
    kLogNotice = 1,
    kLogInfo = 2,
    kLogWarning = 3,
    kLogError = 4,
};

// Opens the process's log once: every message goes to syslog under `sender` and is
// copied to standard error; system-log levels 0..maxLevel pass the mask (a negative
// maximum lets nothing pass). The sender text is copied.
void InitializeLog(const char* sender, int maxLevel);

// One printf-style message at one of the five levels above.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// While one exists, this thread's Log() messages go at the debug level (0): an attempt
// repeated while the same failure lasts says what the first one said already.
class LogAtDebugLevel {
public:
    LogAtDebugLevel();
    ~LogAtDebugLevel();
    LogAtDebugLevel(const LogAtDebugLevel&) = delete;
    LogAtDebugLevel& operator=(const LogAtDebugLevel&) = delete;
};

// Debug-only entry: accepts Log()'s arguments and writes nothing.
void DebugLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A broken precondition is a programming error: log it at level 4 (and on standard
// error when the log does not copy there) and abort, in every build type.
[[noreturn]] void LogCheckFailed(const char* condition, const char* file, int line);

#define PELLORA_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : LogCheckFailed(#condition, __FILE__, __LINE__))
