// The payload of a header record: u16 version, then u16 command.
#pragma once

#include <cstdint>

namespace trans {

struct MessageHead {
    uint16_t version = 0;
    uint16_t command = 0;
};

} // namespace trans
