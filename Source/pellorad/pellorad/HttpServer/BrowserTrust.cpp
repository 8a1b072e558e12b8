#include "pellorad/pellorad/HttpServer/BrowserTrust.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <glob.h>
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
    if (error || !WriteFileAtomically(file, text, 0644)) {
        Log(kLogWarning, "Could not write the browser policy %s: %s", file.c_str(),
            error ? error.message().c_str() : strerror(errno));
        return false;
    }
    return true;
}

std::string TrustModule(const std::string& pattern)
{
    glob_t found{};
    std::string module;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        module = found.gl_pathv[0];
    globfree(&found);
    return module;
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
    const std::string module = TrustModule(paths.trustModuleGlob);
    if (module.empty()) {
        Log(kLogWarning, "p11-kit's trust module is not installed: Firefox will not trust the web service.");
        return;
    }
    json policies = json::object();
    std::error_code error;
    const bool existed = fs::exists(paths.firefoxPolicy, error);
    if (existed) {
        // An administrator's policies stay as they are; ours are added to them.
        std::ifstream in(paths.firefoxPolicy);
        std::stringstream text;
        text << in.rdbuf();
        policies = text.str().size() <= kMaxPolicySize ? json::parse(text.str(), nullptr, false) : json();
        if (!policies.is_object() || (policies.contains("policies") && !policies["policies"].is_object())) {
            Log(kLogWarning, "Could not read %s: Firefox will not trust the web service.", paths.firefoxPolicy.c_str());
            return;
        }
    }
    json& devices = policies["policies"]["SecurityDevices"];
    if (devices.is_null())
        devices = json::object();
    if (!devices.is_object()) {
        Log(kLogWarning, "Could not add to %s: Firefox will not trust the web service.", paths.firefoxPolicy.c_str());
        return;
    }
    devices["Add"][kFirefoxTrustDevice] = module;
    const std::string text = policies.dump(2) + "\n";
    if (WritePolicy(paths.firefoxPolicy, text) && !existed)
        WriteFileAtomically(paths.firefoxPolicyMade, text, 0600);
}

} // namespace

void TrustForBrowsers(const std::string& pem, const BrowserTrustPaths& paths)
{
    TrustForChromium(pem, paths);
    TrustForFirefox(paths);
}
