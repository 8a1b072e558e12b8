// Strings tables of the localisation bundle: the input is a whole ".strings" file as
// the daemon reads it from disk, in any of its forms (text in UTF-8 or UTF-16, XML or
// binary property list). Whatever the bytes, parsing ends, and the same bytes give the
// same table again.
#include "tests/fuzz/FuzzHarness.h"

#include "Common/StringsFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

volatile uint64_t gSink;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto table = i18n::parseStringsTable(bytes);
    if (table != i18n::parseStringsTable(bytes)) {
        std::fprintf(stderr, "strings_file: the same bytes gave another table\n");
        std::abort();
    }
    uint64_t sink = 0;
    if (table) {
        for (const auto& [key, value] : *table)
            sink += key.size() + value.size();
    }
    gSink = sink;
    return 0;
}
