// The typed values the typed_messages target reads: the first input byte picks one
// (modulo kTypedKindCount), the rest is the payload of the record it is read from.
#pragma once

#include <cstdint>

namespace fuzz {

enum TypedKind : uint8_t {
    kTypedUntranslatedString = 0,
    kTypedClientMessageV1 = 1,
    kTypedClientMessageV2 = 2,
    kTypedBillingCaption = 3,
    kTypedBillingCodeReply = 4,
    kTypedSetBillingCode = 5,
    kTypedMessageHead = 6,
    kTypedKindCount = 7,
};

} // namespace fuzz
