// The TQP command numbers: record 0 of every batch names one (u16). The one
// table for both halves of the protocol library, the daemon's push listener
// and the test server.
#pragma once

#include <cstdint>

namespace trans {

enum TqpCommand : uint16_t {
    // Workstation asks whether a job may spool; the reply carries its ticket.
    kCmdPrintRequest = 1,
    // Workstation reports a spooled job under its ticket.
    kCmdPrintSpoolDone = 2,
    // Server orders a held job printed (push to the workstation).
    kCmdPrintCommence = 3,
    // Workstation reports that an ordered print reached (or failed to reach) the printer.
    kCmdPrintingCommenced = 4,
    // Workstation reports that an ordered print ended.
    kCmdPrintingFinished = 5,
    // Workstation's progress beat while an ordered print runs.
    kCmdHeartBeat = 11,
    // Server deletes a held job (push).
    kCmdDeleteJob = 12,
    // Workstation uploads the jobs it printed offline.
    kCmdPrintLogs = 14,
    // Server orders the holder of a job to hand it over to another workstation (push).
    kCmdHandOverRequest = 23,
    // Holder sends the job file to the workstation that takes it over.
    kCmdHandOverFile = 24,
    // Holder reports the hand-over's outcome to the server.
    kCmdHandOverResult = 25,
    // Workstation opens a client session; the reply carries its token.
    kCmdStartClientSession = 27,
    // Workstation reports a chosen client menu item.
    kCmdClientMenuItem = 29,
    // Peer asks a workstation whether it is alive, naming the port to answer on.
    kCmdHeartbeatRequest = 43,
    // Workstation's answer to a liveness check.
    kCmdHeartbeatAnswer = 44,
    // Server moves the deadline of a held job's offline print (push).
    kCmdTicketTimeEstimate = 45,
    // Server sends follow-print data (push).
    kCmdFollowPrintData = 60,
    // Workstation asks whether its session token is still valid.
    kCmdRefreshClientSession = 64,

    // Server pushes, printer counters, ticket parsing, print orders, inventory.
    // Workstation asks the server about one local printer it could migrate.
    kCmdMigrateLocalPrinter = 13,
    // Workstation's inventory: header, then one batch per printer, each acknowledged.
    kCmdInventory = 15,
    // Server installs or removes a queue (push).
    kCmdPushInstall = 18,
    // Server sends two texts and a number (push).
    kCmdDirectMessage = 19,
    // Workstation asks about migrating a printer, with its full description.
    kCmdMigratePrinter = 20,
    // Workstation reports the outcome of a migration.
    kCmdMigratePrinterResult = 21,
    // Workstation reports an action on a printer.
    kCmdPrinterAction = 22,
    // Server asks for the pages of a held job (push, answered by 35).
    kCmdParseTicket = 34,
    // Workstation's page counts of a held job, sent to the address push 34 named.
    kCmdParseTicketResult = 35,
    // Server asks which session token a ticket belongs to (push, answered by 38).
    kCmdTokenForTicket = 37,
    // Workstation's token for a ticket, sent to the address push 37 named.
    kCmdTokenForTicketResult = 38,
    // Server asks for printer counters (push; answered at once or by 40 and 41).
    kCmdSnmpCounter = 39,
    // Workstation starts its deferred counter report.
    kCmdSnmpCounterStart = 40,
    // Workstation's deferred counter results.
    kCmdSnmpCounterResult = 41,
    // Workstation reports one print job of its inventory.
    kCmdInventoryPrintJob = 53,
    // Server pushes a print order with a data block (answered by 55).
    kCmdPrintOrder = 54,
    // Workstation's answer to a print order, sent to the address push 54 named.
    kCmdPrintOrderResult = 55,
    // Workstation asks for a ticket's status.
    kCmdCheckTicketStatus = 59,
    // Log-in, billing and client messages.
    // Server tells a workstation that messages wait for a terminal session (push).
    kCmdMessageRequest = 26,
    // Workstation fetches the client messages of its session.
    kCmdClientMessages = 30,
    // Workstation returns the answer to a client message, or an action text.
    kCmdClientMessageResult = 31,
    // Simple client action (two texts out, two texts and two numbers back).
    kCmdSimpleClientAction = 33,
    // Workstation sends a Kerberos service request (AP_REQ) and its state.
    kCmdKerberosData = 36,
    // Workstation asks for two texts of Kerberos data.
    kCmdKerberosDataRequest = 42,
    // Client billing: dialog texts, chosen code, confirmed or cancelled,
    // code search, whether billing is active.
    kCmdBillingCaption = 46,
    kCmdSetBillingCode = 47,
    kCmdBillingCancelOrOk = 48,
    kCmdSearchBillingCode = 49,
    kCmdBillingActive = 50,
    // Password log-in with encrypted credentials.
    kCmdPasswordLogin = 56,
    // Workstation withdraws the authentication of a session.
    kCmdUnauthentication = 57,
    // Workstation fetches the server's public key.
    kCmdPublicKey = 58,
    // Workstation sends an encrypted PIN reply.
    kCmdPinReply = 61,

    // Driver packages, queue installation and search.
    // Test upload of a file, answered by a data block.
    kCmdConfigFile = 6,
    // Workstation uploads a driver package with its brand/model pairs.
    kCmdDriverPackage = 7,
    // Workstation asks to install a queue; the conversation goes on on that connection.
    kCmdPrinterInstall = 8,
    // Workstation reports the outcome of an installation.
    kCmdPrinterInstallResult = 9,
    // Workstation uploads a queue's configuration data.
    kCmdConfigData = 10,
    // Workstation lists the regions.
    kCmdRegions = 16,
    // Workstation searches the server's queues.
    kCmdPrinterSearch = 17,
    // Workstation looks up regions by a search path.
    kCmdSearchRegion = 62,
};

} // namespace trans
