// The simulator's FTP configuration store and system information writer, as
// the FTP settings handler relies on them.
#include <cstring>
#include <string>

#include "platform/core.h"
#include "platform/ftp.h"
#include "tests/ftp_fixture.h"

using FtpStoreTest = FtpTest;

// Calls the simulator's store and information writers directly, without the settings API, and
// checks what reaches the files. A record is written and read back, and refused input must return
// a negative value and leave its file exactly as it was.
TEST_F(FtpStoreTest, TheRecordRoundTripsEveryField)
{
    QARN_FTP_CONF written = {};
    snprintf(written.portnum, sizeof(written.portnum), "2121");
    snprintf(written.welcome_banner, sizeof(written.welcome_banner), "Hi \"there\"");
    snprintf(written.anonymous_chroot_share, sizeof(written.anonymous_chroot_share), "pub");
    // Pointers to members let one loop fill and another compare the fields. A new int field is
    // covered only once it is listed here.
    int QARN_FTP_CONF::*const numbers[] = {
        &QARN_FTP_CONF::use_ext_ip,       &QARN_FTP_CONF::enable_flow_ctrl,
        &QARN_FTP_CONF::maxuploadrate,    &QARN_FTP_CONF::maxdownloadrate,
        &QARN_FTP_CONF::max_clients,      &QARN_FTP_CONF::anonymous,
        &QARN_FTP_CONF::anonymous_chroot, &QARN_FTP_CONF::custom_port_min,
        &QARN_FTP_CONF::custom_port_max,  &QARN_FTP_CONF::enabled_services,
        &QARN_FTP_CONF::enable_utf8,      &QARN_FTP_CONF::max_conn_per_ip,
        &QARN_FTP_CONF::enable_fxp,       &QARN_FTP_CONF::user_chroot,
    };
    // The fields get different values, 1 to 14, so two mixed-up fields show: custom_port_min holds
    // 8 and custom_port_max 9.
    int value = 1;
    for (int QARN_FTP_CONF::*field : numbers) {
        written.*field = value++;
    }
    ASSERT_EQ(QARNFTPConfSet(written), 0);
    QARN_FTP_CONF read;
    // Fills the record with a pattern, so a field that the read leaves untouched cannot match by
    // chance.
    memset(&read, 0x5A, sizeof(read));
    ASSERT_EQ(QARNFTPConfGet(&read), 0);
    EXPECT_STREQ(read.portnum, "2121");
    EXPECT_STREQ(read.welcome_banner, "Hi \"there\"");
    EXPECT_STREQ(read.anonymous_chroot_share, "pub");
    for (int QARN_FTP_CONF::*field : numbers) {
        EXPECT_EQ(read.*field, written.*field);
    }
}

TEST_F(FtpStoreTest, AnUnterminatedTextIsRefusedAndReadOnlyWithinItsBuffer)
{
    QARN_FTP_CONF conf;
    ASSERT_EQ(QARNFTPConfGet(&conf), 0);
    // Overwrites the last byte too, which leaves no terminator.
    memset(conf.portnum, '9', sizeof(conf.portnum));
    std::string before = ReadDeviceFile("/etc/ftp.conf");
    EXPECT_LT(QARNFTPConfSet(conf), 0);
    EXPECT_EQ(ReadDeviceFile("/etc/ftp.conf"), before);
    // The refused call is still journalled, with eight nines: the whole buffer and nothing after
    // it.
    EXPECT_EQ(JournalOf("QARNFTPConfSet").back(), "QARNFTPConfSet 99999999 \"\" 1");
}

TEST_F(FtpStoreTest, TheInformationWriterRefusesControlCharacters)
{
    std::string before = ReadDeviceFile("/etc/qarninfo.conf");
    // A line break inside the value could otherwise put "hostname=evil" on a line of its own.
    EXPECT_LT(VEXLCINFOSetKeyValue("ftp_ext_ip", "1.2.3.4\nhostname=evil"), 0);
    EXPECT_LT(VEXLCINFOSetKeyValue("ftp_ext_ip", "1.2.3.4\t"), 0);
    EXPECT_EQ(ReadDeviceFile("/etc/qarninfo.conf"), before);
    EXPECT_EQ(VEXLCINFOSetKeyValue("ftp_ext_ip", "1.2.3.4"), 0);
    EXPECT_EQ(ExtIp(), "1.2.3.4");
}
