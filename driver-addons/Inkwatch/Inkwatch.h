// The command filter: Inkwatch job-id user title copies options [filename]. Reads
// printer commands from the command file (or standard input) and runs ReportLevels and
// AutoConfigure. Returns the exit status: 0 when every command succeeded, 1 otherwise.
#pragma once

int InkwatchMain(int argc, char* argv[]);
