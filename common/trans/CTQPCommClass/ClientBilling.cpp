/*
 * Converts the client-billing records to and from message fields, with separate overloads for
 * estimating the size, writing and reading. Each reader takes the fields purely by position, so
 * its order must match the writer's. The version changes only the translatable texts: version 1
 * gets finished English strings, other versions the untranslated values. The readers take no
 * version and expect the untranslated layout.
 */
#include "common/trans/CTQPCommClass/ClientBilling.h"

#include "common/trans/CTQPCommClass/MessageSerialisation.h"
#include "common/trans/CTQPCommClass/MessageTexts.h"

namespace message {

namespace {

// Version 1 peers get the texts resolved with the built-in English table.
std::wstring english(const UntranslatedString& value)
{
    return value.resolve(i18n::getMsg);
}

} // namespace

// The sizes only reserve space: the value's own estimate serves both layouts.
size_t sizeInMessage(const trans::ClientBillingCaption& value, uint16_t)
{
    return sizeInMessage(value.caption) + sizeInMessage(value.narrowText) + sizeInMessage(value.codeText) +
           sizeInMessage(value.resultText);
}

void addToMessage(trans::CTQPMessage& record, const trans::ClientBillingCaption& value, uint16_t version)
{
    if (version == 1) {
        addToMessage(record, english(value.caption));
        // Already a plain string, so it is written alike in both layouts.
        addToMessage(record, value.narrowText);
        addToMessage(record, english(value.codeText));
        addToMessage(record, english(value.resultText));
        return;
    }
    addToMessage(record, value.caption);
    addToMessage(record, value.narrowText);
    addToMessage(record, value.codeText);
    addToMessage(record, value.resultText);
}

// Fits only what the writer produces for versions other than 1, as it reads three of the four
// texts as untranslated values.
void getFromMessage(trans::CTQPMessage& record, trans::ClientBillingCaption& value)
{
    getFromMessage(record, value.caption);
    getFromMessage(record, value.narrowText);
    getFromMessage(record, value.codeText);
    getFromMessage(record, value.resultText);
}

size_t sizeInMessage(const trans::SetClientBillingCode& value)
{
    return sizeInMessage(value.sessionToken) + sizeInMessage(value.billingCode) + sizeInMessage(value.ticketId) +
           sizeInMessage(value.validTime);
}

// This record holds no translatable text and so has one layout; the version is accepted and
// ignored, here and in the matching writer.
size_t sizeInMessage(const trans::SetClientBillingCode& value, uint16_t)
{
    return sizeInMessage(value);
}

void addToMessage(trans::CTQPMessage& record, const trans::SetClientBillingCode& value)
{
    addToMessage(record, value.sessionToken);
    addToMessage(record, value.billingCode);
    addToMessage(record, value.ticketId);
    addToMessage(record, value.validTime);
}

void addToMessage(trans::CTQPMessage& record, const trans::SetClientBillingCode& value, uint16_t)
{
    addToMessage(record, value);
}

void getFromMessage(trans::CTQPMessage& record, trans::SetClientBillingCode& value)
{
    getFromMessage(record, value.sessionToken);
    getFromMessage(record, value.billingCode);
    getFromMessage(record, value.ticketId);
    getFromMessage(record, value.validTime);
}

size_t sizeInMessage(const trans::SetClientBillingCodeReply& value, uint16_t)
{
    // The 1 is the single byte that carries accepted.
    return 1 + sizeInMessage(value.firstMessage) + sizeInMessage(value.secondMessage);
}

void addToMessage(trans::CTQPMessage& record, const trans::SetClientBillingCodeReply& value, uint16_t version)
{
    // The cast fixes the flag to one byte of value 0 or 1 and selects the overload for that type.
    addToMessage(record, static_cast<unsigned char>(value.accepted ? 1 : 0));
    if (version == 1) {
        addToMessage(record, english(value.firstMessage));
        addToMessage(record, english(value.secondMessage));
        return;
    }
    addToMessage(record, value.firstMessage);
    addToMessage(record, value.secondMessage);
}

// Like the caption's reader, this cannot take a version 1 reply, whose two messages are plain
// strings.
void getFromMessage(trans::CTQPMessage& record, trans::SetClientBillingCodeReply& value)
{
    getFromMessage(record, value.accepted);
    getFromMessage(record, value.firstMessage);
    getFromMessage(record, value.secondMessage);
}

} // namespace message
