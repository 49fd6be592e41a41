// The event-log entries of an effective FTP "set": which entries, in which
// order, with which texts.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "handlers/ftp.h"
#include "tests/ftp_fixture.h"

namespace {

// A stored record of the sample device: port 21, plain FTP on, no custom
// range, ten connections per address, UTF-8 support on.
QARN_FTP_CONF BaseRecord()
{
    // Zeroes the whole record first, so a field not set below is 0 and a case has to name just the
    // fields it cares about.
    QARN_FTP_CONF conf = {};
    // The port is a character array in the record, not a number, so it is printed into place
    // within its size.
    snprintf(conf.portnum, sizeof(conf.portnum), "21");
    conf.enabled_services = 1;
    conf.max_conn_per_ip = 10;
    conf.enable_utf8 = 1;
    return conf;
}

struct ChangeLogCase {
    const char *name;
    // Whether the service was on and is on are passed to LogChanges separately from the two
    // records, so a case must keep them in line with its services words.
    int wasOn;
    int isOn;
    // Edits the base record to make the old one. The second function then works on a copy of that,
    // so it lists the differences alone.
    std::function<void(QARN_FTP_CONF &)> before;
    std::function<void(QARN_FTP_CONF &)> after;
    std::vector<std::string> events;
};

// Stands for "no edit". An empty std::function would throw when called, so the cases need a real
// function that does nothing.
void Keep(QARN_FTP_CONF &) {}

std::string Event(const char *id, const char *text1 = "", const char *text2 = "")
{
    // Builds the form the event log returns: the id and four quoted texts, of which the last two
    // are empty here. Event("0x11B00012", "21", "2121") gives 0x11B00012 "21" "2121" "" "".
    return std::string(id) + " \"" + text1 + "\" \"" + text2 + "\" \"\" \"\"";
}

}  // namespace

class FtpChangeLogTest : public FtpTest, public ::testing::WithParamInterface<ChangeLogCase> {};

TEST_P(FtpChangeLogTest, WritesTheEntriesInOrder)
{
    const ChangeLogCase &c = GetParam();
    QARN_FTP_CONF oldConf = BaseRecord();
    c.before(oldConf);
    // Copied after the first edit, so whatever the case sets up as old is unchanged in the new
    // record unless the second function touches it.
    QARN_FTP_CONF newConf = oldConf;
    c.after(newConf);
    QARN::APIRequest request{Json::Value(Json::objectValue)};
    QARN::APIResponse response;
    FTPServiceHandler handler(&request, &response, 3);
    // Called directly, without a set around it, so the entries depend on the arguments alone and
    // no service or store takes part.
    handler.LogChanges(c.wasOn, c.isOn, &oldConf, &newConf);
    EXPECT_EQ(qarnsim::EventLog(), c.events);
    // All entries must go out with the same two leading arguments, whatever their id.
    for (const std::string &line : JournalOf("QARNLogSet1")) {
        EXPECT_EQ(line.rfind("QARNLogSet1 2 1 ", 0), 0u) << line;
    }
    // Logging is a side step of the set and must not answer the request.
    EXPECT_EQ(response.AnswerCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    FtpEntries, FtpChangeLogTest,
    ::testing::Values(
        ChangeLogCase{"NoChange", 1, 1, Keep, Keep, {}},
        ChangeLogCase{"SwitchedOffLogsOnlyThat", 1, 0, Keep,
                      [](QARN_FTP_CONF &c) {
                          // The port and rate are changed as well, to show that a switch-off hides
                          // them.
                          c.enabled_services = 0;
                          snprintf(c.portnum, sizeof(c.portnum), "2121");
                          c.maxuploadrate = 5;
                      },
                      {Event("0x11B00006")}},
        ChangeLogCase{"SwitchedOnFramesTheChanges", 0, 1,
                      [](QARN_FTP_CONF &c) { c.enabled_services = 0; },
                      [](QARN_FTP_CONF &c) {
                          // The changes sit between an opening and a closing entry. The services
                          // word going from 0 to 1 also logs 0x11B00019 as "Disabled", since FTPS
                          // is off afterwards.
                          c.enabled_services = 1;
                          c.maxuploadrate = 300;
                      },
                      {Event("0x11B00002"), Event("0x11B00019", "Disabled"),
                       Event("0x11B00008", "0 KB/s", "300 KB/s"), Event("0x11B00013")}},
        ChangeLogCase{"EveryFieldInOrder", 1, 1,
                      [](QARN_FTP_CONF &c) {
                          // A custom range is set up as old so that clearing it below has
                          // something to log. The new bounds are 0 and 0, which are shown as the
                          // default range, 55536 - 55899.
                          c.custom_port_min = 50000;
                          c.custom_port_max = 50100;
                          c.maxdownloadrate = 10;
                      },
                      [](QARN_FTP_CONF &c) {
                          // The order of these assignments has no effect. The entries come in a
                          // fixed order: port, range, external address switch, services, download
                          // rate, upload rate, connections, UTF-8.
                          snprintf(c.portnum, sizeof(c.portnum), "2121");
                          c.custom_port_min = 0;
                          c.custom_port_max = 0;
                          c.use_ext_ip = 1;
                          c.enabled_services = 3;
                          c.maxdownloadrate = 20;
                          c.maxuploadrate = 30;
                          c.max_conn_per_ip = 4;
                          c.enable_utf8 = 0;
                          c.enable_fxp = 1;        // not logged
                          c.enable_flow_ctrl = 1;  // not logged
                      },
                      {Event("0x11B00012", "21", "2121"),
                       Event("0x11B0000A", "50000 - 50100", "55536 - 55899"),
                       Event("0x11B00020", "ON"), Event("0x11B00019", "Enabled"),
                       Event("0x11B00009", "10 KB/s", "20 KB/s"),
                       Event("0x11B00008", "0 KB/s", "30 KB/s"), Event("0x11B00022", "4"),
                       Event("0x11B00021", "Off")}},
        ChangeLogCase{"RangeFromNone", 1, 1, Keep,
                      [](QARN_FTP_CONF &c) {
                          c.custom_port_min = 50000;
                          c.custom_port_max = 50100;
                      },
                      {Event("0x11B0000A", "55536 - 55899", "50000 - 50100")}},
        ChangeLogCase{"RangeWithOneBoundSet", 1, 1, Keep,
                      [](QARN_FTP_CONF &c) { c.custom_port_min = 50000; },
                      {Event("0x11B0000A", "55536 - 55899", "50000 - 55899")}},
        ChangeLogCase{"Word3To1", 1, 1, [](QARN_FTP_CONF &c) { c.enabled_services = 3; },
                      [](QARN_FTP_CONF &c) { c.enabled_services = 1; },
                      {Event("0x11B00019", "Disabled")}},
        ChangeLogCase{"Word2To3", 1, 1, [](QARN_FTP_CONF &c) { c.enabled_services = 2; },
                      [](QARN_FTP_CONF &c) { c.enabled_services = 3; }, {}},
        ChangeLogCase{"ConnectionsOff", 1, 1, Keep,
                      [](QARN_FTP_CONF &c) { c.max_conn_per_ip = 0; }, {Event("0x11B00022", "Off")}},
        ChangeLogCase{"ExtIpOffUtf8On", 1, 1,
                      [](QARN_FTP_CONF &c) {
                          c.use_ext_ip = 1;
                          c.enable_utf8 = 0;
                      },
                      [](QARN_FTP_CONF &c) {
                          // The two switches are spelled differently in the log: "ON" and "OFF"
                          // for the external address, "On" and "Off" for UTF-8. The texts are
                          // compared exactly.
                          c.use_ext_ip = 0;
                          c.enable_utf8 = 1;
                      },
                      {Event("0x11B00020", "OFF"), Event("0x11B00021", "On")}}),
    [](const ::testing::TestParamInfo<ChangeLogCase> &info) { return std::string(info.param.name); });

using FtpChangeLogFlowTest = FtpTest;

TEST_F(FtpChangeLogFlowTest, ASetLogsItsChangesAfterTheSwitching)
{
    ASSERT_TRUE(Set(3, R"({"enable_ftp":true,"enable_ftps":false,"portnum":2121,
        "custom_port_range":true,"custom_port":"50000:50100","maxuploadrate":300})")
                    .success);
    EXPECT_EQ(qarnsim::EventLog(),
              (std::vector<std::string>{Event("0x11B00012", "21", "2121"),
                                        Event("0x11B0000A", "55536 - 55899", "50000 - 50100"),
                                        Event("0x11B00008", "0 KB/s", "300 KB/s")}));
    // Record, firewall, switching, then the change log.
    std::vector<std::string> calls;
    // Several calls are fetched in one list because the order between them is the point; separate
    // lists per call would lose it.
    for (const std::string &line : JournalOfAny({"QARNFTPConfSet", "QARNFwRuleHup",
                                                 "VEXLServicectlStart", "QARNLogSet1"})) {
        // Keeps the name of the call and drops its arguments. A line without a blank stays whole,
        // since find then returns npos.
        calls.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"QARNFTPConfSet", "QARNFwRuleHup",
                                               "VEXLServicectlStart", "VEXLServicectlStart",
                                               "QARNLogSet1", "QARNLogSet1", "QARNLogSet1"}));
}

TEST_F(FtpChangeLogFlowTest, SwitchingPlainFtpOnFromAllOff)
{
    SetConf("enabled_services", "0");
    // The run keys must agree with the stored word: whether the service was on is asked of the
    // services, not taken from the record. Here 2 means disabled and 1 enabled.
    SetService("ftpd.runkey", "2");
    SetService("ftpd-ssl.runkey", "2");
    ASSERT_TRUE(Set(3, R"({"enable_ftp":true,"enable_ftps":false})").success);
    EXPECT_EQ(qarnsim::EventLog(),
              (std::vector<std::string>{Event("0x11B00002"), Event("0x11B00019", "Disabled"),
                                        Event("0x11B00013")}));
}

TEST_F(FtpChangeLogFlowTest, WasOnFollowsFtpsAlone)
{
    // Only FTPS is enabled before: the service counts as on, so switching
    // both off logs the switch-off.
    SetConf("enabled_services", "2");
    SetService("ftpd.runkey", "2");
    SetService("ftpd-ssl.runkey", "1");
    ASSERT_TRUE(Set(3, R"({"enable_ftp":false,"enable_ftps":false})").success);
    EXPECT_EQ(qarnsim::EventLog(), std::vector<std::string>{Event("0x11B00006")});
    // Both services are asked, plain FTP first, and one enabled service is enough. There is one
    // query per service, so the state after the set is not asked for again.
    EXPECT_EQ(JournalOf("VEXLServiceIsEnabled"),
              (std::vector<std::string>{"VEXLServiceIsEnabled ftpd", "VEXLServiceIsEnabled ftpd-ssl"}));
}

// A set that leaves FTPS on and plain FTP off: the service counts as on
// after it, since the stored services word is not zero, so the entries are
// those of a service that is on.
struct FtpsAloneCase {
    const char *name;
    // A sum of 1 for plain FTP and 2 for FTPS, so 0 to 3 cover all starting states.
    int storedWord;      // enabled_services before; the run keys follow it
    const char *request; // keys besides "enable_ftp":false,"enable_ftps":true
    std::vector<std::string> events;
};

class FtpChangeLogFtpsAloneTest : public FtpTest,
                                  public ::testing::WithParamInterface<FtpsAloneCase> {};

TEST_P(FtpChangeLogFtpsAloneTest, LogsAsAServiceThatIsOn)
{
    const FtpsAloneCase &c = GetParam();
    SetConf("enabled_services", std::to_string(c.storedWord));
    // Derives the run keys from the word. A stored 1, for example, gives "1" for ftpd and "2" for
    // ftpd-ssl.
    SetService("ftpd.runkey", (c.storedWord & 1) ? "1" : "2");
    SetService("ftpd-ssl.runkey", (c.storedWord & 2) ? "1" : "2");

    // The comma is added just when there are further keys, because a trailing one would make the
    // JSON invalid. FromPlainFtp has none.
    Answer answer = Set(3, std::string(R"({"enable_ftp":false,"enable_ftps":true)") +
                               (*c.request ? "," : "") + c.request + "}");

    ASSERT_TRUE(answer.success);
    // The request fixes both services, so the word ends as 2 from any starting state.
    EXPECT_EQ(Conf("enabled_services"), "2");
    EXPECT_EQ(qarnsim::EventLog(), c.events);
}

// Most rows start from 2, so the named key alone makes the entries. Going from 1 to 2 gains FTPS
// and logs "Enabled", while 3 to 2 keeps it and logs no services entry. From 0 to 2 the opening
// and closing entries appear, without 0x11B00019.
INSTANTIATE_TEST_SUITE_P(
    FtpEntries, FtpChangeLogFtpsAloneTest,
    ::testing::Values(
        FtpsAloneCase{"Port", 2, R"("portnum":2121)", {Event("0x11B00012", "21", "2121")}},
        FtpsAloneCase{"PassiveRange", 2, R"("custom_port_range":true,"custom_port":"50000:50100")",
                      {Event("0x11B0000A", "55536 - 55899", "50000 - 50100")}},
        FtpsAloneCase{"ExtIpSwitch", 2, R"("use_ext_ip":true)", {Event("0x11B00020", "ON")}},
        FtpsAloneCase{"RateLimits", 2, R"("maxdownloadrate":20,"maxuploadrate":30)",
                      {Event("0x11B00009", "0 KB/s", "20 KB/s"),
                       Event("0x11B00008", "0 KB/s", "30 KB/s")}},
        FtpsAloneCase{"Connections", 2, R"("max_conn_per_ip":0)", {Event("0x11B00022", "Off")}},
        FtpsAloneCase{"Utf8", 2, R"("utf8_mode":0)", {Event("0x11B00021", "Off")}},
        // The services word changes, the service stays on.
        FtpsAloneCase{"FromPlainFtp", 1, "", {Event("0x11B00019", "Enabled")}},
        FtpsAloneCase{"FromBoth", 3, R"("portnum":2121)", {Event("0x11B00012", "21", "2121")}},
        // Off before: switched on, with the changes between the two entries.
        FtpsAloneCase{"FromOff", 0, R"("portnum":2121)",
                      {Event("0x11B00002"), Event("0x11B00012", "21", "2121"),
                       Event("0x11B00013")}}),
    [](const ::testing::TestParamInfo<FtpsAloneCase> &info) { return std::string(info.param.name); });
