/*
 * Converts a ClientMessage to and from its wire form, in one layout for version 1 and another from
 * version 2 on. The older layout carries caption and text ready to show; the newer one leaves
 * those two places empty and appends the untranslated messages and a trailing number. The size,
 * write and read functions must change together, because fields are recognised by position only.
 * The caller passes the version, and both ends must use the same one.
 */
#include "common/trans/CTQPCommClass/ClientMessage.h"

#include "common/trans/CTQPCommClass/CutText.h"
#include "common/trans/CTQPCommClass/MessageSerialisation.h"
#include "common/trans/CTQPCommClass/MessageTexts.h"

namespace message {

namespace {

constexpr int16_t kBalloonType = 2;
const std::wstring kEllipsis = L"...";

// Older peers get the texts ready to show: the own text when there is no
// message, else the message in the built-in English.
std::wstring resolvedText(const std::wstring& own, const UntranslatedString& message)
{
    if (message.msgId() == UntranslatedString::kNoMsgId)
        return own;
    return message.resolve(i18n::getMsg);
}

} // namespace

size_t sizeInMessage(const trans::ClientMessage& value, uint16_t version)
{
    // The fixed parts are 2 bytes for the type, 4 for the box type and, at the end, 2 for the two
    // flags.
    size_t size = 2 + 4 + sizeInMessage(value.narrowText) + sizeInMessage(value.narrowText2) + 2;
    if (version >= 2) {
        // The first 2 + 2 stand for the two empty wide texts, the last 4 for the trailing value.
        size += 2 + 2 + sizeInMessage(value.captionMessage) + sizeInMessage(value.textMessage) + 4;
    } else {
        size += sizeInMessage(value.caption) + sizeInMessage(value.text);
    }
    return size;
}

void addToMessage(trans::CTQPMessage& record, const trans::ClientMessage& value, uint16_t version)
{
    addToMessage(record, value.type);
    addToMessage(record, value.boxType);
    if (version >= 2) {
        // The empty texts hold the places of caption and text, so the reader can take the first
        // eight fields the same way in every version.
        addToMessage(record, std::wstring());
        addToMessage(record, std::wstring());
    } else {
        std::wstring caption = resolvedText(value.caption, value.captionMessage);
        std::wstring text = resolvedText(value.text, value.textMessage);
        // Only balloons are shortened, and only after resolving, since the limits apply to the
        // text that is shown.
        if (value.type == kBalloonType) {
            caption = cutText(caption, trans::kBalloonCaptionLength, kEllipsis);
            text = cutText(text, trans::kBalloonTextLength, kEllipsis);
        }
        addToMessage(record, caption);
        addToMessage(record, text);
    }
    addToMessage(record, value.narrowText);
    addToMessage(record, value.narrowText2);
    addToMessage(record, static_cast<unsigned char>(value.answerRequired ? 1 : 0));
    addToMessage(record, static_cast<unsigned char>(value.secondFlag ? 1 : 0));
    if (version >= 2) {
        addToMessage(record, value.captionMessage);
        addToMessage(record, value.textMessage);
        addToMessage(record, static_cast<int>(value.trailingValue));
    }
}

void getFromMessage(trans::CTQPMessage& record, trans::ClientMessage& value, uint16_t version)
{
    getFromMessage(record, value.type);
    getFromMessage(record, value.boxType);
    getFromMessage(record, value.caption);
    getFromMessage(record, value.text);
    getFromMessage(record, value.narrowText);
    getFromMessage(record, value.narrowText2);
    getFromMessage(record, value.answerRequired);
    getFromMessage(record, value.secondFlag);
    // For an older version these three fields are not read and keep the values they had in
    // `value`.
    if (version >= 2) {
        getFromMessage(record, value.captionMessage);
        getFromMessage(record, value.textMessage);
        getFromMessage(record, value.trailingValue);
    }
}

} // namespace message
