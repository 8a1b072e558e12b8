/*
 * Writes one certificate authority into the policy files of two browsers, each in its own way.
 * Chromium's file is written whole, with the certificate's base64 text inside it. Firefox's file
 * is read, merged and written back, and it names the certificate by path, so the PEM text is not
 * needed there. A private copy of the Firefox text records whether the policy file is the daemon's
 * own work. The two halves are independent: a failure in one is logged and the other still runs.
 */
#include "pellorad/pellorad/HttpServer/BrowserTrust.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Common/AtomicFile.h"
#include "Common/Log.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kMaxPolicySize = 1024 * 1024;

// The base64 text of a PEM certificate's DER bytes.
std::string Base64Der(const std::string& pem)
{
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    const size_t from = pem.find(begin), to = pem.find(end);
    // Only the first certificate of a PEM text with several is used; a missing or misplaced marker
    // gives an empty string, which the caller takes as no certificate.
    if (from == std::string::npos || to == std::string::npos || to < from)
        return {};
    std::string text;
    for (const char c : pem.substr(from + begin.size(), to - from - begin.size()))
        if (!std::isspace(static_cast<unsigned char>(c)))
            text += c;
    return text;
}

bool WritePolicy(const std::string& file, const std::string& text)
{
    std::error_code error;
    fs::create_directories(fs::path(file).parent_path(), error);
    // The two steps report differently: creating the folder fills `error`, while a failed write is
    // logged from errno.
    if (error || !WriteFileAtomically(file, text, 0644)) {
        Log(kLogWarning, "Could not write the browser policy %s: %s", file.c_str(),
            error ? error.message().c_str() : strerror(errno));
        return false;
    }
    return true;
}

std::optional<std::string> ReadPolicy(const std::string& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // A file that could not be opened gives nullopt, which keeps it apart from an empty file.
    if (!in && !in.eof())
        return std::nullopt;
    return text.str();
}

void TrustForChromium(const std::string& pem, const BrowserTrustPaths& paths)
{
    const std::string der = Base64Der(pem);
    if (der.empty()) {
        Log(kLogWarning, "No certificate to trust for Chromium.");
        return;
    }
    WritePolicy(paths.chromiumPolicy, json{{"CACertificates", json::array({der})}}.dump(2) + "\n");
}

void TrustForFirefox(const BrowserTrustPaths& paths)
{
    json policies = json::object();
    std::error_code error;
    const bool existed = fs::exists(paths.firefoxPolicy, error);
    // True when there was no policy file, or when its text equals the stored copy; one changed
    // byte makes the file an administrator's.
    bool ours = !existed;
    if (existed) {
        // An administrator's policies stay as they are; ours are added to them.
        const std::optional<std::string> text = ReadPolicy(paths.firefoxPolicy);
        // With exceptions off, a syntax error yields a discarded value; like the null used for an
        // unreadable or oversized file, it is not an object and is refused below.
        policies = text && text->size() <= kMaxPolicySize ? json::parse(*text, nullptr, false) : json();
        if (!policies.is_object() || (policies.contains("policies") && !policies["policies"].is_object())) {
            Log(kLogWarning, "Could not read %s: Firefox will not trust the web service.", paths.firefoxPolicy.c_str());
            return;
        }
        // The file as this daemon made it before stays ours.
        ours = text == ReadPolicy(paths.firefoxPolicyMade);
    }
    // operator[] adds a missing member as null, so the null tests below mean "absent" and fill in
    // an empty container. A member of another type is left alone and ends the merge before
    // anything is written.
    json& root = policies["policies"];
    json& certificates = root["Certificates"];
    if (certificates.is_null())
        certificates = json::object();
    json* install = certificates.is_object() ? &certificates["Install"] : nullptr;
    if (install && install->is_null())
        *install = json::array();
    if (!install || !install->is_array()) {
        Log(kLogWarning, "Could not add to %s: Firefox will not trust the web service.", paths.firefoxPolicy.c_str());
        return;
    }
    // Repeated runs therefore leave a single entry for the authority.
    if (std::find(install->begin(), install->end(), paths.authorityFile) == install->end())
        install->push_back(paths.authorityFile);

    // An earlier policy's module trusted the whole store, and profiles keep a module they
    // loaded: it goes from the policy, and profiles are told to unload it.
    if (root.contains("SecurityDevices") && root["SecurityDevices"].is_object()) {
        json& devices = root["SecurityDevices"];
        if (devices.contains("Add") && devices["Add"].is_object() && devices["Add"].erase(kFirefoxTrustDevice) > 0) {
            if (devices["Add"].empty())
                devices.erase("Add");
            // Reached only when the old module was really taken out of "Add", so policies that
            // never had it gain no "Delete" list.
            json& remove = devices["Delete"];
            if (remove.is_null())
                remove = json::array();
            if (remove.is_array() && std::find(remove.begin(), remove.end(), kFirefoxTrustDevice) == remove.end())
                remove.push_back(kFirefoxTrustDevice);
        }
    }

    const std::string text = policies.dump(2) + "\n";
    // The copy follows only a successful write and holds the same bytes, so the next run's
    // comparison matches. A merged administrator's file is never recorded as the daemon's.
    if (WritePolicy(paths.firefoxPolicy, text) && ours)
        WriteFileAtomically(paths.firefoxPolicyMade, text, 0600);
}

} // namespace

void TrustForBrowsers(const std::string& pem, const BrowserTrustPaths& paths)
{
    TrustForChromium(pem, paths);
    TrustForFirefox(paths);
}
