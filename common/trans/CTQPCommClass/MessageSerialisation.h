// Typed values on a TQP record: for every type its size (to reserve space before
// writing; an estimate, the record grows as needed), its writer and its reader.
// Readers throw the record's texts ("Reading outside scope", "Reading out of
// scope") when the record ends early; a half-read value keeps what was read.
#pragma once

#include "common/trans/CTQPCommClass/CTQPMessage.h"
#include "common/trans/CTQPCommClass/ClientBilling.h"
#include "common/trans/CTQPCommClass/ClientMessage.h"
#include "common/trans/CTQPCommClass/MessageHead.h"
#include "common/trans/CTQPCommClass/UntranslatedString.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace message {

// Wire tags of UntranslatedString arguments.
enum ArgumentTag : uint16_t {
    kTagWString = 0,
    kTagString = 1,
    kTagShort = 2,
    kTagFloat = 3,
    kTagNested = 4,
    kTagInt = 5,
};

// Received values nest at most this deep (the outermost value counts as 1);
// deeper ones are refused with "Reading out of scope".
inline constexpr int kMaxUntranslatedNesting = 32;

size_t sizeInMessage(short value);
size_t sizeInMessage(unsigned short value);
size_t sizeInMessage(float value);
size_t sizeInMessage(unsigned int value);
size_t sizeInMessage(int value);
size_t sizeInMessage(char value);
size_t sizeInMessage(unsigned char value);
size_t sizeInMessage(bool value);
size_t sizeInMessage(const std::string& value);
size_t sizeInMessage(const std::wstring& value);
size_t sizeInMessage(const UntranslatedString& value);
size_t sizeInMessage(const trans::ClientMessage& value, uint16_t version);
size_t sizeInMessage(const trans::ClientBillingCaption& value, uint16_t version);
size_t sizeInMessage(const trans::SetClientBillingCode& value);
size_t sizeInMessage(const trans::SetClientBillingCode& value, uint16_t version);
size_t sizeInMessage(const trans::SetClientBillingCodeReply& value, uint16_t version);
size_t sizeInMessage(const trans::MessageHead& value);

void addToMessage(trans::CTQPMessage& record, short value);
void addToMessage(trans::CTQPMessage& record, unsigned short value);
void addToMessage(trans::CTQPMessage& record, float value);
void addToMessage(trans::CTQPMessage& record, unsigned int value);
void addToMessage(trans::CTQPMessage& record, int value);
void addToMessage(trans::CTQPMessage& record, char value);
void addToMessage(trans::CTQPMessage& record, unsigned char value);
void addToMessage(trans::CTQPMessage& record, bool value);
void addToMessage(trans::CTQPMessage& record, const std::string& value);
void addToMessage(trans::CTQPMessage& record, const std::wstring& value);
// A literal would otherwise be written as a bool.
void addToMessage(trans::CTQPMessage& record, const char* value) = delete;
void addToMessage(trans::CTQPMessage& record, const wchar_t* value) = delete;
// i32 id, u32 argument count, wstr text (none for id -1, the own text for id -2,
// the built-in English text otherwise), then per argument a u16 tag and its value.
void addToMessage(trans::CTQPMessage& record, const UntranslatedString& value);
void addToMessage(trans::CTQPMessage& record, const trans::ClientMessage& value, uint16_t version);
void addToMessage(trans::CTQPMessage& record, const trans::ClientBillingCaption& value, uint16_t version);
void addToMessage(trans::CTQPMessage& record, const trans::SetClientBillingCode& value);
void addToMessage(trans::CTQPMessage& record, const trans::SetClientBillingCode& value, uint16_t version);
void addToMessage(trans::CTQPMessage& record, const trans::SetClientBillingCodeReply& value, uint16_t version);
void addToMessage(trans::CTQPMessage& record, const trans::MessageHead& value);

void getFromMessage(trans::CTQPMessage& record, short& value);
void getFromMessage(trans::CTQPMessage& record, unsigned short& value);
void getFromMessage(trans::CTQPMessage& record, float& value);
void getFromMessage(trans::CTQPMessage& record, unsigned int& value);
void getFromMessage(trans::CTQPMessage& record, int& value);
void getFromMessage(trans::CTQPMessage& record, char& value);
void getFromMessage(trans::CTQPMessage& record, unsigned char& value);
void getFromMessage(trans::CTQPMessage& record, bool& value);
void getFromMessage(trans::CTQPMessage& record, std::string& value);
void getFromMessage(trans::CTQPMessage& record, std::wstring& value);
// An argument count that the rest of the record cannot hold, or nesting deeper
// than kMaxUntranslatedNesting, is refused before anything is allocated. A tag
// outside 0..5 becomes the narrow text "-".
void getFromMessage(trans::CTQPMessage& record, UntranslatedString& value);
void getFromMessage(trans::CTQPMessage& record, trans::ClientMessage& value, uint16_t version);
// Both always read the layout of version 2 and later.
void getFromMessage(trans::CTQPMessage& record, trans::ClientBillingCaption& value);
void getFromMessage(trans::CTQPMessage& record, trans::SetClientBillingCodeReply& value);
void getFromMessage(trans::CTQPMessage& record, trans::SetClientBillingCode& value);
void getFromMessage(trans::CTQPMessage& record, trans::MessageHead& value);

template <typename A, typename B>
size_t sizeInMessage(const std::pair<A, B>& value)
{
    return sizeInMessage(value.first) + sizeInMessage(value.second);
}

template <typename A, typename B>
void addToMessage(trans::CTQPMessage& record, const std::pair<A, B>& value)
{
    addToMessage(record, value.first);
    addToMessage(record, value.second);
}

template <typename A, typename B>
void getFromMessage(trans::CTQPMessage& record, std::pair<A, B>& value)
{
    getFromMessage(record, value.first);
    getFromMessage(record, value.second);
}

// A value of a versioned layout, default-made and then filled by its reader:
// getFromMessage<trans::ClientMessage>(record, version).
template <typename T>
T getFromMessage(trans::CTQPMessage& record, uint16_t version)
{
    T value;
    getFromMessage(record, value, version);
    return value;
}

// A stored data record (index 1) holding one value.
template <typename T>
std::unique_ptr<trans::CTQPMessage> createMessage(const T& value)
{
    auto record = std::make_unique<trans::CTQPMessage>();
    record->createMessage(static_cast<uint32_t>(sizeInMessage(value)));
    addToMessage(*record, value);
    record->embedIndex(1);
    record->messageStore();
    return record;
}

// The same in the layout of the exchange's version.
template <typename T>
std::unique_ptr<trans::CTQPMessage> createMessage(const T& value, uint16_t version)
{
    auto record = std::make_unique<trans::CTQPMessage>();
    record->createMessage(static_cast<uint32_t>(sizeInMessage(value, version)));
    addToMessage(*record, value, version);
    record->embedIndex(1);
    record->messageStore();
    return record;
}

} // namespace message
