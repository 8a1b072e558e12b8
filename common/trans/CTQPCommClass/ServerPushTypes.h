// Values of the queue push (command 18) and the printer-counter exchange
// (commands 39, 40, 41).
#pragma once

#include <cstdint>
#include <string>

namespace trans {

// What push 18 asks for, an i16 on the wire: 1 removes the queue, any other
// value installs it.
enum PushInstallAction : int16_t {
    PushInstallInstall = 0,
    PushInstallRemove = 1,
};

// One printer counter: asked for by name and id, answered with id, value and
// text. Id and value travel as 16 bits (the low 16 bits of the value).
struct CounterObject {
    std::string name;
    int id = 0;
    int value = 0;
    std::string text;
};

// Most counters one list can carry: counts travel as i16.
inline constexpr size_t kMaxCountersPerList = 32767;

} // namespace trans
