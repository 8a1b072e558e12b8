/*
 * Turns kernel and login events into one kind of notification, and reads the current values on
 * demand. The constructor opens the descriptors and then registers them with the run loop; the
 * destructor unregisters them before it stops the host-name worker. That worker only signals an
 * eventfd, so comparing and posting happen in the loop's callbacks. Host name and console user are
 * checked against the last value seen, while network messages are filtered by type. The three
 * public getters query the system at each call and use none of the remembered values.
 */
#include "PelloraHelper/PelloraHelper/SystemConfigurationMonitor.h"

#include "Common/Log.h"
#include "PelloraHelper/PelloraHelper/LoginSessions.h"
#include "Platform/RunLoop.h"
#include "Platform/Threads.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* kAddressError = "<error retrieving addresses>";
constexpr const char* kHostnameFile = "/proc/sys/kernel/hostname";

std::string Join(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty())
            text += ", ";
        text += part;
    }
    return text;
}

// Reads with pread at offset 0, so the same open descriptor gives the whole current name each
// time, with no seek. The kernel ends the name with a line end, which is cut off here. A failed or
// empty read gives an empty string.
std::string ReadHostname(int fd)
{
    char buffer[256];
    const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return {};
    std::string name(buffer, static_cast<std::size_t>(n));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
        name.pop_back();
    return name;
}

} // namespace

std::string LocalAddressText(const std::vector<InterfaceAddress>& addresses)
{
    std::map<std::pair<std::string, int>, std::vector<std::string>> services;
    for (const InterfaceAddress& entry : addresses) {
        if (!entry.up || entry.loopback || entry.linkLocal)
            continue;
        services[{entry.interface, entry.family}].push_back(entry.address);
    }
    std::vector<std::string> texts;
    for (auto& [service, list] : services) {
        std::sort(list.begin(), list.end());
        texts.push_back(Join(list));
    }
    std::sort(texts.begin(), texts.end());
    return Join(texts);
}

std::optional<std::vector<InterfaceAddress>> ReadInterfaceAddresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address is still listed, with a null pointer here, so this test
        // must come before the family is read.
        if (entry->ifa_addr == nullptr)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        InterfaceAddress address;
        address.interface = entry->ifa_name != nullptr ? entry->ifa_name : "";
        address.family = family;
        address.up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
        address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // Sized for the longest IPv6 text, which also fits IPv4.
        char text[INET6_ADDRSTRLEN] = {};
        if (family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        } else {
            const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            address.linkLocal = IN6_IS_ADDR_LINKLOCAL(&in6);
            inet_ntop(AF_INET6, &in6, text, sizeof text);
        }
        address.address = text;
        addresses.push_back(std::move(address));
    }
    // The list can go now because names and addresses were copied into strings.
    freeifaddrs(list);
    return addresses;
}

SystemConfigurationMonitor::SystemConfigurationMonitor(platform::RunLoop& loop, NotificationCenter& center)
    : loop_(loop), center_(center)
{
    if (newDynamicStore())
        setNotificationKeys();
}

SystemConfigurationMonitor::~SystemConfigurationMonitor()
{
    // The readers go first, so no callback is left on descriptors about to close. The worker holds
    // plain descriptor numbers, so it must be joined before the UniqueFd members close them;
    // destroying a thread that is still joinable would also end the process.
    unsetNotificationKeys();
    if (hostnameWatcher_.joinable()) {
        (void)eventfd_write(hostnameStop_.get(), 1);
        hostnameWatcher_.join();
    }
}

bool SystemConfigurationMonitor::newDynamicStore()
{
    platform::UniqueFd netlink(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (!netlink || bind(netlink.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Log(kLogError, "Cannot watch the network configuration: %s", std::strerror(errno));
        return false;
    }
    // Stored only once bound, so a set netlink_ means a working store to the other methods.
    netlink_ = std::move(netlink);

    // The host-name file signals a change as POLLPRI once, to the first poll that looks,
    // and is always readable otherwise; so a worker of its own waits for that event and
    // hands it to the loop through an eventfd, which stays readable until it is read.
    hostnameFile_.reset(open(kHostnameFile, O_RDONLY | O_CLOEXEC));
    hostnameChanged_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    hostnameStop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!hostnameFile_ || !hostnameChanged_ || !hostnameStop_) {
        Log(kLogWarning, "Cannot watch the host name: %s", std::strerror(errno));
        // An empty hostnameFile_ marks the host-name watch as absent for setNotificationKeys and
        // unsetNotificationKeys. The network and console watches go on without it, hence the true
        // result.
        hostnameFile_.reset();
        return true;
    }
    // Read after the file is opened and before the worker starts: a change in between is still
    // signalled, and hostnameChanged drops it if the name is already this one.
    lastHostname_ = ReadHostname(hostnameFile_.get());
    hostnameWatcher_ = platform::StartWorkerThread(
        [file = hostnameFile_.get(), changed = hostnameChanged_.get(), stop = hostnameStop_.get()] {
            for (;;) {
                pollfd fds[2] = {{file, POLLPRI, 0}, {stop, POLLIN, 0}};
                // No timeout: the worker sleeps until the name changes or the destructor writes to
                // the stop eventfd.
                if (poll(fds, 2, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                if (fds[1].revents != 0)
                    return;
                if ((fds[0].revents & (POLLPRI | POLLERR)) != 0)
                    (void)eventfd_write(changed, 1);
            }
        });
    return true;
}

void SystemConfigurationMonitor::setNotificationKeys()
{
    // A second call while watching does nothing, so no descriptor is registered twice.
    if (!netlink_ || watching_)
        return;
    loop_.addReader(netlink_.get(), [this] { networkChanged(); });
    if (hostnameFile_)
        loop_.addReader(hostnameChanged_.get(), [this] { hostnameChanged(); });
    // The starting value for consoleChanged, taken before its monitor exists so that the first
    // event has something to compare with.
    lastConsoleUser_ = ConsoleUserId();
    seatMonitor_ = std::make_unique<LoginMonitor>(loop_, "seat", [this] { consoleChanged(); });
    watching_ = true;
}

void SystemConfigurationMonitor::unsetNotificationKeys()
{
    // Makes a repeated call harmless, as when the destructor follows an explicit one. The
    // host-name worker keeps running; only the destructor ends it.
    if (!watching_)
        return;
    loop_.removeReader(netlink_.get());
    if (hostnameFile_)
        loop_.removeReader(hostnameChanged_.get());
    seatMonitor_.reset();
    watching_ = false;
}

// The three change handlers all end here. The post names no cause, so an observer has to ask the
// getters for the new values.
void SystemConfigurationMonitor::storeDidChange()
{
    center_.post(SystemConfigurationDidChangeNotification);
}

void SystemConfigurationMonitor::networkChanged()
{
    // Drain everything queued; one notification covers the batch.
    bool relevant = false;
    // Aligned for nlmsghdr because the bytes are read in place through that type.
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t n = recv(netlink_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Lost messages (ENOBUFS) may have been changes too.
            relevant = relevant || errno == ENOBUFS;
            break;
        }
        if (n == 0)
            break;
        auto length = static_cast<unsigned>(n);
        // One datagram can carry several messages; NLMSG_NEXT steps to the next and lowers
        // `length` by the aligned size, so a message of 70 bytes moves it by 72.
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            switch (message->nlmsg_type) {
            case RTM_NEWADDR:
            case RTM_DELADDR:
            case RTM_NEWLINK:
            case RTM_DELLINK:
                relevant = true;
                break;
            default:
                break;
            }
        }
    }
    if (relevant)
        storeDidChange();
}

void SystemConfigurationMonitor::hostnameChanged()
{
    // Reading sets the counter back to 0, so three signals that piled up cost one call. It comes
    // before the name is read: a change after that raises the counter again and is not lost.
    eventfd_t ignored = 0;
    (void)eventfd_read(hostnameChanged_.get(), &ignored);
    std::string name = ReadHostname(hostnameFile_.get());
    if (name == lastHostname_)
        return;  // another namespace's host name changed
    lastHostname_ = std::move(name);
    storeDidChange();
}

void SystemConfigurationMonitor::consoleChanged()
{
    // No user is a value of its own in this comparison, so a login at an empty console and a
    // logout both count as changes, while an event that leaves the same user does not.
    const std::optional<uid_t> user = ConsoleUserId();
    if (user == lastConsoleUser_)
        return;
    lastConsoleUser_ = user;
    storeDidChange();
}

std::optional<std::string> SystemConfigurationMonitor::localIPs() const
{
    if (!netlink_)
        return std::nullopt;
    const std::optional<std::vector<InterfaceAddress>> addresses = ReadInterfaceAddresses();
    if (!addresses) {
        Log(kLogWarning, "Unable to copy IP addresses.");
        return std::string(kAddressError);
    }
    return LocalAddressText(*addresses);
}

std::optional<std::string> SystemConfigurationMonitor::hostname() const
{
    // One byte is held back from gethostname and the array starts zeroed, so the text stays
    // terminated even when a long name is cut.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::nullopt;
    return std::string(name);
}

std::optional<std::string> SystemConfigurationMonitor::consoleUser() const
{
    const std::optional<uid_t> uid = ConsoleUserId();
    if (!uid)
        return std::nullopt;
    passwd entry {};
    passwd* found = nullptr;
    char buffer[4096];
    // An unknown uid is reported as success with `found` null, so both are tested. The entry's
    // strings lie in `buffer` and have to be copied before returning. A result looks like "user
    // (1000, 100)".
    if (getpwuid_r(*uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return std::nullopt;
    return std::string(found->pw_name) + " (" + std::to_string(*uid) + ", " + std::to_string(found->pw_gid) + ")";
}
