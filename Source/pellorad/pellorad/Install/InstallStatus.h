// How a queue installation ended: pushed to the clients (type 16) and handed to the
// local web service, which turns it into its own answer.
#pragma once

#include <cstdint>

enum InstallStatus : int32_t {
    kInstallStatusInstalled = 0,
    kInstallStatusNoPPD = 1,              // no printer description for the model
    kInstallStatusFailed = 2,             // any other failure
    kInstallStatusRefusedMethod10 = 3,    // the server's install method 10
    kInstallStatusRefusedMethod5 = 4,     // the server's install method 5
    kInstallStatusServerAnswered0 = 5,    // the server answered 0 to the request
    kInstallStatusNoConversation = 6,     // the conversation itself failed
    kInstallStatusServerAnswered3 = 7,    // the server answered 3 to the request
};
