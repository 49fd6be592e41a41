// FTPServiceHandler::SetData and SetCustomPortConf: apply an accepted "set".
// Each present key is compared with the stored value and acts only when it
// differs; single settings are written at once, in key order, the record
// once at the end. Nothing is undone after a failure part-way.
#include <cstdio>
#include <cstring>
#include <string>

#include "handlers/ftp.h"
#include "handlers/ftp_internal.h"
#include "module/params.h"
#include "platform/core.h"
#include "platform/service.h"
#include "platform/system.h"

using ftp::Fail;
using ftp::kSource;

namespace {

// Typed reads of an accepted request: true when the key is present with the
// type that validation demanded.
bool ReadBool(const Json::Value &params, const char *key, bool &value)
{
    const Json::Value &member = Member(params, key);
    if (!member.isBool()) {
        return false;
    }
    value = member.asBool();
    return true;
}

bool ReadInt(const Json::Value &params, const char *key, int &value)
{
    const Json::Value &member = Member(params, key);
    if (!member.isInt()) {
        return false;
    }
    value = member.asInt();
    return true;
}

bool ReadText(const Json::Value &params, const char *key, std::string &value)
{
    const Json::Value &member = Member(params, key);
    if (!member.isString()) {
        return false;
    }
    value = member.asString();
    return true;
}

// A record flag: written as 1 or 0 when the request differs from the old one.
void ApplyFlag(const Json::Value &params, const char *key, int oldValue, int &newValue,
               bool &changed)
{
    bool requested = false;
    if (ReadBool(params, key, requested) && requested != (oldValue != 0)) {
        newValue = requested ? 1 : 0;
        changed = true;
    }
}

// A record number.
void ApplyNumber(const Json::Value &params, const char *key, int oldValue, int &newValue,
                 bool &changed)
{
    int requested = 0;
    if (ReadInt(params, key, requested) && requested != oldValue) {
        newValue = requested;
        changed = true;
    }
}

// One bit of the services word, from a required switch.
void ApplyServiceBit(const Json::Value &params, const char *key, int bit,
                     const QARN_FTP_CONF &oldConf, QARN_FTP_CONF &newConf, bool &changed)
{
    bool requested = false;
    if (ReadBool(params, key, requested) && requested != ((oldConf.enabled_services & bit) != 0)) {
        newConf.enabled_services = requested ? (newConf.enabled_services | bit)
                                             : (newConf.enabled_services & ~bit);
        changed = true;
    }
}

// A switch of the store: written at once when it differs; false after a
// failing write.
struct StoreSwitch {
    const char *key;
    int (*get)(void);
    int (*set)(int);
    int line;
    const char *failure;
};

const StoreSwitch kFipsSwitch = {"enable_fips", QARNFTPFIPSEnabledGet, QARNFTPFIPSEnabledSet,
                                 509, "Failed to set FTP FIPS mode."};
const StoreSwitch kAsciiSwitch = {"enable_ascii", QARNFTPASCIIEnabledGet,
                                  QARNFTPASCIIEnabledSet, 520, "Failed to set FTP ASCII mode."};

// True when an FTP service was enabled before the request: "ftpd-ssl" is
// asked only when "ftpd" is not enabled.
int WasEnabled()
{
    if (VEXLServiceIsEnabled("ftpd") != 0) {
        return 1;
    }
    return VEXLServiceIsEnabled("ftpd-ssl") != 0 ? 1 : 0;
}

// The version 3 mode of the stored switches: 0 off, 1 on, 2 forced.
int CurrentUtf8Mode(const QARN_FTP_CONF &oldConf, bool forced)
{
    if (!oldConf.enable_utf8) {
        return 0;
    }
    return forced ? 2 : 1;
}

// Steps that can fail: each logs its message, sets 1902 on the handler and
// returns false.
bool ApplyStoreSwitch(ServiceHandler &handler, const Json::Value &params,
                      const StoreSwitch &setting, bool &changed)
{
    bool requested = false;
    if (!ReadBool(params, setting.key, requested) || requested == (setting.get() != 0)) {
        return true;
    }
    if (setting.set(requested ? 1 : 0) < 0) {
        return Fail(handler, kErrorOperationFailed, setting.line, setting.failure);
    }
    changed = true;
    return true;
}

bool ApplyTimeout(ServiceHandler &handler, const Json::Value &params, bool &changed)
{
    int requested = 0;
    if (!ReadInt(params, "timeout", requested) || requested == QARNFTPTimeOutGet()) {
        return true;
    }
    if (QARNFTPTimeOutSet(requested) < 0) {
        return Fail(handler, kErrorOperationFailed, 403, "Failed to set FTP timeout.");
    }
    changed = true;
    return true;
}

void ApplyControlPort(const Json::Value &params, const QARN_FTP_CONF &oldConf,
                      QARN_FTP_CONF &newConf, bool &changed, bool &portChanged)
{
    int requested = 0;
    if (ReadInt(params, "portnum", requested) && requested != ftp::StoredPort(oldConf)) {
        snprintf(newConf.portnum, sizeof(newConf.portnum), "%d", requested);
        changed = true;
        portChanged = true;
    }
}

// A present "ext_ip" counts as a change even when it equals the stored one;
// the information file is written only when it differs.
bool ApplyExtIp(FTPServiceHandler &handler, const Json::Value &params, bool &changed)
{
    std::string requested;
    if (!ReadText(params, "ext_ip", requested)) {
        return true;
    }
    char extIp[16];
    memset(extIp, 0, sizeof(extIp));
    if (!handler.GetExtIP(extIp, sizeof(extIp))) {
        return Fail(handler, kErrorOperationFailed, 434, "Failed to get FTP external IP setting.");
    }
    if (requested != extIp) {
        snprintf(extIp, sizeof(extIp), "%s", requested.c_str());
        if (VEXLCINFOSetKeyValue("ftp_ext_ip", extIp) < 0) {
            return Fail(handler, kErrorOperationFailed, 441, "Failed to set FTP external IP");
        }
    }
    changed = true;
    return true;
}

// Version 1: "enable_utf8" switches UTF-8 support, but not off while UTF-8
// is forced (refused with a log line only).
void ApplySupportUtf8(const Json::Value &params, bool forced, const QARN_FTP_CONF &oldConf,
                      QARN_FTP_CONF &newConf, bool &changed)
{
    bool requested = false;
    if (!ReadBool(params, "enable_utf8", requested) || requested == (oldConf.enable_utf8 != 0)) {
        return;
    }
    if (!requested && forced) {
        LogError(kSource, 490, "Cannot set ftpsupportutf8='no' when ftp_use_utf8='yes'.");
        return;
    }
    newConf.enable_utf8 = requested ? 1 : 0;
    changed = true;
}

// Version 2: "use_utf8" forces UTF-8, but not while UTF-8 support is off
// (refused with a log line only).
bool ApplyForcedUtf8(ServiceHandler &handler, const Json::Value &params, bool forced,
                     const QARN_FTP_CONF &oldConf, bool &changed)
{
    bool requested = false;
    if (!ReadBool(params, "use_utf8", requested) || requested == forced) {
        return true;
    }
    if (requested && !oldConf.enable_utf8) {
        LogError(kSource, 476, "Cannot set ftp_use_utf8='yes' when ftpsupportutf8='no'.");
        return true;
    }
    if (QARNFTPUseUTF8Set(requested ? 1 : 0) < 0) {
        return Fail(handler, kErrorOperationFailed, 479, "Failed to set FTP use UTF8 config.");
    }
    changed = true;
    return true;
}

// Version 3: "utf8_mode" 0 (off), 1 (on) or 2 (forced) sets both switches.
bool ApplyUtf8Mode(ServiceHandler &handler, const Json::Value &params, bool forced,
                   const QARN_FTP_CONF &oldConf, QARN_FTP_CONF &newConf, bool &changed)
{
    int requested = 0;
    if (!ReadInt(params, "utf8_mode", requested) ||
        requested == CurrentUtf8Mode(oldConf, forced)) {
        return true;
    }
    if (QARNFTPUseUTF8Set(requested == 2 ? 1 : 0) < 0) {
        return Fail(handler, kErrorOperationFailed, 465, "Failed to set FTP use UTF8 config.");
    }
    newConf.enable_utf8 = requested != 0 ? 1 : 0;
    changed = true;
    return true;
}

// The UTF-8 key of the handler's version; the forced switch is read in
// every version.
bool ApplyUtf8(ServiceHandler &handler, const Json::Value &params, const QARN_FTP_CONF &oldConf,
               QARN_FTP_CONF &newConf, bool &changed)
{
    bool forced = QARNFTPUseUTF8Get() != 0;
    if (handler.Version() > 2) {
        return ApplyUtf8Mode(handler, params, forced, oldConf, newConf, changed);
    }
    if (handler.Version() == 2) {
        return ApplyForcedUtf8(handler, params, forced, oldConf, changed);
    }
    ApplySupportUtf8(params, forced, oldConf, newConf, changed);
    return true;
}

}  // namespace

bool FTPServiceHandler::SetData(const Json::Value &params)
{
    int wasEnabled = WasEnabled();

    QARN_FTP_CONF oldConf;
    memset(&oldConf, 0, sizeof(oldConf));
    if (QARNFTPConfGet(&oldConf) < 0) {
        return Fail(*this, kErrorOperationFailed, 380, "Failed to get FTP config.");
    }
    QARN_FTP_CONF newConf = oldConf;
    bool changed = false;
    bool portChanged = false;

    ApplyServiceBit(params, "enable_ftp", ftp::kServiceFtp, oldConf, newConf, changed);
    ApplyServiceBit(params, "enable_ftps", ftp::kServiceFtps, oldConf, newConf, changed);
    if (!ApplyTimeout(*this, params, changed)) {
        return false;
    }
    ApplyControlPort(params, oldConf, newConf, changed, portChanged);
    if (IsPresent(params, "custom_port_range")) {
        SetCustomPortConf(params, oldConf, newConf, portChanged);
        changed = changed || portChanged;
    }
    ApplyFlag(params, "use_ext_ip", oldConf.use_ext_ip, newConf.use_ext_ip, changed);
    if (!ApplyExtIp(*this, params, changed) || !ApplyUtf8(*this, params, oldConf, newConf, changed)) {
        return false;
    }
    ApplyFlag(params, "enable_fxp", oldConf.enable_fxp, newConf.enable_fxp, changed);
    if (!ApplyStoreSwitch(*this, params, kFipsSwitch, changed) ||
        !ApplyStoreSwitch(*this, params, kAsciiSwitch, changed)) {
        return false;
    }
    ApplyFlag(params, "enable_flow_ctrl", oldConf.enable_flow_ctrl, newConf.enable_flow_ctrl,
              changed);
    ApplyNumber(params, "maxuploadrate", oldConf.maxuploadrate, newConf.maxuploadrate, changed);
    ApplyNumber(params, "maxdownloadrate", oldConf.maxdownloadrate, newConf.maxdownloadrate,
                changed);
    ApplyNumber(params, "max_conn_per_ip", oldConf.max_conn_per_ip, newConf.max_conn_per_ip,
                changed);

    if (!changed) {
        return true;
    }
    if (QARNFTPConfSet(newConf) < 0) {
        return Fail(*this, kErrorOperationFailed, 557, "Failed to set FTP config.");
    }
    if (portChanged && QARNFwRuleHup() < 0) {
        LogError(kSource, 563, "Failed to reload firewall rules.");
    }
    if (!ftp::SwitchServices(*this, newConf.enabled_services)) {
        return false;
    }
    LogChanges(wasEnabled, newConf.enabled_services != 0 ? 1 : 0, &oldConf, &newConf);
    return true;
}

void FTPServiceHandler::SetCustomPortConf(const Json::Value &params, const QARN_FTP_CONF &oldConf,
                                          QARN_FTP_CONF &newConf, bool &portChanged)
{
    bool stored = oldConf.custom_port_min != 0 && oldConf.custom_port_max != 0;
    bool requested = false;
    ReadBool(params, "custom_port_range", requested);
    if (!requested) {
        if (stored) {
            newConf.custom_port_min = 0;
            newConf.custom_port_max = 0;
            portChanged = true;
        }
        return;
    }
    std::string text;
    ReadText(params, "custom_port", text);
    int first = 0;
    int last = 0;
    ftp::ReadPortRange(text, first, last);
    if (first == oldConf.custom_port_min && last == oldConf.custom_port_max) {
        return;
    }
    newConf.custom_port_min = first;
    newConf.custom_port_max = last;
    portChanged = true;
}
