// Watches what the tray application reconnects on: the addresses of the network
// interfaces (rtnetlink), the host name (poll of /proc/sys/kernel/hostname) and the
// console user of seat0 (sd-login). Each change posts
// SystemConfigurationDidChangeNotification on the application's notification center,
// on the run loop's thread.
#pragma once

#include "Common/Client/NotificationCenter.h"
#include "Platform/UniqueFd.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace platform {
class RunLoop;
}

class LoginMonitor;

inline constexpr const char* SystemConfigurationDidChangeNotification = "SystemConfigurationDidChangeNotification";

// One address of an interface as getifaddrs reports it.
struct InterfaceAddress {
    std::string interface;
    int family = 0;          // AF_INET or AF_INET6
    std::string address;     // numeric text
    bool up = false;         // up and running (a carrier; an unplugged cable keeps its address)
    bool loopback = false;
    bool linkLocal = false;  // an IPv6 link-local address
};

// The local address text: the addresses of each service (one family of one interface
// that is up, without loopback and IPv6 link-local addresses) sorted and joined with
// ", ", then the services' texts sorted and joined the same way. "" without any.
std::string LocalAddressText(const std::vector<InterfaceAddress>& addresses);
// The system's addresses now; none when they cannot be read.
std::optional<std::vector<InterfaceAddress>> ReadInterfaceAddresses();

class SystemConfigurationMonitor {
public:
    // Creates the watches and starts them at once. On the loop's thread (or before the
    // loop runs); the loop and the center must outlive the monitor.
    SystemConfigurationMonitor(platform::RunLoop& loop, NotificationCenter& center);
    // Stops watching; on the loop's thread.
    ~SystemConfigurationMonitor();
    SystemConfigurationMonitor(const SystemConfigurationMonitor&) = delete;
    SystemConfigurationMonitor& operator=(const SystemConfigurationMonitor&) = delete;

    // Opens the watches (the rtnetlink socket is the store: without it, none of this
    // works); false when it could not be opened.
    bool newDynamicStore();
    void setNotificationKeys();
    void unsetNotificationKeys();

    // The local address text; none without the store, "<error retrieving addresses>"
    // when the addresses cannot be read.
    std::optional<std::string> localIPs() const;
    std::optional<std::string> hostname() const;
    // "name (uid, gid)" of the console user; none when there is none.
    std::optional<std::string> consoleUser() const;

private:
    void storeDidChange();
    void networkChanged();
    void hostnameChanged();
    void consoleChanged();

    platform::RunLoop& loop_;
    NotificationCenter& center_;
    platform::UniqueFd netlink_;
    platform::UniqueFd hostnameFile_;
    platform::UniqueFd hostnameChanged_;  // eventfd: the host-name watcher saw a change
    platform::UniqueFd hostnameStop_;     // eventfd: ends the watcher
    std::thread hostnameWatcher_;
    std::string lastHostname_;
    std::optional<uid_t> lastConsoleUser_;
    std::unique_ptr<LoginMonitor> seatMonitor_;
    bool watching_ = false;
};
