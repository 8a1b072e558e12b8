/*
 * Runs the dpkg tools as child processes and returns their results with both output streams
 * captured. The operations differ only in program and arguments and meet in Run; isDebianPackage
 * alone starts no process and reads the file itself. Absolute program paths leave PATH out of the
 * choice, and "--" makes a package or name that begins with a dash an operand, not an option.
 */
#include "Common/PackageTool.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Platform/UniqueFd.h"

namespace PackageTool {

namespace {

constexpr char kDebianPackageStart[] = "!<arch>\ndebian-binary";

platform::ProcessResult Run(const char* program, std::vector<std::string> arguments, bool noninteractive = false)
{
    platform::ProcessRunner runner(program, std::move(arguments));
    runner.output = platform::ProcessStream::Capture;
    runner.errorOutput = platform::ProcessStream::Capture;
    // dpkg must never wait for an answer on a terminal nobody watches.
    if (noninteractive)
        runner.environment = {{"DEBIAN_FRONTEND", "noninteractive"}};
    return runner.run();
}

} // namespace

bool isDebianPackage(const std::string& path)
{
    const platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return false;
    // Leaves out the literal's closing NUL, which the file does not contain: 8 + 13 = 21 bytes are
    // compared.
    char start[sizeof kDebianPackageStart - 1];
    size_t have = 0;
    // One read may return fewer bytes than asked for, so the loop collects until all 21 are there.
    // A shorter file reaches its end first and counts as no package.
    while (have < sizeof start) {
        const ssize_t got = read(fd.get(), start + have, sizeof start - have);
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    return std::memcmp(start, kDebianPackageStart, sizeof start) == 0;
}

platform::ProcessResult install(const std::string& package)
{
    return Run("/usr/bin/dpkg", {"-i", "--", package}, true);
}

platform::ProcessResult extract(const std::string& package, const std::string& folder)
{
    return Run("/usr/bin/dpkg-deb", {"-x", "--", package, folder});
}

platform::ProcessResult contents(const std::string& package)
{
    return Run("/usr/bin/dpkg-deb", {"-c", "--", package});
}

platform::ProcessResult listInstalled()
{
    return Run("/usr/bin/dpkg-query", {"-W"});
}

platform::ProcessResult status(const std::string& name)
{
    return Run("/usr/bin/dpkg", {"-s", "--", name});
}

platform::ProcessResult listFiles(const std::string& name)
{
    return Run("/usr/bin/dpkg", {"-L", "--", name});
}

} // namespace PackageTool
