/*
 * Turns the messages waiting for a session into pushes to its menu-bar applications.
 * ServerClientMessagesWaiting reads the session number from the connection and calls
 * getClientMessage for each token holder, which calls DidRecieveClientMessage back for each
 * message. The holder's uid travels through that call as the untyped context pointer and keeps the
 * pushes to that user. Texts are resolved during the fetch and in the callback, so the user's
 * language has to be in force before the fetch starts.
 */
#include "pellorad/pellorad/ServerPushes/ClientMessageDispatch.h"

#include "Common/Log.h"
#include "Common/LogText.h"
#include "pellorad/pellorad/Clients/ClientPushes.h"
#include "pellorad/pellorad/Localization/LocalizedMessages.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "pellorad/pellorad/ServerFacade/ServerFacadeMessages.h"
#include "common/trans/CTQPCommClass/ClientBilling.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <exception>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace {

// Type 4: the billing dialog, when the server answers both questions (whatever its
// active flag says).
void ShowBillingDialog(const std::string& token, uint32_t session, std::optional<uid_t> uid)
{
    trans::ClientBillingCaption caption;
    // Both questions go through one operation, the caption only after cbActive has succeeded. A
    // non-zero answer or an exception ends quietly, without a dialog.
    try {
        trans::CTQPCommClass operation(ConfiguredServerAddress(), ConfiguredServerPort());
        char active = 0;
        std::wstring text;
        bool flag = false;
        if (operation.cbActive(token, &active, &text, &flag) != 0)
            return;
        if (operation.cbGetCaption(token, caption) != 0)
            return;
    } catch (...) {
        return;
    }
    // The caption and the result text are looked up in the user's language, while the code text is
    // formatted from what the server sent.
    DisplayClientBillingDialog(LocalizedText(caption.caption), FallbackText(caption.codeText),
                               LocalizedText(caption.resultText), caption.narrowText, session, uid);
}

} // namespace

void DidRecieveClientMessage(trans::ClientMessage message, void* context, const std::string& token,
                             uint32_t session)
{
    Log(kLogInfo, "Received client message of type %d for session %u.", message.type, session);
    // The uid is copied out at once, so the pointer is needed only during this call. A context
    // that is not null must point to a uid_t, as nothing can check the type.
    const std::optional<uid_t> uid =
        context != nullptr ? std::optional<uid_t>(*static_cast<const uid_t*>(context)) : std::nullopt;
    if (!verifySessionId(session, uid)) {
        Log(kLogWarning, "Could not verify session, %d", static_cast<int>(session));
        notifyHelpersToRestart();
    }
    // Converted from c_str(), so a text ends at its first null character.
    const std::string caption = W2UTF8(message.caption.c_str());
    const std::string text = W2UTF8(message.text.c_str());
    switch (message.type) {
    case CMT_KERBEROS_FOR_PRINT:
        Log(kLogNotice, "Authentication requested for print");
        // narrowText2 comes before narrowText here; the other pushes take narrowText alone.
        ServerGetKerberosUserAndPassword(caption, text, message.narrowText2, message.narrowText, session, uid);
        break;
    case CMT_MESSAGE_BOX:
        Log(kLogDebug, "CMT_MESSAGE_BOX %s %s", PrintableForLog(caption).c_str(), PrintableForLog(text).c_str());
        ServerDisplayMessageBox(caption, text, static_cast<int32_t>(message.boxType), message.narrowText,
                                message.answerRequired, session, uid);
        break;
    case CMT_BALLOON:
        Log(kLogDebug, "CMT_BALLOON %s %s", PrintableForLog(caption).c_str(), PrintableForLog(text).c_str());
        ServerDisplayBalloon(caption, text, session, uid);
        break;
    case CMT_WEB_PAGE:
        // Only the text is passed on; a web page push has no caption.
        ServerDisplayWebPage(text, session, uid);
        break;
    case CMT_CLIENT_BILLING:
        Log(kLogNotice, "Client billing requested");
        ShowBillingDialog(token, session, uid);
        break;
    case CMT_PLAIN_AUTHENTICATION_FOR_PRINT:
        Log(kLogNotice, "Plain authentication requested for print");
        ServerAuthenticateForPrintout(caption, text, message.narrowText, session, uid);
        break;
    case CMT_PIN_REQUEST:
        Log(kLogDebug, "CMT_PIN_REQUEST");
        break;
    case CMT_MESSAGE_BOX_SHORTID:
        Log(kLogDebug, "CMT_MESSAGE_BOX_SHORTID");
        break;
    default:
        Log(kLogDebug, "PELLORA_CLIENT_MESSAGEREQUEST: %d", message.type);
        break;
    }
}

void ServerClientMessagesWaiting(trans::CTQPCommClass& connection)
{
    unsigned int session = 0;
    // The session number has to be read from the connection first, since everything below depends
    // on it.
    if (const int read = connection.getMessageRequest(&session); read != 0) {
        Log(kLogWarning, "Could not read a client-message push (%d).", read);
        return;
    }
    const std::vector<SessionTokenHolder> holders = SessionTokenHolders(session);
    if (holders.empty()) {
        Log(kLogInfo, "No client of session %u holds a session token: its messages stay at the server.", session);
        return;
    }
    // Each user's messages under that user's own token, in its language, to it alone.
    for (const SessionTokenHolder& holder : holders) {
        // Lasts until the end of this pass, so it also covers the callbacks and the texts of a
        // billing dialog.
        const i18n::LanguageScope language(holder.language);
        // A local copy, because the context parameter is a plain void* and the holder is const. It
        // outlives the fetch and every callback the fetch makes.
        uid_t uid = holder.uid;
        // A failed fetch is logged and the loop goes on: with two holders, a failure for the first
        // does not keep the second from getting its messages.
        if (const int result = getClientMessage(ConfiguredServerAddress(), ConfiguredServerPort(), holder.token,
                                                DidRecieveClientMessage, session, &uid);
            result != 0)
            Log(kLogWarning, "Could not fetch the client messages of session %u (%d).", session, result);
    }
}

void ServerGetClientMessage()
{
    Log(kLogDebug, "ServerGetClientMessage");
}
