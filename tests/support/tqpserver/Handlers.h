// The command families of the test server. Each registers its handlers and
// default answers; installHandlers runs them all.
#pragma once

namespace tqpserver {

class TestServer;

void registerSessionHandlers(TestServer& server);
void registerPrintHandlers(TestServer& server);
void registerReleaseHandlers(TestServer& server);
void registerPrintLogHandlers(TestServer& server);
void registerHandoverHandlers(TestServer& server);
void registerServerPushHandlers(TestServer& server);
void registerTicketHandlers(TestServer& server);
void registerInventoryHandlers(TestServer& server);
void registerLoginHandlers(TestServer& server);
void registerBillingHandlers(TestServer& server);
void registerMessageHandlers(TestServer& server);
void registerDriverHandlers(TestServer& server);

void installHandlers(TestServer& server);

} // namespace tqpserver
