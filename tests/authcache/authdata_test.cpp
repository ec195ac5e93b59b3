// Parsing of presented credentials, and that no credential byte reaches the log.

#include <gtest/gtest.h>

#include "authcache/authdata.h"
#include "support/log_capture.h"

namespace og {
namespace {

using T = AuthData::Type;
using Code = Error::Code;

// Turns text into bytes, one character per byte.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One row of the parse table: data is compared only when the parse succeeds, and error_message
// only when it fails.
struct ParseCase {
    const char* name;
    Bytes input;
    Code code;
    T type;
    Bytes data;
    std::string error_message = "";
};

// Test names and listings show the case name, not the bytes of the case.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// When the text before the first colon names a type, ignoring case, it picks that type and the
// rest is read as hex. An unknown prefix, a lone colon, several colons or no colon keep the whole
// input as PIN bytes, and empty input is EXTERNAL. In "cut_at_zero_byte" everything from the zero
// byte on is dropped, while "zero_before_colon" keeps all four bytes.
const std::vector<ParseCase> PARSE_CASES = {
    {"empty_is_external", {}, Code::OK, T::EXTERNAL, {}},
    {"plain_bytes_are_a_pin", b("1234"), Code::OK, T::PIN, b("1234")},
    {"pin_prefix_hex", b("PIN:31323334"), Code::OK, T::PIN, b("1234")},
    {"prefix_case_is_ignored", b("pin:31323334"), Code::OK, T::PIN, b("1234")},
    {"mixed_case_prefix", b("Pin:31323334"), Code::OK, T::PIN, b("1234")},
    {"session_pin_lower_hex", b("SESSION_PIN:00112233445566778899aabbccddeeff"), Code::OK, T::SESSION_PIN,
     Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
    {"confirm_use_prefix", b("confirm_use:"), Code::OK, T::CONFIRM_USE, {}},
    {"empty_value", b("PIN:"), Code::OK, T::PIN, {}},
    {"odd_hex", b("PIN:123"), Code::INVALID_DATA, T::PIN, {}, "Bad hex encoding: does not have even length."},
    {"bad_hex_digit", b("PIN:12G4"), Code::INVALID_DATA, T::PIN, {}, ""},
    {"unknown_prefix_keeps_input", b("FOO:12"), Code::OK, T::PIN, b("FOO:12")},
    {"unknown_prefix_keeps_case", b("foo:12"), Code::OK, T::PIN, b("foo:12")},
    {"lone_colon", b(":"), Code::OK, T::PIN, b(":")},
    {"three_pieces", b("a:b:c"), Code::OK, T::PIN, b("a:b:c")},
    {"type_name_is_not_a_prefix", b("Type::PIN:31"), Code::OK, T::PIN, b("Type::PIN:31")},
    {"cut_at_zero_byte", Bytes{'P', 'I', 'N', ':', '3', '1', 0, 'x', ':', 'y'}, Code::OK, T::PIN, Bytes{0x31}},
    {"zero_before_colon", Bytes{'a', 0, ':', 'b'}, Code::OK, T::PIN, Bytes{'a', 0, ':', 'b'}},
};

// Parameterised fixture: one test instance per table row.
class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, Table) {
    const auto& c = GetParam();
    auto r = AuthData::parse(c.input);
    // The codes are compared first, so a mismatch stops before reading a value or error that is
    // absent.
    ASSERT_EQ(r.code(), c.code);
    if (r) {
        EXPECT_EQ(r->type, c.type);
        EXPECT_EQ(r->data, c.data);
    } else {
        EXPECT_EQ(r.error().message, c.error_message);
    }
}

// Names each instance after its row's name, so the credential bytes never appear in test names.
INSTANTIATE_TEST_SUITE_P(AuthData, Parse, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Formatting shows the type and never the bytes; a type value outside the enum gets an empty name.
TEST(AuthDataText, BytesAreAlwaysMasked) {
    EXPECT_EQ(fmt::format("{}", AuthData{T::SINGLE_USE, b("1234")}), "AuthData(t=Type::SINGLE_USE, v=<masked>)");
    EXPECT_EQ(auth_data_type_name(static_cast<T>(10)), "");
    EXPECT_EQ(auth_data_type_name(T::VCI_SESSION), "Type::VCI_SESSION");
}

// An unknown prefix, a bad hex digit and an odd hex length must not put any of their bytes into a
// log message, and at least one line must be the masked format warning.
TEST(AuthDataLog, MalformedCredentialsLeaveNoTrace) {
    og::test::TempRegistry registry;
    og::test::LogCapture logs(registry);
    // Drains the lines logged during setup, so only the parse calls' lines are checked.
    logs.new_lines();
    (void)AuthData::parse(b("QQZZ:98"));
    (void)AuthData::parse(b("PIN:9Z"));
    (void)AuthData::parse(b("PIN:987"));
    auto lines = logs.new_lines();
    bool warned = false;
    for (const auto& l : lines) {
        const auto m = og::test::message_of(l);
        EXPECT_EQ(m.find('Q'), std::string::npos) << l;
        EXPECT_EQ(m.find('Z'), std::string::npos) << l;
        EXPECT_EQ(m.find("98"), std::string::npos) << l;
        if (m == "Warning: possible invalid credential data format: <masked>?") warned = true;
    }
    EXPECT_TRUE(warned);
}

} // namespace
} // namespace og
