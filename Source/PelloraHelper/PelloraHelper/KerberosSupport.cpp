/*
 * Gives the Kerberos client its error texts, wiped message buffers, trace output, ticket ownership
 * and ticket-time check. Exceptions and trace lines share one small formatter, and the exception
 * constructors all end in compose, which fills a fixed buffer. Messages go through Setup, which
 * wipes the old bytes before taking new ones. The time check reads either the library's clock or a
 * process-wide fixed time.
 */
#include "PelloraHelper/PelloraHelper/KerberosSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Set while tests fix the time that ticket times are checked against.
std::atomic<bool> gTimeFixed {false};
std::atomic<krb5_timestamp> gFixedTime {0};

// snprintf with a caller's format text: "%s" is the only conversion our callers use.
std::string Format(const char* format, const char* argument)
{
    std::string out;
    for (const char* p = format; *p != '\0'; ++p) {
        // "%s" takes the argument, or "(null)" for a null one, and "%%" becomes a single percent
        // sign. Anything else is copied as it stands, so "%d" stays "%d". Looking at p[1] on the
        // last character reads the terminator.
        if (p[0] == '%' && p[1] == 's') {
            out += argument != nullptr ? argument : "(null)";
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

} // namespace

KerberosException::KerberosException(const char* text)
{
    // The 0 only keeps library text out of the message; code_ itself stays kNoCode.
    compose(0, text);
}

KerberosException::KerberosException(const char* format, const char* argument)
{
    compose(0, Format(format, argument).c_str());
}

KerberosException::KerberosException(krb5_error_code code, const char* text) : code_(code)
{
    compose(code, text);
}

KerberosException::KerberosException(krb5_error_code code, const char* format, const char* argument) : code_(code)
{
    compose(code, Format(format, argument).c_str());
}

void KerberosException::compose(krb5_error_code code, const char* context)
{
    std::string text;
    if (code != 0) {
        // The library's message for the code (its com_err text, as error_message gives).
        const char* library = krb5_get_error_message(nullptr, code);
        text = library != nullptr ? library : "";
        krb5_free_error_message(nullptr, library);
        text += ' ';
    }
    text += context != nullptr ? context : "";
    // One byte is kept for the terminator: a text of 2000 characters is cut to 1023, and the zero
    // goes to index 1023.
    const std::size_t length = std::min(text.size(), sizeof message_ - 1);
    std::memcpy(message_, text.data(), length);
    message_[length] = '\0';
}

int KerberosException::ErrorCode() const
{
    // Tested first because -1 is no table code, and subtracting the base would turn it into
    // 1765328383. A real code such as -1765328378 gives 6.
    if (code_ == kNoCode)
        return kNoCode;
    return static_cast<int>(static_cast<long>(code_) - kErrorTableBase);
}

KerberosMessage::KerberosMessage(const char* data, unsigned length)
{
    Setup(data, length);
}

KerberosMessage::KerberosMessage(const KerberosMessage& other) : KerberosMessage(other.Data(), other.Length())
{
}

KerberosMessage::KerberosMessage(const IKerberosMessage& other) : KerberosMessage(other.Data(), other.Length())
{
}

KerberosMessage& KerberosMessage::operator=(const KerberosMessage& other)
{
    // Setup wipes before it copies, so assigning a message to itself would lose its bytes.
    if (this != &other)
        Setup(other.Data(), other.Length());
    return *this;
}

KerberosMessage& KerberosMessage::operator=(const IKerberosMessage& other)
{
    if (this != &other)
        Setup(other.Data(), other.Length());
    return *this;
}

KerberosMessage::~KerberosMessage()
{
    wipe();
}

// The source must not point into this message's own bytes, which are wiped first. Null data or a
// zero length leaves the message empty.
void KerberosMessage::Setup(const char* data, unsigned length)
{
    wipe();
    if (data != nullptr && length > 0)
        bytes_.assign(data, data + length);
}

void KerberosMessage::wipe()
{
    // Done before clear or a new assign, which could release the buffer with the bytes still in
    // it; explicit_bzero is not optimised away as a plain memset may be.
    if (!bytes_.empty())
        explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
}

IKerberosMessage* KerberosMessageFactory()
{
    return new KerberosMessage();
}

bool KerberosTrace::_traceOn = false;

void KerberosTrace::Trace(const char* text)
{
    if (_traceOn)
        std::puts(text);
}

void KerberosTrace::TraceLine(const char* format, const char* argument)
{
    if (_traceOn)
        std::printf("%s\n", Format(format, argument).c_str());
}

KerberosAuthContext::~KerberosAuthContext()
{
    if (authContext_ != nullptr)
        KerberosTrace::Trace(
            "Destructor of class KerberosAuthContext called before call to KerberosClient.freeKerberosAuthContext()");
}

void KerberosAuthContext::free(krb5_context& context)
{
    if (authContext_ == nullptr)
        return;
    krb5_auth_con_free(context, authContext_);
    authContext_ = nullptr;
}

KerberosTicket::~KerberosTicket()
{
    if (context_ == nullptr)
        return;
    if (principal_ != nullptr)
        krb5_free_principal(context_, principal_);
    if (credentials_ != nullptr)
        krb5_free_creds(context_, credentials_);
}

void KerberosTicket::setPrincipal(krb5_context context, krb5_principal principal)
{
    // The old principal is freed with the old context, before that is replaced; setting the same
    // pointer again frees nothing. Principal and credentials share one context field, so both must
    // come from the same context.
    if (principal_ != nullptr && principal_ != principal && context_ != nullptr)
        krb5_free_principal(context_, principal_);
    context_ = context;
    principal_ = principal;
}

void KerberosTicket::setCredential(krb5_context context, krb5_creds* credentials)
{
    if (credentials_ != nullptr && credentials_ != credentials && context_ != nullptr)
        krb5_free_creds(context_, credentials_);
    context_ = context;
    credentials_ = credentials;
}

void SetKerberosTimeOfDay(std::optional<krb5_timestamp> now)
{
    // The value is stored before the flag, so a thread that sees the flag newly set also sees the
    // time.
    if (now)
        gFixedTime.store(*now);
    gTimeFixed.store(now.has_value());
}

krb5_error_code CheckKerberosTicketTimes(krb5_context context, const krb5_ticket_times* times)
{
    krb5_timestamp now = 0;
    if (gTimeFixed.load()) {
        now = gFixedTime.load();
    } else if (const krb5_error_code code = krb5_timeofday(context, &now)) {
        return code;
    }
    const krb5_timestamp start = times->starttime != 0 ? times->starttime : times->authtime;
    // Differences as signed 32-bit values, so the comparison survives the wrap in 2038.
    const auto delta = [](krb5_timestamp a, krb5_timestamp b) {
        // With now at 0x80000010 and the end at 0x7FFFFFF0 the difference is 32, so the ticket
        // counts as expired, although now is negative as a signed value.
        return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    };
    if (delta(start, now) > 0)
        return KRB5KRB_AP_ERR_TKT_NYV;
    // The end second itself is still valid: with an end of 2000, a check at 2000 passes and one at
    // 2001 fails.
    if (delta(now, times->endtime) > 0)
        return KRB5KRB_AP_ERR_TKT_EXPIRED;
    return 0;
}
