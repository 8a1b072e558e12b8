/*
 * Writes typed values to a TQP record, reads them back and estimates the space they need. Plain
 * types map directly to one record call; the work lies in UntranslatedString, whose arguments are
 * a variant and may hold further UntranslatedStrings. Writing visits each argument and puts a tag
 * before it, and reading switches on that tag, both recursing for nested values. The writer and
 * reader of a type must keep the same field order. The functions hold no state of their own; the
 * read position lives in the record.
 */
#include "common/trans/CTQPCommClass/MessageSerialisation.h"

#include "common/trans/CTQPCommClass/MessageTexts.h"

#include <boost/variant.hpp>

namespace message {

namespace {

// Thrown as a const char*, so a handler for std::exception does not catch it.
const char* const kOutOfScope = "Reading out of scope";

// The text a value carries on the wire, so that a receiver without the table
// still has the English text.
std::wstring wireText(const UntranslatedString& value)
{
    // Used for both the size and the writing, so the two work from the same text.
    switch (value.msgId()) {
    case UntranslatedString::kNoMsgId:
        return std::wstring();
    case UntranslatedString::kOwnTextMsgId:
        return value.text();
    default:
        return i18n::getMsg(static_cast<unsigned>(value.msgId()));
    }
}

// Gives the size of the value alone; sizeInMessage adds the two bytes of the tag. For a nested
// value it calls back into sizeInMessage and so covers the whole tree.
struct ArgumentSize : boost::static_visitor<size_t> {
    size_t operator()(const std::wstring& v) const { return sizeInMessage(v); }
    size_t operator()(const std::string& v) const { return sizeInMessage(v); }
    size_t operator()(int v) const { return sizeInMessage(v); }
    size_t operator()(short v) const { return sizeInMessage(v); }
    size_t operator()(float v) const { return sizeInMessage(v); }
    size_t operator()(const UntranslatedString& v) const { return sizeInMessage(v); }
};

// Has an overload for each argument type, so that a short, for instance, is not promoted to int
// and sent under the wrong tag. A new argument type needs an overload here and in ArgumentSize, a
// tag, and a case in readUntranslated.
struct ArgumentWriter : boost::static_visitor<> {
    trans::CTQPMessage& record;

    explicit ArgumentWriter(trans::CTQPMessage& r)
        : record(r)
    {
    }
    void tagged(ArgumentTag tag) const { record.addShort(tag); }
    void operator()(const std::wstring& v) const
    {
        tagged(kTagWString);
        addToMessage(record, v);
    }
    void operator()(const std::string& v) const
    {
        tagged(kTagString);
        addToMessage(record, v);
    }
    void operator()(int v) const
    {
        tagged(kTagInt);
        addToMessage(record, v);
    }
    void operator()(short v) const
    {
        tagged(kTagShort);
        addToMessage(record, v);
    }
    void operator()(float v) const
    {
        tagged(kTagFloat);
        addToMessage(record, v);
    }
    void operator()(const UntranslatedString& v) const
    {
        tagged(kTagNested);
        // Recurses through a new ArgumentWriter. Depth is not limited on this side, but
        // readUntranslated refuses more than kMaxUntranslatedNesting levels.
        addToMessage(record, v);
    }
};

// An upper bound of the bytes still unread after an id, a count and a text of
// `textLength` characters (each took at least two bytes). The record does not
// tell its read position, so this counts from the start of the payload.
uint64_t unreadBound(const trans::CTQPMessage& record, size_t textLength)
{
    const uint64_t total = record.getMessageLen();
    const uint64_t consumed = trans::MessageFrameHeader::kWireSize + 4 + 4 + 2 + 2 * uint64_t(textLength);
    // Clamped because the subtraction is unsigned and would wrap to a huge bound. Example: a text
    // of 5 characters uses 4 + 4 + 2 + 10 = 20 bytes after the frame header; with 30 bytes there,
    // 10 remain, so a count of 5 passes and 6 is refused.
    return total > consumed ? total - consumed : 0;
}

void readUntranslated(trans::CTQPMessage& record, UntranslatedString& value, int depth)
{
    // Checked before anything of this level is read: depth 32 is still accepted, 33 throws. This
    // bounds the recursion that received data can cause.
    if (depth > kMaxUntranslatedNesting)
        throw kOutOfScope;
    const MsgId id = record.getsInteger();
    const uint32_t count = record.getInteger();
    std::wstring text = record.getWString();
    // Every argument takes at least its two-byte tag.
    if (count > unreadBound(record, text.size()) / 2)
        throw kOutOfScope;

    // Arguments are appended as they arrive, so memory follows the bytes read.
    value = UntranslatedString(id, std::move(text), 0);
    // The id and text are already in place, so a throw in this loop leaves them and the arguments
    // read so far in value.
    for (uint32_t i = 0; i < count; ++i) {
        switch (record.getShort()) {
        case kTagWString:
            value.addArgument(record.getWString());
            break;
        case kTagString:
            value.addArgument(record.getString());
            break;
        case kTagShort:
            value.addArgument(record.getsShort());
            break;
        case kTagFloat:
            value.addArgument(record.getFloat());
            break;
        // The braces give nested its own scope, without which the jump to the later cases would
        // cross its initialisation. If the inner read throws, the unfinished nested value is not
        // added to the outer one.
        case kTagNested: {
            UntranslatedString nested;
            readUntranslated(record, nested, depth + 1);
            value.addArgument(std::move(nested));
            break;
        }
        case kTagInt:
            value.addArgument(static_cast<int>(record.getsInteger()));
            break;
        // The placeholder holds the argument's place in the list. Only the tag has been consumed,
        // since an unknown tag does not tell how long its value is.
        default:
            value.addArgument(std::string("-"));
            break;
        }
    }
}

} // namespace

size_t sizeInMessage(short) { return 2; }
size_t sizeInMessage(unsigned short) { return 2; }
size_t sizeInMessage(float) { return 4; }
size_t sizeInMessage(unsigned int) { return 4; }
size_t sizeInMessage(int) { return 4; }
size_t sizeInMessage(char) { return 1; }
size_t sizeInMessage(unsigned char) { return 1; }
size_t sizeInMessage(bool) { return 1; }
// Two bytes on top of the characters: "abc" needs 5, and the wide L"abc" below needs 8.
size_t sizeInMessage(const std::string& value) { return value.size() + 2; }
size_t sizeInMessage(const std::wstring& value) { return 2 * value.size() + 2; }

size_t sizeInMessage(const UntranslatedString& value)
{
    // Covers the ten bytes of id, count and text length that addToMessage writes, with four to
    // spare. A text of 3 characters with one int argument gives 14 + 6 + 2 + 4 = 26.
    size_t size = 14 + 2 * wireText(value).size();
    for (const auto& argument : value.arguments())
        size += 2 + boost::apply_visitor(ArgumentSize(), argument);
    return size;
}

size_t sizeInMessage(const trans::MessageHead&) { return 4; }

// The signed writers cast to unsigned without changing the bits: -2 goes out as 0xFFFE and
// getsShort brings back -2.
void addToMessage(trans::CTQPMessage& record, short value) { record.addShort(static_cast<uint16_t>(value)); }
void addToMessage(trans::CTQPMessage& record, unsigned short value) { record.addShort(value); }
void addToMessage(trans::CTQPMessage& record, float value) { record.addFloat(value); }
void addToMessage(trans::CTQPMessage& record, unsigned int value) { record.addInteger(value); }
void addToMessage(trans::CTQPMessage& record, int value) { record.addInteger(static_cast<uint32_t>(value)); }
void addToMessage(trans::CTQPMessage& record, char value) { record.addChar(static_cast<uint8_t>(value)); }
void addToMessage(trans::CTQPMessage& record, unsigned char value) { record.addChar(value); }
void addToMessage(trans::CTQPMessage& record, bool value) { record.addBool(value); }
void addToMessage(trans::CTQPMessage& record, const std::string& value) { record.addString(value); }
void addToMessage(trans::CTQPMessage& record, const std::wstring& value) { record.addWString(value); }

void addToMessage(trans::CTQPMessage& record, const UntranslatedString& value)
{
    record.addInteger(static_cast<uint32_t>(value.msgId()));
    // The reader loops exactly this many times, so the count has to agree with the arguments
    // written below.
    record.addInteger(value.argumentCount());
    record.addWString(wireText(value));
    const ArgumentWriter writer(record);
    for (const auto& argument : value.arguments())
        boost::apply_visitor(writer, argument);
}

void addToMessage(trans::CTQPMessage& record, const trans::MessageHead& value)
{
    record.addShort(value.version);
    record.addShort(value.command);
}

// These readers assign only after the getter has returned, so when it throws, value keeps its old
// content.
void getFromMessage(trans::CTQPMessage& record, short& value) { value = record.getsShort(); }
void getFromMessage(trans::CTQPMessage& record, unsigned short& value) { value = record.getShort(); }
void getFromMessage(trans::CTQPMessage& record, float& value) { value = record.getFloat(); }
void getFromMessage(trans::CTQPMessage& record, unsigned int& value) { value = record.getInteger(); }
void getFromMessage(trans::CTQPMessage& record, int& value) { value = record.getsInteger(); }
void getFromMessage(trans::CTQPMessage& record, char& value) { value = static_cast<char>(record.getChar()); }
void getFromMessage(trans::CTQPMessage& record, unsigned char& value) { value = record.getChar(); }
void getFromMessage(trans::CTQPMessage& record, bool& value) { value = record.getBool(); }
void getFromMessage(trans::CTQPMessage& record, std::string& value) { value = record.getString(); }
void getFromMessage(trans::CTQPMessage& record, std::wstring& value) { value = record.getWString(); }

void getFromMessage(trans::CTQPMessage& record, UntranslatedString& value)
{
    // The outermost value counts as level 1, which leaves room for 31 levels inside it.
    readUntranslated(record, value, 1);
}

void getFromMessage(trans::CTQPMessage& record, trans::MessageHead& value)
{
    // Same order as the writer, version first. If the record ends after it, version is already
    // overwritten while command keeps its old value.
    value.version = record.getShort();
    value.command = record.getShort();
}

} // namespace message
