// The Kerberos client's own rules that need no KDC: ticket times, the name tests of the
// cache scanner, the exception's code and text, messages, and the init() guard.
#include "PelloraHelper/PelloraHelper/KerberosCCache.h"
#include "PelloraHelper/PelloraHelper/KerberosClient.h"
#include "PelloraHelper/PelloraHelper/KerberosSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Expected texts come from the library itself, so the tests do not depend on its wording. The text
// is copied because the library's string must be given back to it.
std::string LibraryMessage(krb5_error_code code)
{
    const char* text = krb5_get_error_message(nullptr, code);
    std::string copy = text;
    krb5_free_error_message(nullptr, text);
    return copy;
}

// The value leaves room in a signed 32-bit timestamp, whose limit is 2,147,483,647, so the offsets
// in the table do not overflow.
constexpr krb5_timestamp kNow = 1'800'000'000;

struct TimesCase {
    const char* name;
    krb5_timestamp auth;
    krb5_timestamp start;
    krb5_timestamp end;
    krb5_error_code expected;
};

// The fixed time is static state of KerberosClient, not of one client. TearDown must clear it, or
// later tests, such as the one on the library's clock, would be judged against kNow.
class ValidateTimes : public ::testing::TestWithParam<TimesCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(krb5_init_context(&context_), 0);
        KerberosClient::setTimeOfDay(kNow);
    }
    void TearDown() override
    {
        KerberosClient::setTimeOfDay(std::nullopt);
        krb5_free_context(context_);
    }
    krb5_context context_ = nullptr;
};

TEST_P(ValidateTimes, JudgesAgainstNow)
{
    const TimesCase& c = GetParam();
    krb5_ticket_times times {};
    times.authtime = c.auth;
    times.starttime = c.start;
    times.endtime = c.end;
    EXPECT_EQ(KerberosClient::validate_times(context_, &times), c.expected);
}

// The limits are exact, with no allowance for clock skew: an end equal to now is valid, one second
// earlier is expired. A start of 0 is replaced by the authentication time, so auth = now + 5 is
// not yet valid. The start is judged before the end: with start = now + 10 and end = now - 10 both
// are wrong, and "not yet valid" is reported.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateTimes,
    ::testing::Values(TimesCase {"EndEqualsNowIsValid", kNow - 100, kNow - 100, kNow, 0},
                      TimesCase {"EndOneSecondAgoIsExpired", kNow - 100, kNow - 100, kNow - 1,
                                 KRB5KRB_AP_ERR_TKT_EXPIRED},
                      TimesCase {"StartsNowIsValid", kNow - 100, kNow, kNow + 100, 0},
                      TimesCase {"StartsInOneSecondIsNotYetValid", kNow, kNow + 1, kNow + 100,
                                 KRB5KRB_AP_ERR_TKT_NYV},
                      TimesCase {"StartZeroUsesAuthTimeInFuture", kNow + 5, 0, kNow + 100, KRB5KRB_AP_ERR_TKT_NYV},
                      TimesCase {"StartZeroUsesAuthTimeInPast", kNow - 5, 0, kNow + 100, 0},
                      TimesCase {"NotYetValidWinsOverExpired", kNow, kNow + 10, kNow - 10, KRB5KRB_AP_ERR_TKT_NYV}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValidateTimesClock, WithoutFixedTimeUsesTheLibraryClock)
{
    krb5_context context = nullptr;
    ASSERT_EQ(krb5_init_context(&context), 0);
    krb5_timestamp now = 0;
    ASSERT_EQ(krb5_timeofday(context, &now), 0);
    krb5_ticket_times times {};
    // The start time stays 0, so the authentication time counts. Margins of a minute and an hour
    // keep the result the same if a second passes between reading the clock and the check.
    times.authtime = now - 60;
    times.endtime = now + 3600;
    EXPECT_EQ(KerberosClient::validate_times(context, &times), 0);
    times.endtime = now - 3600;
    EXPECT_EQ(KerberosClient::validate_times(context, &times), KRB5KRB_AP_ERR_TKT_EXPIRED);
    krb5_free_context(context);
}

struct NameCase {
    bool prefix;  // starts_with, else ends_with
    const char* text;
    const char* part;
    bool expected;
};

// A part longer than the text must give false without reading before or past the text, and an
// empty part matches.
TEST(KerberosCCacheNames, CaseInsensitivePrefixAndSuffix)
{
    const NameCase cases[] = {
        {true, "KRBTGT/A", "krbtgt/", true},
        {true, "krbtgt/PELLORA.TEST@PELLORA.TEST", "KRBTGT/", true},
        {true, "host/x", "krbtgt/", false},
        {true, "krb", "krbtgt/", false},  // prefix longer than the text
        {true, "", "", true},
        {false, "ABCdef", "DEF", true},
        {false, "ABCdef", "abc", false},
        {false, "ef", "def", false},      // suffix longer than the text
        {false, "krbtgt/X@PELLORA.TEST", "@pellora.test", true},
    };
    for (const NameCase& c : cases) {
        const bool result = c.prefix ? KerberosCCache::starts_with(c.text, c.part)
                                     : KerberosCCache::ends_with(c.text, c.part);
        EXPECT_EQ(result, c.expected) << (c.prefix ? "starts_with(" : "ends_with(") << c.text << ", " << c.part
                                      << ")";
    }
}

TEST(KerberosExceptionText, CodeOffsetAndMessage)
{
    // ErrorCode() is the offset in the library's error table, which begins at 0x96C73A00: the
    // expired code is 0x96C73A20, which gives 32. Krb5_ErrorCode() keeps the whole value.
    const KerberosException expired(KRB5KRB_AP_ERR_TKT_EXPIRED, "while checking reply");
    EXPECT_EQ(expired.ErrorCode(), 32);
    EXPECT_EQ(expired.Krb5_ErrorCode(), KRB5KRB_AP_ERR_TKT_EXPIRED);
    EXPECT_EQ(std::string(expired.Message()),
              LibraryMessage(KRB5KRB_AP_ERR_TKT_EXPIRED) + " while checking reply");

    const KerberosException formatted(KRB5_PARSE_MALFORMED, "when parsing name %s", "a@@b");
    EXPECT_EQ(std::string(formatted.Message()),
              LibraryMessage(KRB5_PARSE_MALFORMED) + " when parsing name a@@b");

    // Without a code there is no library text in front, and ErrorCode() is -1.
    const KerberosException plain("no code here");
    EXPECT_EQ(plain.ErrorCode(), -1);
    EXPECT_STREQ(plain.Message(), "no code here");

    KerberosException unknown("Unknown service hostname: %s", "h.invalid");
    // setErrorCode takes the whole library code: 0x96C73AF1 less the table's base 0x96C73A00 is
    // 0xF1, which is 241. The message keeps its text. This is the number an unresolvable host name
    // gives.
    unknown.setErrorCode(static_cast<int>(0x96C73AF1u));
    EXPECT_EQ(unknown.ErrorCode(), 241);
    EXPECT_STREQ(unknown.Message(), "Unknown service hostname: h.invalid");

    // Cut to 1023 characters, always terminated; a copy keeps everything.
    const std::string longText(5000, 'x');
    // The long text is passed as the format string, so it must not hold a percent sign. The
    // library's text goes in front of it, so the cut takes the end of the caller's text.
    const KerberosException cut(KRB5_CC_NOTFOUND, longText.c_str());
    EXPECT_EQ(std::string(cut.Message()).size(), 1023u);
    const KerberosException copy = cut;
    EXPECT_STREQ(copy.Message(), cut.Message());
    EXPECT_EQ(copy.ErrorCode(), cut.ErrorCode());
}

TEST(KerberosMessageBytes, CopiesAndEmptyBuffers)
{
    // The zero byte in the middle shows that the length decides, not a terminator; the comparisons
    // build their strings with a length for the same reason.
    const char bytes[] = {1, 0, 2, 3};
    KerberosMessage message(bytes, 4);
    EXPECT_EQ(message.Length(), 4u);
    EXPECT_EQ(std::string(message.Data(), 4), std::string(bytes, 4));

    // The copy holds bytes of its own: emptying the original afterwards leaves it as it was.
    const KerberosMessage copy(message);
    message.setData(nullptr, 0);
    EXPECT_EQ(message.Length(), 0u);
    EXPECT_EQ(message.Data(), nullptr);
    EXPECT_EQ(std::string(copy.Data(), copy.Length()), std::string(bytes, 4));

    // The factory's message belongs to the caller, who deletes it through the interface. It starts
    // empty and gets its bytes from Setup().
    std::unique_ptr<IKerberosMessage> made(KerberosMessageFactory());
    EXPECT_EQ(made->Length(), 0u);
    made->Setup(bytes, 2);
    const KerberosMessage fromInterface(*made);
    EXPECT_EQ(fromInterface.Length(), 2u);
}

TEST(KerberosClientGuard, EveryOperationNeedsInit)
{
    KerberosClient client("pellora");
    KerberosAuthContext authContext;
    KerberosMessage reply;
    // The name in each row is also the one expected in the message, so it must be spelled like the
    // method. No row calls init(), and the guard must throw before any other work.
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"tryAuthenticate", [&] { client.tryAuthenticate(); }},
        {"authenticate", [&] { client.authenticate("alice", "x"); }},
        {"createServiceRequest", [&] { client.createServiceRequest("localhost", authContext); }},
        {"checkServiceReply", [&] { client.checkServiceReply(reply, authContext); }},
        {"freeKerberosAuthContext", [&] { client.freeKerberosAuthContext(authContext); }},
        {"clearCache", [&] { client.clearCache(); }},
    };
    for (const auto& [name, call] : operations) {
        try {
            call();
            // ADD_FAILURE lets the loop go on to the other operations, where FAIL would end the
            // test.
            ADD_FAILURE() << name << " did not throw";
        } catch (const KerberosException& e) {
            EXPECT_EQ(std::string(e.Message()),
                      std::string("KerberosClient.init() must be called before KerberosClient.") + name + "()!");
            EXPECT_EQ(e.ErrorCode(), -1);
        }
    }
}

// cache_name is static and set again by each constructor, so the client made last decides it for
// all. Without KRB5CCNAME it is empty, unless the constructor gets a second argument: then it is a
// fixed file name with the user id.
TEST(KerberosClientCacheName, FromEnvironmentOrFixedFallback)
{
    setenv("KRB5CCNAME", "FILE:/tmp/some-cache", 1);
    {
        const KerberosClient client("pellora");
        EXPECT_STREQ(KerberosClient::cache_name, "FILE:/tmp/some-cache");
    }
    unsetenv("KRB5CCNAME");
    {
        const KerberosClient client("pellora");
        EXPECT_STREQ(KerberosClient::cache_name, "");
    }
    {
        const KerberosClient client("pellora", 'x');
        EXPECT_EQ(std::string(KerberosClient::cache_name),
                  "FILE:/tmp/pellorakrb5_cc_" + std::to_string(getuid()));
    }
}

} // namespace
