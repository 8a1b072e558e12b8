// pkpgcounter -c gcp FILE: prints "C:<colour pages> G:<grey pages>" of FILE; FILE "-" is
// standard input (the daemon gives the job that way, the counter running as a user who
// cannot open the spool file).
// Exit status: 0 counted, 1 the document could not be counted, 2 wrong arguments.
#include "pagecounter/Ghostscript.h"
#include "pagecounter/InkCoverage.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr std::chrono::seconds kTimeLimit{300};

// Tests may shorten the limit, never lengthen it.
std::chrono::seconds TimeLimit()
{
    const char* text = std::getenv("PKPGCOUNTER_TEST_TIME_LIMIT_SECONDS");
    if (text == nullptr || *text == '\0')
        return kTimeLimit;
    char* end = nullptr;
    errno = 0;
    const long seconds = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || seconds <= 0 || seconds > kTimeLimit.count())
        return kTimeLimit;
    return std::chrono::seconds(seconds);
}

int Fail(const std::string& document, const std::string& why)
{
    std::fprintf(stderr, "pkpgcounter: %s: %s\n", document.c_str(), why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || std::strcmp(argv[1], "-c") != 0 || std::strcmp(argv[2], "gcp") != 0) {
        std::fputs("usage: pkpgcounter -c gcp FILE\n", stderr);
        return 2;
    }
    const std::string document = argv[3];
    // A clear message for a file that is not there, rather than Ghostscript's stack dump.
    // O_NONBLOCK: a FIFO without writer must not hold the counter outside its time limit.
    if (document != "-") {
        const int probe = ::open(document.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (probe < 0)
            return Fail(document, std::strerror(errno));
        ::close(probe);
    }

    pagecounter::InkCoverageReader reader;
    const auto run = pagecounter::RunInkCoverage(document, TimeLimit(), reader);
    if (!run.ok)
        return Fail(document, run.failure);
    if (!reader.finish())
        return Fail(document, "Ghostscript's coverage report is not readable");
    const auto& counts = reader.counts();
    std::printf("C:%lu G:%lu\n", counts.colour, counts.grey);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
