// Keys of the daemon's key-value store (Common/Configuration.h). Per queue id q the
// installation keeps the queue's data under the word and the queue id joined by an
// underscore (Config_q, Driver_q, ...), and the model under q itself. A job's keys (the
// spool file name's ticket, the ticket's spool file name, and the two ticket words
// below) belong to the held-job room's JobIdentity, the only code that reads or writes
// them.
#pragma once

#include "Common/Configuration.h"

#include <string>

inline constexpr const char* kQueueConfigWord = "Config";              // configuration text
inline constexpr const char* kQueueDriverWord = "Driver";              // driver id
inline constexpr const char* kQueueNameWord = "Name";                  // printer (queue) name
inline constexpr const char* kQueuePrinterAddressWord = "Ip";          // printer address
inline constexpr const char* kQueuePrinterPortWord = "Port";           // printer TCP port, decimal text
inline constexpr const char* kQueueLprQueueWord = "lprQueueName";      // line-printer queue name

// Per ticket t: "LocalTicket_t" while the server gave t to a print request of this
// workstation and has not yet taken the job's spool done; "FinishedTicket_t" (seconds
// since 1970) once t's job printed or was deleted here.
inline constexpr const char* kLocalTicketWord = "LocalTicket";
inline constexpr const char* kFinishedTicketWord = "FinishedTicket";

// The key of `word` for the queue: "<word>_<queue id>".
inline std::string QueueKey(const char* word, const std::string& queueId)
{
    return std::string(word) + "_" + queueId;
}

// The queue's value of `word` in the store; "" when none.
inline std::string QueueValue(const char* word, const std::string& queueId)
{
    return PelloraGetValueForKey(QueueKey(word, queueId).c_str());
}
