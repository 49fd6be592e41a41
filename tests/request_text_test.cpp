// Texts that come from a request: an external address too long for the
// record, a NUL inside a text parameter, and control characters in names
// that a log line embeds.
#include <string>
#include <vector>

#include "tests/chroot_fixture.h"
#include "tests/support/device.h"

namespace {

// Every store file that a "set" could change.
const char *const kStores[] = {"/etc/ftp.conf", "/etc/qarninfo.conf", "/etc/services.conf",
                               "/etc/ports.conf"};

// Lets a test prove that a refused "set" wrote nothing: it takes the contents before the call and
// compares them afterwards.
class RequestTextTest : public DeviceTest {
protected:
    // The texts stand in the order of kStores, so two results compare store by store.
    std::vector<std::string> StoreContents() const
    {
        std::vector<std::string> contents;
        for (const char *store : kStores) {
            contents.push_back(ReadDeviceFile(store));
        }
        return contents;
    }
};

struct ExtIpCase {
    const char *extIp;
    bool accepted;
};

// GoogleTest finds this by argument lookup and shows the address in its messages instead of the
// bytes of the struct.
void PrintTo(const ExtIpCase &c, std::ostream *out) { *out << c.extIp; }

class ExtIpLengthTest : public RequestTextTest, public ::testing::WithParamInterface<ExtIpCase> {};

TEST_P(ExtIpLengthTest, OnlyAnAddressThatFitsTheRecordIsStored)
{
    const ExtIpCase &c = GetParam();
    Json::Value params(Json::objectValue);
    params["enable_ftp"] = true;
    params["enable_ftps"] = false;
    params["ext_ip"] = c.extIp;
    std::vector<std::string> before = StoreContents();

    Answer answer = CallWith(kFtpApi, 3, "set", params);

    EXPECT_EQ(answer.answers, 1);
    // An accepted address must come back from the store and through "get"; the early return keeps
    // the refusal checks below for the other cases.
    if (c.accepted) {
        ASSERT_TRUE(answer.success);
        EXPECT_EQ(StoreValue("/etc/qarninfo.conf", "ftp_ext_ip"), c.extIp);
        EXPECT_EQ(Call(kFtpApi, 3, "get").data["ext_ip"], c.extIp);
        return;
    }
    EXPECT_EQ(answer.code, 1901);
    ASSERT_FALSE(Logs().empty());
    EXPECT_EQ(Logs().front(), "ftp:281 Invalid external IP of input.");
    EXPECT_EQ(StoreContents(), before);
    // The refusal comes before the first write and before a service is stopped, so there is
    // nothing to undo.
    EXPECT_TRUE(JournalOfAny({"VEXLCINFOSetKeyValue", "QARNFTPConfSet", "VEXLServicectlStop"})
                    .empty());
}

INSTANTIATE_TEST_SUITE_P(ExtIps, ExtIpLengthTest,
                         ::testing::Values(ExtIpCase{"255.255.255.255", true},
                                           ExtIpCase{"10.0.0.1", true},
                                           ExtIpCase{"255.255.255.2550", false},
                                           ExtIpCase{"2001:db8::1234:5678", false},
                                           ExtIpCase{"ftp.example.com.invalid", false}));

struct NulCase {
    const char *api;
    const char *key;
    const char *log;
};

void PrintTo(const NulCase &c, std::ostream *out) { *out << c.api << " " << c.key; }

class NulTextTest : public RequestTextTest, public ::testing::WithParamInterface<NulCase> {};

TEST_P(NulTextTest, ATextWithANulIsRefusedAsTheWrongType)
{
    const NulCase &c = GetParam();
    Json::Value params(Json::objectValue);
    bool ftp = std::string(c.api) == kFtpApi;
    // The other parameters are filled in first, so that the text with the NUL is what the request
    // is refused for. In the custom_port case the assignment below replaces the port range set
    // here.
    if (ftp) {
        params["enable_ftp"] = true;
        params["enable_ftps"] = false;
        params["custom_port_range"] = true;
        params["custom_port"] = "50000:50100";
    } else {
        params["anonymous_chroot"] = true;
    }
    // The explicit length of 7 keeps the NUL and "lic"; built from the literal alone, the string
    // would end after "pub".
    const std::string text("pub\0lic", 7);
    // The constructor with begin and end keeps the embedded NUL in the JSON value; one from a C
    // string would stop at it.
    params[c.key] = Json::Value(text.data(), text.data() + text.size());
    std::vector<std::string> before = StoreContents();

    Answer answer = CallWith(c.api, ftp ? 3 : 1, "set", params);

    EXPECT_EQ(answer.answers, 1);
    EXPECT_EQ(answer.code, 1901);
    ASSERT_FALSE(Logs().empty());
    EXPECT_EQ(Logs().front(), c.log);
    EXPECT_EQ(StoreContents(), before);
    // QARNFTPConfGet is in the list too: the type check comes before the stored record is even
    // read.
    EXPECT_TRUE(JournalOfAny({"QARNFTPConfGet", "QARNFTPConfSet", "VEXLCINFOSetKeyValue",
                              "VEXLServiceStop", "VEXLServicectlStop"})
                    .empty());
}

INSTANTIATE_TEST_SUITE_P(
    TextKeys, NulTextTest,
    ::testing::Values(NulCase{kFtpApi, "custom_port", "ftp:258 Invalid type of input."},
                      NulCase{kFtpApi, "ext_ip", "ftp:258 Invalid type of input."},
                      NulCase{kSecurityApi, "anonymous_chroot_share",
                              "security:61 Invalid type of input."}));

struct LoggedNameCase {
    const char *type;
    const char *name;
    // Only the start of the line is given, up to "[0x"; the error details behind it are not
    // compared.
    const char *logStart;
};

void PrintTo(const LoggedNameCase &c, std::ostream *out) { *out << c.type << " " << c.logStart; }

class LoggedNameTest : public ChrootTest, public ::testing::WithParamInterface<LoggedNameCase> {};

TEST_P(LoggedNameTest, AnUnknownNameIsLoggedAsOneEscapedRecord)
{
    const LoggedNameCase &c = GetParam();
    Json::Value rule(Json::objectValue);
    rule["type"] = c.type;
    rule["name"] = c.name;
    rule["path"] = "/public";
    Json::Value params(Json::objectValue);
    // Appending to a missing key creates the array, so the request holds exactly one rule.
    params["rules"].append(rule);

    Answer answer = CallWith(kChrootApi, 2, "save", params);

    // A name that can't be found does not fail the "save"; the log line is its only trace checked
    // here.
    ASSERT_TRUE(answer.success);
    // One entry means that the newline in the name did not split the record. It must hold before
    // Logs()[0] is read.
    ASSERT_EQ(Logs().size(), 1u);
    EXPECT_TRUE(StartsWith(Logs()[0], c.logStart)) << Logs()[0];
    EXPECT_EQ(Logs()[0].find_first_of("\n\r\t"), std::string::npos) << Logs()[0];
}

// The names hold raw control characters, the expected lines their escaped spelling: a newline
// becomes a backslash and n, byte 0x7f becomes \x7F with capital hex digits. A plain name with a
// space passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Names, LoggedNameTest,
    ::testing::Values(
        LoggedNameCase{"user", "bob\nchroot:1 forged line",
                       "chroot:156 Failed to QARNUserGet(). [bob\\nchroot:1 forged line][0x"},
        LoggedNameCase{"group", "staff\tx\r\x01\x7f",
                       "chroot:163 Failed to QARNGroupGet(). [staff\\tx\\r\\x01\\x7F][0x"},
        LoggedNameCase{"user", "plain name", "chroot:156 Failed to QARNUserGet(). [plain name][0x"}));

}  // namespace
