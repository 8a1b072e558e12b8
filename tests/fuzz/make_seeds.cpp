// Writes the seed inputs of the fuzz targets into corpus/<target>/seed-*, each made
// by the code that makes such bytes for real (the transport's batch sender, the typed
// writers, the packet records, the daemon's document builders), so seeds stay valid
// when a format is mended; and the regression inputs made the same way (regress-*).
// Other files (saved regression inputs) are left alone.
//   fuzz_make_seeds <corpus folder>
#include "tests/fuzz/Seeds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path top = argv[1];
    int written = 0;
    for (const seeds::Seed& seed : seeds::AllSeeds()) {
        const std::filesystem::path folder = top / seed.target;
        std::filesystem::create_directories(folder);
        std::ofstream out(folder / (seed.prefix + seed.name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s/%s%s\n", seed.target.c_str(), seed.prefix.c_str(), seed.name.c_str());
            return 1;
        }
        ++written;
    }
    std::printf("%d seeds written under %s\n", written, top.c_str());
    return 0;
}
