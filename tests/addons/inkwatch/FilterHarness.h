// Runs the built Inkwatch filter the way cupsd runs a filter chain: the filter's
// standard output feeds the backend's input, the back channel is a pipe from the
// backend's descriptor 3 to the filter's, the side channel a socket pair on both
// descriptors 4, the filter gets PPD and DEVICE_URI, the backend its device URI as
// argv[0]. Both standard error streams are kept apart so tests read the exact lines.
// Runs in the sandbox (files under /var/tmp).
#pragma once

#include "tests/support/snmpd/SnmpAgent.h"

#include <string>
#include <vector>

namespace inkwatchtest {

inline const std::string kFilter = PELLORA_BINARY_DIR "/bin/Inkwatch";
inline const std::string kScriptedUsb = PELLORA_BINARY_DIR "/bin/pellora-scripted-usb";
inline const std::string kManagedBackend = PELLORA_BINARY_DIR "/bin/pelloracbe";
inline const std::string kSocketBackend = "/usr/lib/cups/backend/socket";
inline const std::string kFixtures = PELLORA_SOURCE_DIR "/tests/addons/inkwatch";

// The OIDs the filter asks, in the form snmpd and the scripted printer take.
inline const std::string kStateOid = ".1.3.6.1.2.1.25.3.5.1.2.1";
inline const std::string kSupplyOid = ".1.3.6.1.4.1.32473.3.2.1.2.24.1.1.5";
// What the test printer's snmpd serves from the test's values: supplies and the state.
inline const std::vector<std::string> kAgentSubtrees{kSupplyOid, ".1.3.6.1.2.1.25.3.5.1.2"};

struct FilterJob {
    std::string ppd;       // path; empty: no PPD variable
    std::string deviceUri; // empty: no DEVICE_URI
    std::string backend = kScriptedUsb;
    std::string commands;  // the command file's contents
    bool commandsOnStdin = false;
    // When set, the filter's whole argument vector after argv[0] (the usual five
    // words and the command file are not added).
    std::vector<std::string> arguments;
    bool useArguments = false;
};

struct FilterResult {
    int status = -1;           // the filter's exit status
    std::string errors;        // the filter's standard error
    int backendStatus = -1;
    std::string backendErrors; // the backend's standard error
    std::string printed;       // the backend's standard output (the scripted printer copies its input there)
};

// A temporary folder for one test's files, removed with it.
class Workspace {
public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    const std::string& folder() const { return folder_; }
    // Writes `contents` to folder/name and returns the path.
    std::string write(const std::string& name, const std::string& contents) const;
    // The device URI of the scripted USB printer playing `script` (its lines joined).
    std::string scriptedPrinter(const std::vector<std::string>& lines) const;

    FilterResult run(const FilterJob& job) const;

private:
    std::string folder_;
};

// A fixture PPD's text ("colour.ppd.in" or "mono.ppd.in") with @INKWATCH@ replaced by
// `filter`.
std::string FixturePpd(const std::string& name, const std::string& filter = kFilter);
// `ppd` with the line starting with `keyword` replaced by `line` (removed when empty).
std::string ReplaceLine(std::string ppd, const std::string& keyword, const std::string& line);

// The test printer's snmpd answers the colour levels 80, 60, 40, 20 and the state octets
// `state`.
void ServeColourPrinter(const testsupport::SnmpAgent& agent, const std::string& state);

// The text as the scripted printer's script wants it (\\, \n, \r, \t, \s, \xHH).
std::string ScriptText(const std::string& bytes);

} // namespace inkwatchtest
