/*
 * Runs an snmpd whose answers for chosen subtrees come from files the test writes. The constructor
 * fills a temporary folder with a wrapper script, a configuration and a folder for values, then
 * spawns the daemon and waits for its log to show that it is up. Each value is a file named after
 * its OID, with the type on the first line and the value on the second, so setting or removing one
 * needs no contact with the daemon. stop() cleans up for both the destructor and a failed
 * constructor.
 */
#include "tests/support/snmpd/SnmpAgent.h"

#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/Spawn.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

namespace {


// An OID as the pass program accepts it: dots and digits only.
void CheckOid(const std::string& oid)
{
    // The OID becomes a file name and part of a configuration line, so a slash, space or line
    // break is refused: ".1.3.6" passes, "1.3/x" throws. Empty text needs its own test because the
    // search finds nothing wrong in it.
    if (oid.empty() || oid.find_first_not_of(".0123456789") != std::string::npos)
        throw std::invalid_argument("not a numeric OID: " + oid);
}

} // namespace

SnmpAgent::SnmpAgent(const std::vector<std::string>& subtrees)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char folder[] = "/var/tmp/pellora-snmpd-XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    // A constructor that throws gets no destructor call, so the handler below has to end the
    // daemon and remove the folder itself.
    try {
        fs::create_directories(folder_ + "/values");
        fs::create_directories(folder_ + "/persist");

        // The pass_persist line takes a program without arguments: a small wrapper names
        // the folder.
        const std::string pass = folder_ + "/pass";
        testutil::WriteFile(pass, "#!/bin/sh\nexec " + std::string(PELLORA_SNMPD_SUPPORT_DIR) + "/pellora-snmp-pass "
                                      + folder_ + "/values \"$@\"\n");
        // snmpd runs the wrapper as a program, and a file written by WriteFile is not executable.
        chmod(pass.c_str(), 0755);
        std::string conf = "rocommunity public 127.0.0.1\n";
        for (const auto& subtree : subtrees) {
            CheckOid(subtree);
            conf += "pass_persist " + subtree + " " + pass + "\n";
        }
        testutil::WriteFile(folder_ + "/snmpd.conf", conf);

        // -C: this configuration only; -I -hr_print: the printer table is the test's;
        // -m "": no MIB files (numeric OIDs only, and no noise about missing ones).
        pid_ = testutil::Spawn({"/usr/sbin/snmpd", "-f", "-C", "-c", folder_ + "/snmpd.conf", "-I", "-hr_print", "-m", "",
                                "-Lf", folder_ + "/log", "udp:127.0.0.1:161"},
                               {"SNMP_PERSISTENT_DIR=" + folder_ + "/persist", "MIBS="},
                               {{0, -1, "/dev/null"}, {1, -1, folder_ + "/out", O_WRONLY | O_CREAT | O_TRUNC},
                                {2, -1, folder_ + "/out", O_WRONLY | O_CREAT | O_APPEND}});

        // snmpd logs its version once it listens.
        switch (testutil::WaitStarted(pid_, [this] { return log().find("NET-SNMP version") != std::string::npos; })) {
        case testutil::Started::Ready:
            break;
        case testutil::Started::Exited:
            // The process is gone; clearing the id keeps stop() from signalling that number. The
            // log is read into the exception before stop() deletes it.
            pid_ = -1;
            throw std::runtime_error("snmpd exited:\n" + log());
        case testutil::Started::TimedOut:
            throw std::runtime_error("snmpd does not start:\n" + log());
        }
    } catch (...) {
        stop();
        throw;
    }
}

SnmpAgent::~SnmpAgent()
{
    stop();
}

void SnmpAgent::stop()
{
    // The daemon ends before its folder goes, as it keeps its log and persistent files there. Both
    // members are reset, so a second call does nothing.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        testutil::WaitExit(pid_, std::chrono::seconds(10));
        pid_ = -1;
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        folder_.clear();
    }
}

void SnmpAgent::setValue(const std::string& oid, const std::string& type, const std::string& value) const
{
    CheckOid(oid);
    // Written aside and renamed, so the pass program never reads half a value.
    const std::string path = folder_ + "/values/" + oid;
    // The new file lies in the same folder, so the rename stays within one file system and
    // replaces an older value in one step.
    testutil::WriteFile(path + ".new", type + "\n" + value + "\n");
    fs::rename(path + ".new", path);
}

void SnmpAgent::setInteger(const std::string& oid, long value) const
{
    setValue(oid, "integer", std::to_string(value));
}

void SnmpAgent::setOctets(const std::string& oid, const std::string& bytes) const
{
    std::string hex;
    for (const char c : bytes) {
        // Room for two digits, a space and the closing null. The cast stops a negative char from
        // printing as FFFFFFxx: the bytes 0x41 0xFF give "41 FF ".
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X ", static_cast<unsigned char>(c));
        hex += pair;
    }
    setValue(oid, "octet", hex);
}

void SnmpAgent::unset(const std::string& oid) const
{
    CheckOid(oid);
    // Removing an OID that was never set is not an error.
    std::error_code ignored;
    fs::remove(folder_ + "/values/" + oid, ignored);
}

std::string SnmpAgent::log() const
{
    // ReadFile gives an empty string for a file that does not exist yet, so the constructor can
    // poll this before snmpd has created its log.
    return testutil::ReadFile(folder_ + "/log") + testutil::ReadFile(folder_ + "/out");
}

} // namespace testsupport
