// Validation of an FTP "set": every refusal answers its code with its line,
// and nothing is read from or written to the device before validation passed.
#include <string>
#include <vector>

#include "tests/ftp_fixture.h"

namespace {

// Sends FTP "set" requests and compares the answer, the log and the journal of platform calls. A
// table feeds one parameterised test with requests that must be refused, and the single tests
// after it send doubtful-looking requests that must pass, which marks the border from the other
// side. After the table's first cases, requests start from SWITCHES, the two mandatory keys, so
// that what follows them decides the outcome. The codes split by cause: 1901 for the input itself,
// 1903 for a control port conflict and 1904 for a custom range conflict.
struct RefusalCase {
    int version;
    const char *params;
    int code;
    const char *log;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const RefusalCase &c, std::ostream *out) { *out << "v" << c.version << " " << c.params; }

}  // namespace

class FtpRefusalTest : public FtpTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FtpRefusalTest, RefusesBeforeTouchingTheDevice)
{
    const RefusalCase &c = GetParam();
    Answer answer = Set(c.version, c.params);
    EXPECT_EQ(answer.answers, 1);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.code, c.code);
    // An assertion that ends the test, because front() on an empty vector is undefined.
    ASSERT_FALSE(Logs().empty());
    // The number in the text is compared too. It tells apart refusals that share code and wording,
    // such as ftp:258 and ftp:266.
    EXPECT_EQ(Logs().front(), c.log);
    EXPECT_EQ(Logs().size(), 2u);  // the refusal and the request
    for (const std::string &line : Journal()) {
        // rfind with position 0 matches only at the start, so this is a prefix test. The conflict
        // query is the one call a refusal may leave behind, and an empty journal passes as well.
        EXPECT_EQ(line.rfind("WebUtils::IsPortConflict", 0), 0u) << line;
    }
}

// Has no braces, so that a case can join "{", this text and further keys by literal concatenation
// into one JSON object.
#define SWITCHES R"("enable_ftp":true,"enable_ftps":false)"

// Each case has to get past the earlier checks to reach its own line. Port 22 is a valid number,
// so it passes ftp:286 and fails at the conflict check, ftp:292. Port 12345678 would need nine
// bytes with its terminator.
INSTANTIATE_TEST_SUITE_P(
    FtpRefusals, FtpRefusalTest,
    ::testing::Values(
        // Presence and type of the two switches; a parameter value that is
        // not an object has no switches.
        RefusalCase{3, R"({"enable_ftp":true,"timeout":"x"})", 1901, "ftp:245 Null input."},
        RefusalCase{3, R"({"enable_ftp":null,"enable_ftps":true})", 1901, "ftp:245 Null input."},
        RefusalCase{1, R"([true, false])", 1901, "ftp:245 Null input."},
        RefusalCase{2, R"({"enable_ftp":1,"enable_ftps":false})", 1901,
                    "ftp:250 Invalid type of input."},
        // Types of the optional keys, by the JSON library's tests.
        RefusalCase{3, "{" SWITCHES R"(,"timeout":"300"})", 1901, "ftp:258 Invalid type of input."},
        RefusalCase{3, "{" SWITCHES R"(,"portnum":"21"})", 1901, "ftp:258 Invalid type of input."},
        RefusalCase{3, "{" SWITCHES R"(,"custom_port_range":1})", 1901,
                    "ftp:258 Invalid type of input."},
        RefusalCase{3, "{" SWITCHES R"(,"custom_port":50000})", 1901,
                    "ftp:258 Invalid type of input."},
        RefusalCase{3, "{" SWITCHES R"(,"ext_ip":true})", 1901, "ftp:258 Invalid type of input."},
        RefusalCase{3, "{" SWITCHES R"(,"enable_fips":0})", 1901, "ftp:258 Invalid type of input."},
        RefusalCase{3, "{" SWITCHES R"(,"max_conn_per_ip":1.5})", 1901,
                    "ftp:258 Invalid type of input."},
        // The UTF-8 key of each version.
        RefusalCase{3, "{" SWITCHES R"(,"utf8_mode":3})", 1901, "ftp:271 Wrong UTF-8 webapi parameter"},
        RefusalCase{3, "{" SWITCHES R"(,"utf8_mode":-1})", 1901, "ftp:271 Wrong UTF-8 webapi parameter"},
        RefusalCase{3, "{" SWITCHES R"(,"utf8_mode":true})", 1901, "ftp:266 Invalid type of input."},
        RefusalCase{2, "{" SWITCHES R"(,"use_utf8":"yes"})", 1901, "ftp:266 Invalid type of input."},
        RefusalCase{1, "{" SWITCHES R"(,"enable_utf8":1})", 1901, "ftp:266 Invalid type of input."},
        // Empty texts, also without a custom range.
        RefusalCase{3, "{" SWITCHES R"(,"custom_port":""})", 1901,
                    "ftp:279 Empty string input is not allowed."},
        RefusalCase{3, "{" SWITCHES R"(,"custom_port_range":false,"custom_port":""})", 1901,
                    "ftp:279 Empty string input is not allowed."},
        RefusalCase{3, "{" SWITCHES R"(,"ext_ip":""})", 1901,
                    "ftp:279 Empty string input is not allowed."},
        // A control port that is no port (it would not fit the record's
        // text either), refused before the conflict check.
        RefusalCase{3, "{" SWITCHES R"(,"portnum":0})", 1901, "ftp:286 Invalid port value of input."},
        RefusalCase{3, "{" SWITCHES R"(,"portnum":-21})", 1901, "ftp:286 Invalid port value of input."},
        RefusalCase{3, "{" SWITCHES R"(,"portnum":70000})", 1901,
                    "ftp:286 Invalid port value of input."},
        RefusalCase{1, "{" SWITCHES R"(,"portnum":12345678})", 1901,
                    "ftp:286 Invalid port value of input."},
        // Ports held by other services.
        RefusalCase{3, "{" SWITCHES R"(,"portnum":22})", 1903, "ftp:292 Port conflict."},
        RefusalCase{3, "{" SWITCHES R"(,"custom_port_range":true})", 1901,
                    "ftp:301 Set ftp custom port range but port values are not given."},
        RefusalCase{3, "{" SWITCHES R"(,"custom_port_range":true,"custom_port":"400:445"})", 1904,
                    "ftp:308 Port conflict."},
        RefusalCase{2, "{" SWITCHES R"(,"custom_port_range":true,"custom_port":"5001:5000"})", 1904,
                    "ftp:308 Port conflict."}));

using FtpCheckTest = FtpTest;

TEST_F(FtpCheckTest, TheTwoSwitchesAloneAreEnough)
{
    for (int version = 1; version <= 3; ++version) {
        EXPECT_TRUE(Set(version, "{" SWITCHES "}").success) << version;
    }
}

// Negative numbers have the right type and no lower limit here, so -5 reaches the store unchanged.
TEST_F(FtpCheckTest, ChecksNoRangeBeyondTheGivenOnes)
{
    EXPECT_TRUE(Set(3, "{" SWITCHES R"(,"timeout":-5,"maxuploadrate":-1,"max_conn_per_ip":-3})").success);
    EXPECT_EQ(Conf("timeout"), "-5");
}

// The outermost valid ports; the table above refuses their neighbour 0 and, further out, 70000.
TEST_F(FtpCheckTest, PortBoundsAreAccepted)
{
    EXPECT_TRUE(Set(3, "{" SWITCHES R"(,"portnum":65535})").success);
    EXPECT_EQ(Conf("portnum"), "65535");
    EXPECT_TRUE(Set(3, "{" SWITCHES R"(,"portnum":1})").success);
    EXPECT_EQ(Conf("portnum"), "1");
}

TEST_F(FtpCheckTest, ControlPortIsCheckedAsAOnePortRange)
{
    ASSERT_TRUE(Set(3, "{" SWITCHES R"(,"portnum":2121})").success);
    // The single port is passed as both ends of the range, and comparing the whole list also
    // proves that it is asked once.
    EXPECT_EQ(JournalOf("WebUtils::IsPortConflict"),
              std::vector<std::string>{"WebUtils::IsPortConflict ftp 2121 2121"});
}

// The range 400:445 is the one the table sees refused with 1904 when custom_port_range is true.
// With the switch absent or false it passes without a query.
TEST_F(FtpCheckTest, CustomPortIsCheckedOnlyWithACustomRange)
{
    ASSERT_TRUE(Set(3, "{" SWITCHES R"(,"custom_port":"400:445"})").success);
    ASSERT_TRUE(Set(3, "{" SWITCHES R"(,"custom_port_range":false,"custom_port":"400:445"})").success);
    EXPECT_TRUE(JournalOf("WebUtils::IsPortConflict").empty());
}

// A text without numbers is neither missing (ftp:301) nor empty (ftp:279), so it gets as far as
// the conflict query, with 0 for both ends, and is accepted.
TEST_F(FtpCheckTest, CustomPortWithoutNumbersIsCheckedAsZeroToZero)
{
    ASSERT_TRUE(Set(3, "{" SWITCHES R"(,"custom_port_range":true,"custom_port":"none"})").success);
    EXPECT_EQ(JournalOf("WebUtils::IsPortConflict"),
              std::vector<std::string>{"WebUtils::IsPortConflict ftp 0 0"});
}

// Each value would be refused under its own version: utf8_mode 3 is out of range in version 3, and
// the text "on" has the wrong type for the switches of versions 1 and 2.
TEST_F(FtpCheckTest, OtherVersionsUtf8KeysAreNotLookedAt)
{
    EXPECT_TRUE(Set(1, "{" SWITCHES R"(,"utf8_mode":3})").success);
    EXPECT_TRUE(Set(2, "{" SWITCHES R"(,"enable_utf8":"on","utf8_mode":-1})").success);
    EXPECT_TRUE(Set(3, "{" SWITCHES R"(,"use_utf8":"on","enable_utf8":7})").success);
}
