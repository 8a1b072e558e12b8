#include "driver-addons/Inkwatch/Inkwatch.h"

int main(int argc, char* argv[])
{
    return InkwatchMain(argc, argv);
}

#ifdef PELLORA_SANITIZE
// libcups 2.4 leaks an option list it makes while building its PPD cache (cupsMarkOptions
// with print-color-mode, which cupsd always passes); the leak checker would fail every job.
// libcups has no frame pointers: only the slow unwinder sees that frame. cupsd gives
// filters no sanitizer settings, so they are built in.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_ppdCacheCreateWithPPD\n";
}
#endif
