// Client messages the server keeps for a user's session: when the server says that
// some wait (push 26), they are fetched and each becomes the push that the session's
// menu-bar application shows (log-in prompts, message boxes, notifications, web
// pages, the billing dialog). Runs on a push worker; the pushes reach the client
// registry through its own rules (ClientPushes.h).
#pragma once

#include "common/trans/CTQPCommClass/ClientMessage.h"

#include <cstdint>
#include <string>

namespace trans {
class CTQPCommClass;
}

// Message types (trans::ClientMessage::type).
enum ClientMessageType : int16_t {
    CMT_KERBEROS_FOR_PRINT = 0,
    CMT_MESSAGE_BOX = 1,
    CMT_BALLOON = 2,
    CMT_WEB_PAGE = 3,
    CMT_CLIENT_BILLING = 4,
    CMT_PLAIN_AUTHENTICATION_FOR_PRINT = 5,
    CMT_PIN_REQUEST = 6,
    CMT_MESSAGE_BOX_SHORTID = 7,
};

// Shows one fetched message to the menu-bar applications of `session`. A session that
// no client holds is logged and makes every application reconnect; the push is still
// addressed to it. `context` is not used.
void DidRecieveClientMessage(trans::ClientMessage message, void* context, const std::string& token,
                             uint32_t session);

// Push 26 on an accepted connection: the session's messages are fetched under the
// token of a client of that session and shown; without such a token nothing is
// fetched.
void ServerClientMessagesWaiting(trans::CTQPCommClass& connection);

// Only logs that it was called.
void ServerGetClientMessage();
