// The configuration store: the system configuration property list shared by every
// program, the daemon's key-value store and the menu-bar application's per-user
// preferences. Nothing is cached: every getter reads the stored value anew.
// (The user's password lives in the Secret Service: Common/Keychain.h.)
#pragma once

#include "Common/PreferenceDomain.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The system configuration file (called "pelloracfg.plist" in log texts) and its keys.
inline constexpr const char* kServerConfigurationPath = "/var/pellora/vnd.pellora.pelloracfg.plist";
inline constexpr const char* kServerNameKey = "serverName";
inline constexpr const char* kServerPortKey = "serverPort";
inline constexpr const char* kListenerPortKey = "listenerPort";
inline constexpr const char* kWebServicePortKey = "webServicePort";
inline constexpr const char* kRegionSearchKey = "regionSearch";
// Seconds a job handed over by another workstation may wait for the server's release
// before the daemon removes it.
inline constexpr const char* kHandOverExpiryKey = "handOverExpirySeconds";
inline constexpr std::int64_t kDefaultHandOverExpirySeconds = 24 * 60 * 60;
// Bytes a queue installation takes from the server at most, for its driver package
// and its printer description together.
inline constexpr const char* kInstallMaxBytesKey = "installMaxBytes";
inline constexpr std::int64_t kDefaultInstallMaxBytes = 1024 * 1024 * 1024;
// Bytes one print job may take in the spool folder at most.
inline constexpr const char* kSpoolMaxBytesKey = "spoolMaxBytes";
inline constexpr std::int64_t kDefaultSpoolMaxBytes = 4ll * 1024 * 1024 * 1024;
// Host names, besides the server's and the loopback ones, whose pages may use the local
// web service (a portal served under another name).
inline constexpr const char* kWebServiceOriginsKey = "webServiceOrigins";

// When the file cannot be read or parsed, each getter logs its message (level 4;
// RegionSearchPath logs nothing) and gives its default: "127.0.0.1", 5000, 5001, 8089,
// "Default". When the key is missing: none (no server configured), 0, 0, 8089 with
// the message, "". The overloads taking a path read that file instead.
std::optional<std::string> PelloraServerIp();
int PelloraServerPort();
int ListenerPort();
int WebServicePort();
std::string RegionSearchPath();

// The server the file itself names, in one read, without the getters' defaults and
// without a log line: none when the file cannot be read or "serverName" is missing or
// empty ("serverPort" missing reads as 0). The daemon talks to this server only.
struct ServerSetting {
    std::string address;
    int port = 0;
};
std::optional<ServerSetting> ServerFromFile(const std::filesystem::path& file = kServerConfigurationPath);

// "handOverExpirySeconds": a positive integer; the default (24 hours) when the file,
// the key or a sound value is missing.
std::int64_t HandOverExpirySeconds(const std::filesystem::path& file = kServerConfigurationPath);
// "installMaxBytes": the same rule, 1 GiB by default.
std::int64_t InstallMaxBytes(const std::filesystem::path& file = kServerConfigurationPath);
// "spoolMaxBytes": the same rule, 4 GiB by default.
std::int64_t SpoolMaxBytes(const std::filesystem::path& file = kServerConfigurationPath);
// "webServiceOrigins": the texts of the array, in its order; none when the file, the key
// or the array is missing (entries that are not texts are skipped).
std::vector<std::string> WebServiceOrigins(const std::filesystem::path& file = kServerConfigurationPath);

std::optional<std::string> PelloraServerIp(const std::filesystem::path& file);
int PelloraServerPort(const std::filesystem::path& file);
int ListenerPort(const std::filesystem::path& file);
int WebServicePort(const std::filesystem::path& file);
std::string RegionSearchPath(const std::filesystem::path& file);

// Sets "serverName", "serverPort", "listenerPort" and "webServicePort" (ports as 64-bit
// integers) in the system configuration and writes it back atomically; every other key
// (such as "regionSearch") is kept. A file that cannot be read is replaced by one with
// the four keys; a new file gets mode 0644 (every program reads it). A failed write
// logs "Error in WritePropertyListToFile." (level 2) and leaves the old file as it was.
// Returns whether the file was written.
bool PelloraWriteConfiguration(const std::string& serverName, uint64_t serverPort,
                               uint64_t listenerPort, uint64_t webServicePort);
bool PelloraWriteConfiguration(const std::filesystem::path& file, const std::string& serverName,
                               uint64_t serverPort, uint64_t listenerPort, uint64_t webServicePort);

// The daemon's key-value store (strings in the domain "vnd.pellora.pellorad", written
// to disk at once). A null or non-UTF-8 key or value stores nothing and logs three
// level-4 lines.
void PelloraWriteKeyValue(const char* key, const char* value);
// The value stored under `key`; "" when there is none.
std::string PelloraGetValueForKey(const char* key);

void PelloraWriteKeyValue(PreferenceDomain& domain, const char* key, const char* value);
std::string PelloraGetValueForKey(PreferenceDomain& domain, const char* key);

// One change of the store: a value to set under the key, or none to remove the key.
struct KeyValueChange {
    std::string key;
    std::optional<std::string> value;
};
// Applies the changes in order with one write of the store file, however many there
// are. A key or value that is not UTF-8 is skipped with the three level-4 lines.
void PelloraUpdateKeyValues(const std::vector<KeyValueChange>& changes);
void PelloraUpdateKeyValues(PreferenceDomain& domain, const std::vector<KeyValueChange>& changes);
// The value under `key`; none when the key is absent (an empty value is a value).
std::optional<std::string> PelloraFindValueForKey(const char* key);

// Per-user preferences of the menu-bar application (UserPreferenceDomain()); each
// getter re-reads the domain first.
std::string Domain();                   // "domain"; "" when absent
std::string PelloraUsername();          // "username"; "___anonomous___" when absent
int PelloraAuthenticationMethod();      // "authenticationMethod"; 0 when absent or not an integer
int PelloraHelperVisible();             // "helperVisible"; 1 when absent or not an integer
int PelloraSelfServiceVisible();        // "selfServiceVisible"; 0 when absent, 1 when not an integer

// Sets the four keys (texts as strings, flags as integers) and returns whether the
// domain was written.
bool PelloraWriteUnsecureUserConfiguration(const std::string& domain, const std::string& userName,
                                           int helperVisible, int selfServiceVisible);
