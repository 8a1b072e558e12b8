/*
 * Checks Base64 conversion in three layers: raw bytes to text and back, UTF-8 text encoded in a
 * chosen Unicode encoding, and wide strings that travel as UTF-8. The table-driven suites take
 * their inputs from the instantiation lists, so a new case needs only a new entry there. Failure
 * shows up in two ways: the byte decoder returns nullopt, while the text functions return an empty
 * string.
 */
#include "Common/Base64.h"

#include <gtest/gtest.h>

namespace {

struct Vector {
    std::string bytes;
    std::string base64;
};

// gtest finds this by argument lookup and uses it to describe a parameter, so raw bytes never
// reach the test output.
void PrintTo(const Vector& v, std::ostream* os)
{
    *os << '"' << v.base64 << '"';
}

class Base64Vectors : public testing::TestWithParam<Vector> {};

// RFC 4648, section 10, and bytes that use the last two alphabet characters.
TEST_P(Base64Vectors, EncodeAndDecode)
{
    EXPECT_EQ(Base64Encode(GetParam().bytes), GetParam().base64);
    EXPECT_EQ(Base64Decode(GetParam().base64), GetParam().bytes);
}

// The last vector needs an explicit length because its third byte is zero. Its bits FB FF 00 split
// into 62, 63, 60 and 0, which are +, /, 8 and A.
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Vectors,
                         testing::Values(Vector{"", ""}, Vector{"f", "Zg=="}, Vector{"fo", "Zm8="},
                                         Vector{"foo", "Zm9v"}, Vector{"foob", "Zm9vYg=="},
                                         Vector{"fooba", "Zm9vYmE="}, Vector{"foobar", "Zm9vYmFy"},
                                         Vector{std::string("\xfb\xff\x00", 3), "+/8A"}));

class Base64Rejects : public testing::TestWithParam<std::string> {};

TEST_P(Base64Rejects, MalformedText)
{
    EXPECT_EQ(Base64Decode(GetParam()), std::nullopt) << GetParam();
}

// Covers lengths that are no multiple of four, padding in the middle or at the front, a lone digit
// before padding, and foreign characters. The length of 4 keeps the zero byte inside the string.
INSTANTIATE_TEST_SUITE_P(Cases, Base64Rejects,
                         testing::Values("Z", "Zg=", "Zm9", "Zg==Zg==", "=Zg=", "Z===", "Zm9v!A==",
                                         "Zm 9", "Zg=a", std::string("Zm\0v", 4)));

struct EncodingCase {
    const char* name;
    TextEncoding encoding;
    std::string base64;  // of "A\u00e9\U0001F600"
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const EncodingCase& c, std::ostream* os)
{
    *os << c.name;
}

class Base64StringFromStringCases : public testing::TestWithParam<EncodingCase> {};

TEST_P(Base64StringFromStringCases, EncodesTheTextsBytesInTheEncoding)
{
    EXPECT_EQ(Base64StringFromString("A\xc3\xa9\xf0\x9f\x98\x80", GetParam().encoding), GetParam().base64);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64StringFromStringCases,
    testing::Values(
        EncodingCase{"UTF8", TextEncoding::UTF8, "QcOp8J+YgA=="},                 // 41 C3 A9 F0 9F 98 80
        EncodingCase{"UTF16LE", TextEncoding::UTF16LE, "QQDpAD3YAN4="},           // 41 00 E9 00 3D D8 00 DE
        EncodingCase{"UTF16BE", TextEncoding::UTF16BE, "AEEA6dg93gA="},           // 00 41 00 E9 D8 3D DE 00
        EncodingCase{"UTF32LE", TextEncoding::UTF32LE, "QQAAAOkAAAAA9gEA"},       // 41 0 0 0 E9 0 0 0 00 F6 01 00
        EncodingCase{"UTF32BE", TextEncoding::UTF32BE, "AAAAQQAAAOkAAfYA"}),
    [](const testing::TestParamInfo<EncodingCase>& info) { return info.param.name; });

TEST(Base64StringFromString, InvalidUtf8GivesEmptyText)
{
    // The UTF-8 case matters too: input is checked even when no conversion would be needed.
    EXPECT_EQ(Base64StringFromString("a\xff", TextEncoding::UTF8), "");
    EXPECT_EQ(Base64StringFromString("a\xff", TextEncoding::UTF16LE), "");
}

TEST(WideBase64, RoundTripsAndRejectsBadInput)
{
    const wchar_t* text = L"Gr\u00fc\u00df \U0001F600";
    const std::string base64 = Base64StringFromWCString(text);
    // The wide text is expected to be encoded as its UTF-8 bytes, not as wchar_t memory.
    EXPECT_EQ(base64, Base64Encode("Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80"));
    EXPECT_EQ(WCStringFromBase64String(base64.c_str()), text);

    EXPECT_EQ(Base64StringFromWCString(nullptr), "");
    EXPECT_EQ(Base64StringFromWCString(L""), "");
    EXPECT_EQ(WCStringFromBase64String(nullptr), L"");
    EXPECT_EQ(WCStringFromBase64String("not base64!"), L"");
    EXPECT_EQ(WCStringFromBase64String("/w=="), L"") << "0xFF is not UTF-8";
}

} // namespace
