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

// Shows one fetched message to the menu-bar applications of `session`: those of the
// user whose uid `context` points to (a uid_t) when given, else of the session's owner.
// A session that no client (of that user) holds is logged and makes every application
// reconnect; the push is still addressed to it.
void DidRecieveClientMessage(trans::ClientMessage message, void* context, const std::string& token,
                             uint32_t session);

// Push 26 on an accepted connection: the session's messages are fetched and shown
// for each user of SessionTokenHolders, under that user's token and in its client's
// language, and pushed to that user's clients only; without a token nothing is
// fetched.
void ServerClientMessagesWaiting(trans::CTQPCommClass& connection);

// Only logs that it was called.
void ServerGetClientMessage();
