// The protocol operation object: one method per TQP command, both halves (the
// workstation's request and the server's answer), all built on a few shapes of
// exchange. One object serves one exchange, one conversation on a kept
// connection, or one connection accepted by CTQPListener.
//
// The operations are declared by who calls them (CTQPWorkstationSends.h,
// CTQPPushReader.h, CTQPServerSide.h) on the shared core of CTQPCommCore.h;
// command families define their methods in their own files
// (ClientSession.cpp, PrintRequest.cpp, ...).
#pragma once

#include "common/trans/CTQPCommClass/CTQPPushReader.h"
#include "common/trans/CTQPCommClass/CTQPServerSide.h"
#include "common/trans/CTQPCommClass/CTQPWorkstationSends.h"

#include <cstdint>
#include <string>

namespace trans {

class CTQPCommClass final : public CTQPWorkstationSends, public CTQPPushReader, public CTQPServerSide {
public:
    // For accepted connections (the listener makes these).
    CTQPCommClass();
    CTQPCommClass(const std::string& host, uint16_t port);
    CTQPCommClass(const std::string& host, uint16_t port, const std::string& localAddress);
    // A time-out of 0 means 8 seconds at connect time.
    CTQPCommClass(const std::string& host, uint16_t port, int timeoutSeconds);
    ~CTQPCommClass() override;
    CTQPCommClass(const CTQPCommClass&) = delete;
    CTQPCommClass& operator=(const CTQPCommClass&) = delete;
};

} // namespace trans
