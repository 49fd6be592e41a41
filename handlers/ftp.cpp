// The FTP settings handler: its flows, the "get" steps and the helpers that
// its other source files share.
#include "handlers/ftp.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handlers/ftp_internal.h"
#include "module/params.h"
#include "platform/core.h"
#include "platform/service.h"

namespace ftp {

// Passed to every log call and to the RunRead and RunWrite flows here as the source name, beside a
// line number.
const char kSource[] = "ftp";

// Logs, sets the error code and returns false in one call, so a failing step can end with "return
// Fail(...)". The caller picks the line number that is logged.
bool Fail(ServiceHandler &handler, int code, int line, const char *message)
{
    // The message goes in as an argument of "%s", so a percent sign in it is not read as a format.
    LogError(kSource, line, "%s", message);
    handler.SetError(code);
    return false;
}

namespace {

// strtol clamped to the int range.
int ToInt(const char *text, char **stop)
{
    // Where long is wider than int, a plain cast could turn 3000000000 into a negative number; the
    // clamp gives INT_MAX instead.
    long value = strtol(text, stop, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

}  // namespace

// Text that does not start with a number gives 0, and anything after the digits is ignored.
int StoredPort(const QARN_FTP_CONF &conf)
{
    // The field is NUL-terminated by the store; the copy bounds the read
    // even if it were not.
    char text[sizeof(conf.portnum) + 1];
    memcpy(text, conf.portnum, sizeof(conf.portnum));
    text[sizeof(conf.portnum)] = '\0';
    return ToInt(text, nullptr);
}

// "5000:6000" gives 5000 and 6000, "5000" gives 5000 and 0, and "abc" or ":6000" gives 0 and 0.
// The order of the bounds is not checked here.
void ReadPortRange(const std::string &text, int &first, int &last)
{
    first = 0;
    last = 0;
    const char *cursor = text.c_str();
    char *stop = nullptr;
    int value = ToInt(cursor, &stop);
    // strtol leaves stop at the start when it found no digits, which tells missing text from a
    // real 0.
    if (stop == cursor) {
        return;
    }
    first = value;
    if (*stop != ':') {
        return;
    }
    cursor = stop + 1;
    value = ToInt(cursor, &stop);
    if (stop != cursor) {
        last = value;
    }
}

}  // namespace ftp

using ftp::Fail;
using ftp::kSource;

namespace {

const char kInfoFile[] = "/etc/qarninfo.conf";
const char kExtIpKey[] = "ftp_ext_ip";

// The UTF-8 key of "get" for the handler's version.
void GetUtf8Setting(Json::Value &result, int version, const QARN_FTP_CONF &conf)
{
    // The mode is 0 whenever the record's flag is off, whatever the single setting says; with the
    // flag on, that setting chooses between 1 and 2.
    if (version > 2) {
        int mode = 0;
        if (conf.enable_utf8) {
            mode = QARNFTPUseUTF8Get() != 0 ? 2 : 1;
        }
        Field(result, "utf8_mode") = mode;
    } else if (version == 2) {
        Field(result, "use_utf8") = QARNFTPUseUTF8Get() != 0;
    } else {
        Field(result, "enable_utf8") = conf.enable_utf8 != 0;
    }
}

}  // namespace

FTPServiceHandler::FTPServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response)
    : ServiceHandler(request, response)
{
}

FTPServiceHandler::FTPServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response,
                                     int version)
    : ServiceHandler(request, response, version)
{
}

void FTPServiceHandler::Get()
{
    RunRead(&FTPServiceHandler::GetData, kSource, 697);
}

void FTPServiceHandler::Set()
{
    // The check step is passed separately from the write step.
    RunWrite(&FTPServiceHandler::CheckData, &FTPServiceHandler::SetData, kSource, 712);
}

// Keys are added as they are gathered, so a failure midway leaves result partly filled.
bool FTPServiceHandler::GetData(Json::Value &result)
{
    // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, and its NUL.
    char extIp[16];
    memset(extIp, 0, sizeof(extIp));

    QARN_FTP_CONF conf;
    memset(&conf, 0, sizeof(conf));
    if (QARNFTPConfGet(&conf) < 0) {
        return Fail(*this, kErrorOperationFailed, 71, "Failed to get FTP config.");
    }
    Field(result, "enable_ftp") = VEXLServiceIsEnabled("ftpd") != 0;
    Field(result, "enable_ftps") = VEXLServiceIsEnabled("ftpd-ssl") != 0;
    Field(result, "timeout") = QARNFTPTimeOutGet();
    Field(result, "portnum") = ftp::StoredPort(conf);
    GetCustomPortConf(result, conf);
    Field(result, "use_ext_ip") = conf.use_ext_ip != 0;
    if (!GetExtIP(extIp, sizeof(extIp))) {
        return Fail(*this, kErrorOperationFailed, 96, "Failed to get FTP external IP setting.");
    }
    Field(result, "ext_ip") = extIp;
    GetUtf8Setting(result, version, conf);
    Field(result, "enable_fxp") = conf.enable_fxp != 0;
    Field(result, "enable_ascii") = QARNFTPASCIIEnabledGet() != 0;
    int fips = QARNFTPFIPSEnabledGet();
    // Tested before the conversion below, where a negative failure code would count as true.
    if (fips < 0) {
        return Fail(*this, kErrorOperationFailed, 122, "Failed to get FTP FIPS Enabled setting");
    }
    Field(result, "enable_fips") = fips != 0;
    Field(result, "enable_flow_ctrl") = conf.enable_flow_ctrl != 0;
    Field(result, "maxuploadrate") = conf.maxuploadrate;
    Field(result, "maxdownloadrate") = conf.maxdownloadrate;
    // A negative stored limit is reported as 0.
    Field(result, "max_conn_per_ip") = conf.max_conn_per_ip < 0 ? 0 : conf.max_conn_per_ip;
    return true;
}

void FTPServiceHandler::GetCustomPortConf(Json::Value &result, const QARN_FTP_CONF &conf)
{
    char range[16];
    memset(range, 0, sizeof(range));
    // One bound alone does not count: 5000 with 0 reports the default range.
    bool custom = conf.custom_port_min != 0 && conf.custom_port_max != 0;
    if (custom) {
        // The longest pair of valid ports, "65535:65535", needs 12 bytes with its NUL.
        snprintf(range, sizeof(range), "%d:%d", conf.custom_port_min, conf.custom_port_max);
    } else {
        int ports[2] = {0, 0};
        QARNFTPDefaultPassivePortGet(ports);
        snprintf(range, sizeof(range), "%d:%d", ports[0], ports[1]);
    }
    Field(result, "custom_port_range") = custom;
    Field(result, "custom_port") = range;
}

bool FTPServiceHandler::GetExtIP(char *buffer, int size)
{
    int found = VEXLCFileGetKeyValue(kInfoFile, kExtIpKey, buffer, size, 0);
    if (found < 0) {
        LogError(kSource, 171, "Failed to VEXLCFileGetKeyValue.");
        return false;
    }
    // A missing key is no failure: the buffer becomes empty text and the call succeeds.
    if (found == 0 && size > 0) {
        buffer[0] = '\0';
    }
    return true;
}
