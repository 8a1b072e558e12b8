// The jobs the test server holds: a job is held from its spool done until it
// is released (ordered printed on the workstation with command 3).
#pragma once

#include "tests/support/tqpserver/TestServer.h"

#include "common/trans/CTQPCommClass/PrintRequest.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tqpserver {

// Where released jobs print.
struct Printer {
    std::string host;
    uint16_t port = 9100;
    std::string lprQueue;
};

class HeldJobs {
public:
    // Keeps the request of every ticket; a spool done holds its job. Either may be
    // noted first: a server serving connections at once notes a request after it has
    // answered it, so the spool done that answer led to can come before. Returns the
    // ticket whose job this arrival held.
    std::optional<std::string> note(const Arrival& arrival);
    // Tickets held now, in ticket order.
    std::vector<std::string> held() const;
    // Releases one held job (all of them for an empty ticket) to the server's
    // workstation; one line per job telling the outcome.
    std::vector<std::string> release(TestServer& server, const Printer& printer, const std::string& ticket);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, trans::PrintRequest> m_requests;
    std::map<std::string, trans::PrintRequest> m_held;
    // Spool dones noted before their print request.
    std::set<std::string> m_spooledFirst;
};

} // namespace tqpserver
