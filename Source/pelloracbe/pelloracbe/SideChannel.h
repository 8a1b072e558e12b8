// Answers the CUPS side channel (descriptor 4) while the backend runs. A managed queue
// has no printer behind its backend: filters such as the supply-level filter get an
// answer at once (the job data is drained as soon as it is read; the backend is online;
// everything else is not implemented) instead of waiting out their time-outs and making
// CUPS stop the queue.
#pragma once

#include "Platform/UniqueFd.h"

#include <cups/sidechannel.h>

#include <string>
#include <thread>

struct SideChannelAnswer {
    cups_sc_status_t status = CUPS_SC_STATUS_NOT_IMPLEMENTED;
    std::string data;
};

// The answer of the managed queue's backend to `command`.
SideChannelAnswer AnswerSideChannel(cups_sc_command_t command);

// While it lives, a thread answers every request on the side channel, when descriptor 4
// is the unix socket CUPS passes (outside CUPS it does nothing). The thread ends when
// the channel closes or the object is destroyed.
class SideChannelAnswerer {
public:
    SideChannelAnswerer();
    ~SideChannelAnswerer();
    SideChannelAnswerer(const SideChannelAnswerer&) = delete;
    SideChannelAnswerer& operator=(const SideChannelAnswerer&) = delete;

private:
    void run() const;

    platform::UniqueFd wakeRead_;
    platform::UniqueFd wakeWrite_;
    std::thread thread_;
};
