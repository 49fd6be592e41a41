// FTPServiceHandler::LogChanges: one system event-log entry per FTP setting
// that an effective "set" changed, in a fixed order, framed by the entries
// for the FTP service being switched on or off.
#include <cstdio>
#include <cstring>

#include "handlers/ftp.h"
#include "handlers/ftp_internal.h"
#include "platform/system.h"

namespace {

const unsigned int kEventSwitchedOn = 0x11B00002;
const unsigned int kEventSwitchedOff = 0x11B00006;
const unsigned int kEventPort = 0x11B00012;
const unsigned int kEventPassiveRange = 0x11B0000A;
const unsigned int kEventExtIp = 0x11B00020;
const unsigned int kEventServices = 0x11B00019;
const unsigned int kEventDownloadRate = 0x11B00009;
const unsigned int kEventUploadRate = 0x11B00008;
const unsigned int kEventConnPerIp = 0x11B00022;
const unsigned int kEventUtf8 = 0x11B00021;
const unsigned int kEventStarted = 0x11B00013;

// A text of a number, made in a 32-byte buffer.
struct NumberText {
    // Wide enough for the longest text made here: two bounds of 11 characters each, such as
    // -2147483648, plus the separator and the terminator take 26 bytes.
    char text[32];
};

void LogEvent(unsigned int event, const char *text1 = "", const char *text2 = "")
{
    QARNLogSet1(2, 1, event, text1, text2, "", "");
}

// The passive range a record stands for: a zero bound is the default's.
NumberText RangeText(const QARN_FTP_CONF &conf, const int defaults[2])
{
    NumberText range;
    // Each bound falls back by itself: with defaults 5000 and 5100, a record holding 6000 and 0
    // gives "6000 - 5100", and one holding 0 and 0 gives "5000 - 5100".
    snprintf(range.text, sizeof(range.text), "%d - %d",
             conf.custom_port_min != 0 ? conf.custom_port_min : defaults[0],
             conf.custom_port_max != 0 ? conf.custom_port_max : defaults[1]);
    return range;
}

NumberText RateText(int rate)
{
    NumberText text;
    snprintf(text.text, sizeof(text.text), "%d KB/s", rate);
    return text;
}

// The record's control port text, bounded by its field.
NumberText PortText(const QARN_FTP_CONF &conf)
{
    NumberText port;
    // The precision stops the read at the end of portnum, so a field without a terminator cannot
    // run into the next one.
    snprintf(port.text, sizeof(port.text), "%.*s", static_cast<int>(sizeof(conf.portnum)),
             conf.portnum);
    return port;
}

void LogPassiveRange(const QARN_FTP_CONF &oldConf, const QARN_FTP_CONF &newConf)
{
    int defaults[2] = {0, 0};
    QARNFTPDefaultPassivePortGet(defaults);
    // Both returned structs live until the end of this statement, so their text pointers hold
    // during the call but must not be kept after it.
    LogEvent(kEventPassiveRange, RangeText(oldConf, defaults).text,
             RangeText(newConf, defaults).text);
}

// The services word logs only changes from or to plain FTP alone.
void LogServicesWord(int oldWord, int newWord)
{
    // A change from 1 to 3 logs "Enabled", from 3 to 1 "Disabled", and from 2 to 3 nothing, as
    // neither side is plain FTP. Past this test the words differ, so at most one of the two
    // entries is written.
    if (oldWord == newWord) {
        return;
    }
    if (oldWord == ftp::kServiceFtp) {
        LogEvent(kEventServices, "Enabled");
    }
    if (newWord == ftp::kServiceFtp) {
        LogEvent(kEventServices, "Disabled");
    }
}

void LogConnectionsPerIp(int newLimit)
{
    NumberText limit;
    snprintf(limit.text, sizeof(limit.text), "%d", newLimit);
    LogEvent(kEventConnPerIp, newLimit == 0 ? "Off" : limit.text);
}

}  // namespace

// SetData calls this last, once the record is stored and the services are switched, so the entries
// tell of changes that went through. Both records are only read.
void FTPServiceHandler::LogChanges(int was_on, int is_on, const QARN_FTP_CONF *oldConf,
                                   const QARN_FTP_CONF *newConf)
{
    bool switched = (was_on != 0) != (is_on != 0);
    if (switched) {
        LogEvent(is_on ? kEventSwitchedOn : kEventSwitchedOff);
    }
    // With FTP off afterwards, the switched-off entry stands alone: a port or rate changed in the
    // same request gets no entry.
    if (!is_on) {
        return;
    }
    const QARN_FTP_CONF &before = *oldConf;
    const QARN_FTP_CONF &after = *newConf;
    NumberText oldPort = PortText(before);
    NumberText newPort = PortText(after);
    if (strcmp(oldPort.text, newPort.text) != 0) {
        LogEvent(kEventPort, oldPort.text, newPort.text);
    }
    if (before.custom_port_min != after.custom_port_min ||
        before.custom_port_max != after.custom_port_max) {
        LogPassiveRange(before, after);
    }
    if (before.use_ext_ip != after.use_ext_ip) {
        LogEvent(kEventExtIp, after.use_ext_ip ? "ON" : "OFF");
    }
    LogServicesWord(before.enabled_services, after.enabled_services);
    if (before.maxdownloadrate != after.maxdownloadrate) {
        LogEvent(kEventDownloadRate, RateText(before.maxdownloadrate).text,
                 RateText(after.maxdownloadrate).text);
    }
    if (before.maxuploadrate != after.maxuploadrate) {
        LogEvent(kEventUploadRate, RateText(before.maxuploadrate).text,
                 RateText(after.maxuploadrate).text);
    }
    if (before.max_conn_per_ip != after.max_conn_per_ip) {
        LogConnectionsPerIp(after.max_conn_per_ip);
    }
    if (before.enable_utf8 != after.enable_utf8) {
        LogEvent(kEventUtf8, after.enable_utf8 ? "On" : "Off");
    }
    // is_on holds here, so this marks a switch from off to on and comes after the entries for the
    // changed settings.
    if (switched) {
        LogEvent(kEventStarted);
    }
}
