// Functions several commands share: whole-file reads, printer-description lists by
// domain and single keys of the system configuration.
#include "shell/LocalQueues.h"
#include "shell/Shell.h"

#include "Common/Configuration.h"
#include "Common/PropertyList.h"
#include "Platform/ProcessRunner.h"
#include "Platform/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

int WaitStatusOf(const platform::ProcessResult& result)
{
    // The start error is tested first, so -1 wins over whatever the other fields hold. Exit status
    // 3 gives 3 << 8 = 768, while death by signal 9 gives plain 9, so the two cannot be confused.
    if (result.error != 0)
        return -1;
    if (result.exited)
        return (result.exitStatus & 0xff) << 8;
    return result.signal & 0x7f;
}

std::string AbsolutePath(const std::string& path)
{
    if (path.empty())
        return path;
    std::error_code error;
    // The overload with an error code reports failure instead of throwing. The file need not
    // exist, and links are not resolved.
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.string();
}

int read_file(const char* path, std::string& buffer, std::size_t& size)
{
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        std::printf("open %s: %s", path, std::strerror(errno));
        return -1;
    }
    // From here the descriptor has an owner, so each early return below closes it; `fd` is just a
    // borrowed copy.
    platform::UniqueFd file(fd);
    // The offset of the end serves as the size. Something that cannot seek, such as a pipe, fails
    // here. The position stays at the end, which is harmless because pread is given its own
    // offsets.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
        std::printf("lseek %s, SEEK_END: %s", path, std::strerror(errno));
        return -1;
    }
    std::string bytes(static_cast<std::size_t>(end), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::printf("pread %s: %s", path, std::strerror(errno));
            return -1;
        }
        // The file became shorter after it was measured; the check below turns this into an error.
        // Bytes added after the measuring are not read.
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    if (done != bytes.size()) {
        std::printf("read %s: only read %zd of %llu bytes", path, static_cast<ssize_t>(done),
                    static_cast<unsigned long long>(bytes.size()));
        return -1;
    }
    // Closed here so that its failure is told; Linux closes the descriptor even when
    // close reports EINTR, so it is not retried.
    if (::close(file.release()) != 0 && errno != EINTR) {
        std::printf("close %s: %s", path, std::strerror(errno));
        return -1;
    }
    // The caller's buffer and size change only on success.
    buffer = std::move(bytes);
    size = buffer.size();
    return 0;
}

void listPPDsInDomain(int domain)
{
    // No value means an invalid domain; a valid domain without descriptions gives an empty list
    // and prints nothing.
    const std::optional<std::vector<std::string>> paths = PrinterDescriptionsInDomain(domain);
    if (!paths) {
        std::printf("  Specified domain not valid\n");
        return;
    }
    for (const std::string& path : *paths)
        std::printf("  %s\n", path.c_str());
}

bool PelloraWriteConfigurationParam(const std::string& key, const std::string& value)
{
    return UpdatePropertyListFile(kServerConfigurationPath, 0644, [&](PlistPtr& root) {
        plist_t dictionary = PlistDictionary(root);
        if (dictionary == nullptr)
            return false; // unreadable or not a dictionary: nothing is written
        // The dictionary takes over the new node, so it is not freed here, and a value already
        // under `key` is replaced. The value is stored as text even if it looks like a number.
        plist_dict_set_item(dictionary, key.c_str(), plist_new_string(value.c_str()));
        return true;
    });
}
