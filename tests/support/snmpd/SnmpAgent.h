// The real net-snmp agent (snmpd) on 127.0.0.1:161 for one test, inside the sandbox:
// community "public" may read; the values under the subtrees given are the ones the
// test sets (served by a "pass_persist" program), everything else is what snmpd itself knows.
// The agent's configuration, values and persistent files live in a temporary folder.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class SnmpAgent {
public:
    // Starts snmpd serving `subtrees` from the test's values and waits until it is
    // ready; throws std::runtime_error (with its log) when it does not start.
    explicit SnmpAgent(const std::vector<std::string>& subtrees);
    ~SnmpAgent();
    SnmpAgent(const SnmpAgent&) = delete;
    SnmpAgent& operator=(const SnmpAgent&) = delete;

    // The agent answers a get of `oid` with an INTEGER, or with an OCTET STRING of these
    // bytes; unset OIDs have no such name.
    void setInteger(const std::string& oid, long value) const;
    void setOctets(const std::string& oid, const std::string& bytes) const;
    void unset(const std::string& oid) const;

    std::string log() const;

private:
    void stop();
    void setValue(const std::string& oid, const std::string& type, const std::string& value) const;

    std::string folder_;
    pid_t pid_ = -1;
};

} // namespace testsupport
