/*
 * Pairs print requests with spool dones by ticket and keeps the jobs that have both until they are
 * released. note is fed with arrivals and may see the two in either order; release takes jobs out
 * and orders each printed on the workstation. One mutex guards the three containers and is not
 * held while release talks to the network.
 */
#include "tests/support/tqpserver/Jobs.h"

#include "tests/support/tqpserver/PrintHandlers.h"

namespace tqpserver {

std::optional<std::string> HeldJobs::note(const Arrival& arrival)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pointer form of any_cast gives null for another type, so arrivals that are neither a
    // request nor a spool done fall through to the end and change nothing.
    if (const auto* request = std::any_cast<PrintRequestArrival>(&arrival.value)) {
        if (request->ticketId.empty())
            return std::nullopt;
        m_requests[request->ticketId] = request->request;
        // erase returns how many entries it removed. With 0 no spool done is waiting and the
        // request is only remembered; with 1 the spool done for this ticket came first, so the job
        // becomes held now.
        if (m_spooledFirst.erase(request->ticketId) == 0)
            return std::nullopt;
        m_held[request->ticketId] = request->request;
        return request->ticketId;
    }
    if (const auto* spooled = std::any_cast<SpoolDoneArrival>(&arrival.value)) {
        if (spooled->ticketId.empty())
            return std::nullopt;
        auto it = m_requests.find(spooled->ticketId);
        if (it == m_requests.end()) {
            // The job cannot be held without its request, so only the ticket is remembered. When
            // ticket "7" is spooled first, this call returns nothing and the later request for "7"
            // returns it as held.
            m_spooledFirst.insert(spooled->ticketId);
            return std::nullopt;
        }
        // Copied, not moved: the request stays in m_requests, so another spool done for the same
        // ticket can hold the job again.
        m_held[spooled->ticketId] = it->second;
        return spooled->ticketId;
    }
    return std::nullopt;
}

std::vector<std::string> HeldJobs::held() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> tickets;
    for (const auto& entry : m_held)
        tickets.push_back(entry.first);
    return tickets;
}

std::vector<std::string> HeldJobs::release(TestServer& server, const Printer& printer, const std::string& ticket)
{
    // Taken out first: the pushes run without the lock, so that arrivals keep
    // being noted meanwhile.
    std::map<std::string, trans::PrintRequest> chosen;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_held.begin(); it != m_held.end();) {
            if (ticket.empty() || it->first == ticket) {
                chosen.insert(*it);
                // Erasing invalidates the iterator, so the loop goes on from the one erase
                // returns.
                it = m_held.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::vector<std::string> lines;
    if (chosen.empty())
        lines.push_back("release: no held job" + (ticket.empty() ? std::string() : " " + ticket));
    for (const auto& [id, request] : chosen) {
        trans::CTQPCommClass pusher;
        short answer = 0;
        int error = 0;
        const int rc = pusher.sendPrintCommence(server.workstationHost(), server.workstationPort(), request.queueId,
                                                printer.host, printer.lprQueue, printer.port, id,
                                                request.userName, 0, request.documentName, answer, error);
        if (rc == 0) {
            lines.push_back("release " + id + ": answered " + std::to_string(answer));
        } else {
            // Still held: a later release may reach the workstation.
            lines.push_back("release " + id + ": failed " + std::to_string(rc) + " (error " + std::to_string(error) +
                            ")");
            std::lock_guard<std::mutex> lock(m_mutex);
            // insert does not overwrite: if the same ticket became held again during the push,
            // that newer request stays.
            m_held.insert({id, request});
        }
    }
    return lines;
}

} // namespace tqpserver
