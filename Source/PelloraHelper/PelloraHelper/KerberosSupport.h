// The small types of the Kerberos client: the exception every Kerberos failure is, the
// byte message of a service request or reply, the ticket-time check, the trace switch,
// the auth context and one found ticket-granting ticket.
#pragma once

#include <krb5/krb5.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

// Closes a credential cache on every exit path.
struct KerberosCacheCloser {
    krb5_context context;
    void operator()(krb5_ccache cache) const { krb5_cc_close(context, cache); }
};
using KerberosCachePtr = std::unique_ptr<std::remove_pointer_t<krb5_ccache>, KerberosCacheCloser>;

class IKerberosException {
public:
    virtual ~IKerberosException() = default;
    virtual const char* Message() const = 0;
};

// A Kerberos failure: the library's error code (-1 when there is none) and a text. With
// a library code other than 0 the text is the library's message for it, a blank, then
// the context; the whole is cut to 1023 characters.
class KerberosException : public IKerberosException {
public:
    static constexpr int kNoCode = -1;
    // The base of the Kerberos 5 error table: ErrorCode() counts from it.
    static constexpr long kErrorTableBase = -1765328384L;

    explicit KerberosException(const char* text);
    KerberosException(const char* format, const char* argument);
    KerberosException(krb5_error_code code, const char* text);
    KerberosException(krb5_error_code code, const char* format, const char* argument);
    KerberosException(const KerberosException& other) = default;
    KerberosException& operator=(const KerberosException& other) = default;
    ~KerberosException() override = default;

    const char* Message() const override { return message_; }
    // -1 without a code, else the code's offset in the Kerberos 5 error table.
    int ErrorCode() const;
    int Krb5_ErrorCode() const { return code_; }
    void setErrorCode(int code) { code_ = code; }

private:
    void compose(krb5_error_code code, const char* context);

    int code_ = kNoCode;
    char message_[1024] = {};
};

class IKerberosMessage {
public:
    virtual ~IKerberosMessage() = default;
    virtual void Setup(const char* data, unsigned length) = 0;
    virtual const char* Data() const = 0;
    virtual unsigned Length() const = 0;
};

// An owned copy of some bytes (an AP_REQ or AP_REP). The bytes are wiped when replaced
// or destroyed.
class KerberosMessage : public IKerberosMessage {
public:
    KerberosMessage() = default;
    KerberosMessage(const char* data, unsigned length);
    KerberosMessage(const KerberosMessage& other);
    explicit KerberosMessage(const IKerberosMessage& other);
    KerberosMessage& operator=(const KerberosMessage& other);
    KerberosMessage& operator=(const IKerberosMessage& other);
    ~KerberosMessage() override;

    void Setup(const char* data, unsigned length) override;
    void setData(const char* data, unsigned length) { Setup(data, length); }
    // Null when empty.
    const char* Data() const override { return bytes_.empty() ? nullptr : bytes_.data(); }
    unsigned Length() const override { return static_cast<unsigned>(bytes_.size()); }

private:
    void wipe();

    std::vector<char> bytes_;
};

// A new empty message; the caller owns it.
IKerberosMessage* KerberosMessageFactory();

// 0 when a ticket's times are valid now (no clock skew allowed; start 0 means the auth
// time), KRB5KRB_AP_ERR_TKT_NYV or KRB5KRB_AP_ERR_TKT_EXPIRED, or the clock's error.
// Both the own cache's check and the scan of the other caches use it.
krb5_error_code CheckKerberosTicketTimes(krb5_context context, const krb5_ticket_times* times);
// Makes CheckKerberosTicketTimes use this time instead of the library's clock (tests);
// none restores the clock.
void SetKerberosTimeOfDay(std::optional<krb5_timestamp> now);

// Progress lines on standard output while the switch is on.
class KerberosTrace {
public:
    static bool _traceOn;
    // Writes the fixed text as a line when tracing.
    static void Trace(const char* text);
    static void TraceLine(const char* format, const char* argument);
};

// One auth context of the library; freed through free() with the context it was made
// with (the holder has no library context of its own).
class KerberosAuthContext {
public:
    KerberosAuthContext() = default;
    KerberosAuthContext(const KerberosAuthContext&) = delete;
    KerberosAuthContext& operator=(const KerberosAuthContext&) = delete;
    virtual ~KerberosAuthContext();

    krb5_auth_context* getAuthContext() { return &authContext_; }
    bool held() const { return authContext_ != nullptr; }
    // Frees a held auth context and forgets it; nothing when none is held.
    void free(krb5_context& context);

private:
    krb5_auth_context authContext_ = nullptr;
};

// A found ticket-granting ticket: its cache's principal and its credentials, both owned
// and freed with the context they came with.
class KerberosTicket {
public:
    KerberosTicket() = default;
    KerberosTicket(const KerberosTicket&) = delete;
    KerberosTicket& operator=(const KerberosTicket&) = delete;
    virtual ~KerberosTicket();

    void setPrincipal(krb5_context context, krb5_principal principal);
    void setCredential(krb5_context context, krb5_creds* credentials);
    krb5_principal Principal() const { return principal_; }
    krb5_creds* Credentials() const { return credentials_; }

private:
    krb5_context context_ = nullptr;
    krb5_principal principal_ = nullptr;
    krb5_creds* credentials_ = nullptr;
};
