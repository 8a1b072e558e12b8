// The status callback through which transports and operations report
// failures, apart from the transport so that the operations can name it
// without it.
#pragma once

#include <functional>
#include <string>

namespace trans {

// Status levels of the callback.
enum StatusLevel : int {
    kStatusInformation = 1,
    kStatusFailure = 2,
    kStatusException = 3,
};

// (text, code, level): the code is an operating-system error number where one
// is at hand, else 0. An empty callback reports nothing.
using StatusCallback = std::function<void(const std::string& text, unsigned int code, int level)>;

inline void reportStatus(const StatusCallback& callback, const std::string& text, unsigned int code, int level)
{
    if (callback)
        callback(text, code, level);
}

} // namespace trans
