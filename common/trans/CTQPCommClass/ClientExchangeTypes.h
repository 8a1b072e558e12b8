// Values of the log-in, Kerberos, client-billing and client-message exchanges,
// and the largest raw-data blocks their receivers take.
#pragma once

#include <cstdint>

namespace trans {

// The server's answer to a log-in (i16); its values are the server's and are
// passed on unchanged.
enum ClientLoginResult : int16_t {};

// State of a Kerberos attempt (u8), sent with the service request.
enum KerbStat : uint8_t {
    KERB_STAT_DATA = 0,        // the AP_REQ follows (none when its length is 0)
    KERB_STAT_NO_DATA = 2,     // no request data, or the user cancelled
    KERB_STAT_FAILED = 4,      // the service request could not be built
    KERB_STAT_DATA_WAIT = 5,   // the AP_REQ follows and the sender waits for a result record
};

// Result code of fetching client messages: every announced message arrived, or not.
enum returnValues : int32_t {
    RETURN_VALUE_OK = 0,
    RETURN_VALUE_FAILURE = 2,
};

// Raw-data blocks are refused above these sizes before anything is allocated:
// the server's public key and an AP_REQ are far below 64 KiB, and an encrypted
// credential is one RSA block.
inline constexpr uint32_t kMaxPublicKeyBytes = 64u * 1024;
inline constexpr uint32_t kMaxApReqBytes = 64u * 1024;
inline constexpr uint32_t kMaxCredentialBlockBytes = 4u * 1024;
// Most billing codes one search reads.
inline constexpr uint32_t kMaxBillingCodes = 10000;

} // namespace trans
