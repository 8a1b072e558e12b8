/*
 * Calls the register function of each listed command family once on the given server, so that one
 * call sets up their handlers and default answers; a new family takes effect only when it is added
 * to the table.
 */
#include "tests/support/tqpserver/Handlers.h"

namespace tqpserver {

void installHandlers(TestServer& server)
{
    using Family = void (*)(TestServer&);
    static const Family kFamilies[] = {
        registerSessionHandlers,
        registerPrintHandlers,
        registerReleaseHandlers,
        registerPrintLogHandlers,
        registerHandoverHandlers,
        registerServerPushHandlers,
        registerTicketHandlers,
        registerInventoryHandlers,
        registerLoginHandlers,
        registerBillingHandlers,
        registerMessageHandlers,
        registerDriverHandlers,
    };
    for (Family family : kFamilies)
        family(server);
}

} // namespace tqpserver
