/*
 * Reads and writes settings kept in a property list file and in two preference domains, the
 * daemon's and the user's. File getters go through ReadConfiguration, which parses the file anew
 * and turns every failure into null, so that each getter picks its own fallback. Overloads without
 * a path or domain forward to those that take one. Domain readers synchronize before they copy a
 * value; domain writers set values first and synchronize afterwards, which is what carries changes
 * to the store.
 */
#include "Common/Configuration.h"

#include "Common/Log.h"
#include "Common/Utf8.h"

namespace {

// The configuration's root dictionary, or null when the file cannot be read, does not
// parse, or holds something other than a dictionary (all count as unreadable).
PlistPtr ReadConfiguration(const std::filesystem::path& file)
{
    PlistPtr root = CreatePropertyListFromFile(file);
    return PlistDictionary(root) ? std::move(root) : nullptr;
}

// How one port getter falls back. Without a readable dictionary it gives unreadableDefault; with
// one that has no integer under the key it gives 0, unless missingLikeUnreadable is set.
struct PortRule {
    const char* key;
    const char* message;  // logged when the file is unreadable
    int unreadableDefault;
    bool missingLikeUnreadable;  // a missing key also logs and gives the default
};

int ReadPort(const std::filesystem::path& file, const PortRule& rule)
{
    const PlistPtr root = ReadConfiguration(file);
    if (!root) {
        Log(kLogError, "%s", rule.message);
        return rule.unreadableDefault;
    }
    // A value of the wrong type falls through like a missing key. With kServerPortRule a stored
    // 6000 returns 6000, a dictionary without the key returns 0, and an unreadable file has
    // already returned 5000.
    if (const auto value = PlistInt32Value(plist_dict_get_item(root.get(), rule.key)))
        return *value;
    if (rule.missingLikeUnreadable) {
        Log(kLogError, "%s", rule.message);
        return rule.unreadableDefault;
    }
    return 0;
}

constexpr PortRule kServerPortRule{
    kServerPortKey, "Could not read server port from pelloracfg.plist. Defaulting to port 5000.", 5000, false};
constexpr PortRule kListenerPortRule{
    kListenerPortKey, "Could not read listener port from pelloracfg.plist. Defaulting to port 5001.", 5001, false};
constexpr PortRule kWebServicePortRule{
    kWebServicePortKey, "Could not read web service port from pelloracfg.plist. Defaulting to port 8089.", 8089, true};

// Values in the daemon's domain are strings, not a logged secret, but they come from
// outside: they are always arguments, never the format.
void LogBadKeyValue(const char* key, const char* value)
{
    Log(kLogError, "k or v is NULL, string encode failed in PelloraWriteKeyValue!");
    Log(kLogError, "k = %s", key ? key : "(null)");
    Log(kLogError, "v = %s", value ? value : "(null)");
}

PlistPtr UserValue(const char* key)
{
    PreferenceDomain& domain = UserPreferenceDomain();
    // Must come before the copy, so that the value is read from the store again and not from what
    // the domain already holds.
    domain.Synchronize();
    return domain.CopyValue(key);
}

PlistPtr Int32Node(int value)
{
    return PlistPtr(plist_new_uint(static_cast<uint64_t>(static_cast<int64_t>(value))));
}

} // namespace

std::optional<std::string> PelloraServerIp(const std::filesystem::path& file)
{
    const PlistPtr root = ReadConfiguration(file);
    if (!root) {
        Log(kLogError, "Could not read server ip address from pelloracfg.plist. Defaulting to localhost.");
        return "127.0.0.1";
    }
    // The item belongs to root, so it is converted to a separate string before root is released on
    // return. A readable file without a name gives none here, not the loopback address.
    return CFStringToCString(plist_dict_get_item(root.get(), kServerNameKey));
}

std::optional<ServerSetting> ServerFromFile(const std::filesystem::path& file)
{
    // One parse supplies both fields, so address and port cannot come from two different writes of
    // the file, as they could with PelloraServerIp followed by PelloraServerPort.
    const PlistPtr root = ReadConfiguration(file);
    if (!root)
        return std::nullopt;
    std::optional<std::string> address = CFStringToCString(plist_dict_get_item(root.get(), kServerNameKey));
    if (!address || address->empty())
        return std::nullopt;
    ServerSetting server;
    server.address = std::move(*address);
    server.port = PlistInt32Value(plist_dict_get_item(root.get(), kServerPortKey)).value_or(0);
    return server;
}

int PelloraServerPort(const std::filesystem::path& file)
{
    return ReadPort(file, kServerPortRule);
}

int ListenerPort(const std::filesystem::path& file)
{
    return ReadPort(file, kListenerPortRule);
}

int WebServicePort(const std::filesystem::path& file)
{
    return ReadPort(file, kWebServicePortRule);
}

std::string RegionSearchPath(const std::filesystem::path& file)
{
    const PlistPtr root = ReadConfiguration(file);
    if (!root)
        return "Default";
    return CFStringToCString(plist_dict_get_item(root.get(), kRegionSearchKey)).value_or("");
}

namespace {

// A positive integer under `key`, else `fallback`.
std::int64_t PositiveValue(const std::filesystem::path& file, const char* key, std::int64_t fallback)
{
    const PlistPtr root = ReadConfiguration(file);
    if (!root)
        return fallback;
    const auto value = PlistInt64Value(plist_dict_get_item(root.get(), key));
    // Zero, negative and non-integer values count as missing. For HandOverExpirySeconds a stored
    // 3600 returns 3600, while 0 or -5 returns 86400.
    return value && *value > 0 ? *value : fallback;
}

} // namespace

std::int64_t HandOverExpirySeconds(const std::filesystem::path& file)
{
    return PositiveValue(file, kHandOverExpiryKey, kDefaultHandOverExpirySeconds);
}

std::int64_t InstallMaxBytes(const std::filesystem::path& file)
{
    return PositiveValue(file, kInstallMaxBytesKey, kDefaultInstallMaxBytes);
}

std::int64_t SpoolMaxBytes(const std::filesystem::path& file)
{
    return PositiveValue(file, kSpoolMaxBytesKey, kDefaultSpoolMaxBytes);
}

std::vector<std::string> WebServiceOrigins(const std::filesystem::path& file)
{
    std::vector<std::string> hosts;
    const PlistPtr root = ReadConfiguration(file);
    if (!root)
        return hosts;
    const plist_t array = plist_dict_get_item(root.get(), kWebServiceOriginsKey);
    if (!array || plist_get_node_type(array) != PLIST_ARRAY)
        return hosts;
    const uint32_t count = plist_array_get_size(array);
    for (uint32_t i = 0; i < count; ++i)
        if (std::optional<std::string> host = CFStringToCString(plist_array_get_item(array, i)))
            hosts.push_back(std::move(*host));
    return hosts;
}

std::optional<std::string> PelloraServerIp()
{
    return PelloraServerIp(kServerConfigurationPath);
}

int PelloraServerPort()
{
    return PelloraServerPort(kServerConfigurationPath);
}

int ListenerPort()
{
    return ListenerPort(kServerConfigurationPath);
}

int WebServicePort()
{
    return WebServicePort(kServerConfigurationPath);
}

std::string RegionSearchPath()
{
    return RegionSearchPath(kServerConfigurationPath);
}

bool PelloraWriteConfiguration(const std::filesystem::path& file, const std::string& serverName,
                               uint64_t serverPort, uint64_t listenerPort, uint64_t webServicePort)
{
    // The callback edits the parsed root in place, so keys it does not set survive. An absent or
    // non-dictionary root is first swapped for an empty dictionary, since plist_dict_set_item
    // needs one.
    const bool written = UpdatePropertyListFile(file, 0644, [&](PlistPtr& root) {
        if (!PlistDictionary(root))
            root.reset(plist_new_dict());
        // The dictionary takes ownership of each new node and frees the one it replaces, so
        // nothing is freed here.
        plist_dict_set_item(root.get(), kServerNameKey, plist_new_string(serverName.c_str()));
        plist_dict_set_item(root.get(), kServerPortKey, plist_new_uint(serverPort));
        plist_dict_set_item(root.get(), kListenerPortKey, plist_new_uint(listenerPort));
        plist_dict_set_item(root.get(), kWebServicePortKey, plist_new_uint(webServicePort));
        return true;
    });
    if (!written)
        Log(kLogInfo, "Error in WritePropertyListToFile.");
    return written;
}

bool PelloraWriteConfiguration(const std::string& serverName, uint64_t serverPort,
                               uint64_t listenerPort, uint64_t webServicePort)
{
    return PelloraWriteConfiguration(kServerConfigurationPath, serverName, serverPort, listenerPort, webServicePort);
}

void PelloraWriteKeyValue(PreferenceDomain& domain, const char* key, const char* value)
{
    // The null tests stand first because || stops at the first true operand, which keeps null
    // pointers away from IsValidUtf8.
    if (!key || !value || !IsValidUtf8(key) || !IsValidUtf8(value)) {
        LogBadKeyValue(key, value);
        return;
    }
    domain.SetValue(key, PlistPtr(plist_new_string(value)));
    domain.Synchronize();
}

std::string PelloraGetValueForKey(PreferenceDomain& domain, const char* key)
{
    if (!key)
        return {};
    domain.Synchronize();
    // The temporary from CopyValue lives until the end of this statement, which keeps the node
    // valid during the conversion. An absent value and a stored empty text both come back as an
    // empty string; PelloraFindValueForKey tells them apart.
    return CFStringToCString(domain.CopyValue(key).get()).value_or("");
}

void PelloraUpdateKeyValues(PreferenceDomain& domain, const std::vector<KeyValueChange>& changes)
{
    bool changed = false;
    // A rejected entry does not stop the rest. Setting a to 1, removing b and setting a to 2
    // leaves a as 2 and b gone after one Synchronize; if every entry is rejected, there is none.
    for (const KeyValueChange& change : changes) {
        const char* value = change.value ? change.value->c_str() : "";
        if (!IsValidUtf8(change.key.c_str()) || !IsValidUtf8(value)) {
            LogBadKeyValue(change.key.c_str(), value);
            continue;
        }
        // The null pointer is what removes the key; the empty text above only gives a removal
        // something to check and log.
        domain.SetValue(change.key, change.value ? PlistPtr(plist_new_string(value)) : nullptr);
        changed = true;
    }
    if (changed)
        domain.Synchronize();
}

void PelloraUpdateKeyValues(const std::vector<KeyValueChange>& changes)
{
    PelloraUpdateKeyValues(DaemonPreferenceDomain(), changes);
}

std::optional<std::string> PelloraFindValueForKey(const char* key)
{
    if (!key)
        return std::nullopt;
    PreferenceDomain& domain = DaemonPreferenceDomain();
    domain.Synchronize();
    return CFStringToCString(domain.CopyValue(key).get());
}

void PelloraWriteKeyValue(const char* key, const char* value)
{
    PelloraWriteKeyValue(DaemonPreferenceDomain(), key, value);
}

std::string PelloraGetValueForKey(const char* key)
{
    return PelloraGetValueForKey(DaemonPreferenceDomain(), key);
}

std::string Domain()
{
    return CFStringToCString(UserValue("domain").get()).value_or("");
}

std::string PelloraUsername()
{
    return CFStringToCString(UserValue("username").get()).value_or("___anonomous___");
}

int PelloraAuthenticationMethod()
{
    return PlistInt32Value(UserValue("authenticationMethod").get()).value_or(0);
}

int PelloraHelperVisible()
{
    return PlistInt32Value(UserValue("helperVisible").get()).value_or(1);
}

int PelloraSelfServiceVisible()
{
    const PlistPtr value = UserValue("selfServiceVisible");
    // Absence is tested separately because value_or alone would treat a missing key and a
    // non-integer value alike: the first gives 0, the second 1.
    if (!value)
        return 0;
    return PlistInt32Value(value.get()).value_or(1);
}

bool PelloraWriteUnsecureUserConfiguration(const std::string& domain, const std::string& userName,
                                           int helperVisible, int selfServiceVisible)
{
    // The four values are set first and written together, so the result of Synchronize stands for
    // the whole group.
    PreferenceDomain& prefs = UserPreferenceDomain();
    prefs.SetValue("domain", PlistPtr(plist_new_string(domain.c_str())));
    prefs.SetValue("username", PlistPtr(plist_new_string(userName.c_str())));
    prefs.SetValue("helperVisible", Int32Node(helperVisible));
    prefs.SetValue("selfServiceVisible", Int32Node(selfServiceVisible));
    return prefs.Synchronize();
}
