/*
 * Reads and changes the FTP options for chroot, anonymous access and umask. A write type-checks
 * the request, merges it into a copy of the stored record, and checks the merged chroot share
 * before anything is stored. The umask switch lives outside the record and is written first; the
 * record follows, then both services are stopped and the enabled ones started, and last the
 * differences go to the event log. A request that changes nothing ends before the record is
 * written or a service is touched.
 */
#include "handlers/security.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "module/params.h"
#include "platform/service.h"
#include "platform/system.h"

namespace {

const char kSource[] = "security";

const char kShareKey[] = "anonymous_chroot_share";
const char kUmaskKey[] = "enable_umask";

// The record's on/off options, in the order the API visits them.
struct SwitchOption {
    const char *key;
    // A pointer to member lets GetData and ApplySwitches walk one table instead of naming each
    // field.
    int QARN_FTP_CONF::*field;
};

// A row added here is both reported and applied, but it also needs a row in kKeyTypes, because
// ApplySwitches converts the value without testing its type.
const SwitchOption kSwitchOptions[] = {
    {"user_chroot", &QARN_FTP_CONF::user_chroot},
    {"anonymous", &QARN_FTP_CONF::anonymous},
    {"anonymous_chroot", &QARN_FTP_CONF::anonymous_chroot},
};

// Wraps the member function isBool in a plain function, so that its address fits KeyType::hasType
// beside IsText.
bool IsFlag(const Json::Value &value)
{
    return value.isBool();
}

// Every key of the API with the JSON type it must have, in check order.
struct KeyType {
    const char *key;
    bool (*hasType)(const Json::Value &);
};

const KeyType kKeyTypes[] = {
    {"user_chroot", &IsFlag},      {"anonymous", &IsFlag}, {"anonymous_chroot", &IsFlag},
    {kShareKey, &IsText},          {kUmaskKey, &IsFlag},
};

// The two services that the record's enabled_services bits switch on.
const char kFtpService[] = "ftpd";
const char kFtpesService[] = "ftpd-ssl";

// One service to start: the bit that calls for it, and the log line number and message used when
// its start fails.
struct ServiceStart {
    int bit;
    const char *service;
    int line;
    const char *message;
};

// Rows are tried in order: a services word of 3 starts "ftpd" and then "ftpd-ssl", 2 starts only
// "ftpd-ssl", and 0 starts neither.
const ServiceStart kServiceStarts[] = {
    {1, kFtpService, 161, "Failed to enable FTP."},
    {2, kFtpesService, 168, "Failed to enable FTPES."},
};

const unsigned int kEventAnonymousOn = 0x11B00010;
const unsigned int kEventAnonymousOff = 0x11B00011;
const unsigned int kEventAnonymousChroot = 0x11B00026;
const unsigned int kEventUserChroot = 0x11B00027;
const unsigned int kEventChrootShare = 0x11B00028;

// Copies the requested switches into `conf`; true when one of them differs.
bool ApplySwitches(const Json::Value &params, QARN_FTP_CONF &conf)
{
    bool changed = false;
    for (const SwitchOption &option : kSwitchOptions) {
        const Json::Value &value = Member(params, option.key);
        // A key without a value keeps the stored setting, so a request may carry just the switches
        // it wants to change.
        if (value.isNull()) {
            continue;
        }
        bool requested = value.asBool();
        // The stored number is reduced to on or off first, so any nonzero value equals a requested
        // true and is not rewritten as 1.
        if (requested != (conf.*option.field != 0)) {
            conf.*option.field = requested ? 1 : 0;
            changed = true;
        }
    }
    return changed;
}

// Copies a requested share name into `conf`, cut to what the record holds.
void ApplyShare(const Json::Value &params, QARN_FTP_CONF &conf)
{
    const Json::Value &share = Member(params, kShareKey);
    if (!share.isNull()) {
        // snprintf terminates the name even when it cuts it. An empty name does replace the stored
        // one; CheckChrootShare then refuses it if anonymous chroot is on.
        snprintf(conf.anonymous_chroot_share, sizeof(conf.anonymous_chroot_share), "%s",
                 share.asCString());
    }
}

// Letter case counts here, unlike in LogChanges: going from "Public" to "public" is stored and
// restarts the services, but gets no share entry.
bool SameShare(const QARN_FTP_CONF &a, const QARN_FTP_CONF &b)
{
    return strncmp(a.anonymous_chroot_share, b.anonymous_chroot_share,
                   sizeof(a.anonymous_chroot_share)) == 0;
}

// Sets the umask switch when the request asks for another state; `changed`
// tells whether it did. False when the store refused the new state.
bool ApplyUmask(const Json::Value &params, bool &changed)
{
    // Cleared first, so that the early returns and the failing write all report no change.
    changed = false;
    const Json::Value &value = Member(params, kUmaskKey);
    if (value.isNull()) {
        return true;
    }
    bool requested = value.asBool();
    if (requested == (QARNFTPUmaskEnabledGet() != 0)) {
        return true;
    }
    if (QARNFTPUmaskEnabledSet(requested ? 1 : 0) < 0) {
        LogError(kSource, 137, "Failed to set FTP umask.");
        return false;
    }
    changed = true;
    return true;
}

// Stops both FTP services, then starts those that `services` switches on.
bool RestartServices(int services)
{
    const char *stops[] = {kFtpService, kFtpesService};
    // Both are stopped whatever the services word says, so one whose bit is off stays down
    // afterwards. The first failing stop ends the restart before anything is started.
    for (const char *service : stops) {
        if (VEXLServiceStop(service, 0) < 0) {
            LogError(kSource, 153, "Failed to disable FTP.");
            return false;
        }
    }
    for (const ServiceStart &start : kServiceStarts) {
        if ((services & start.bit) && VEXLServiceStart(start.service, 0) < 0) {
            LogError(kSource, start.line, "%s", start.message);
            return false;
        }
    }
    return true;
}

void LogEvent(unsigned int event, const char *text)
{
    QARNLogSet1(2, 1, event, text, "", "", "");
}

}  // namespace

FTPSecurityServiceHandler::FTPSecurityServiceHandler(QARN::APIRequest *request,
                                                     QARN::APIResponse *response)
    : ServiceHandler(request, response)
{
}

void FTPSecurityServiceHandler::Get()
{
    RunRead(&FTPSecurityServiceHandler::GetData, kSource, 279);
}

void FTPSecurityServiceHandler::Set()
{
    // SetData converts values without testing their types and so relies on CheckData; keep the two
    // paired in this order.
    RunWrite(&FTPSecurityServiceHandler::CheckData, &FTPSecurityServiceHandler::SetData, kSource,
             294);
}

void FTPSecurityServiceHandler::GetShare()
{
    RunRead(&FTPSecurityServiceHandler::GetShareData, kSource, 307);
}

void PrepareSecuritySet() {}

bool FTPSecurityServiceHandler::GetData(Json::Value &result)
{
    QARN_FTP_CONF conf;
    memset(&conf, 0, sizeof(conf));
    if (QARNFTPConfGet(&conf) < 0) {
        LogError(kSource, 27, "Failed to get FTP config.");
        SetError(kErrorOperationFailed);
        return false;
    }
    for (const SwitchOption &option : kSwitchOptions) {
        Field(result, option.key) = conf.*option.field != 0;
    }
    // The field is read as a C string on the next line, so its last byte is forced to a terminator
    // in case the stored name fills it.
    conf.anonymous_chroot_share[sizeof(conf.anonymous_chroot_share) - 1] = '\0';
    Field(result, kShareKey) = conf.anonymous_chroot_share;
    Field(result, kUmaskKey) = QARNFTPUmaskEnabledGet() != 0;
    return true;
}

bool FTPSecurityServiceHandler::CheckData(const Json::Value &params)
{
    for (const KeyType &key : kKeyTypes) {
        const Json::Value &value = Member(params, key.key);
        // Each key is optional: a null value passes, and only a present value of the wrong type is
        // refused.
        if (!value.isNull() && !key.hasType(value)) {
            LogError(kSource, 61, "Invalid type of input.");
            SetError(kErrorBadParameter);
            return false;
        }
    }
    return true;
}

// Works on the merged record, not the request. Turning on anonymous_chroot alone is thus checked
// against the stored share, and sending a new share alone is checked when the stored switch is
// already on.
bool FTPSecurityServiceHandler::CheckChrootShare(const QARN_FTP_CONF &conf)
{
    // While the switch is off the share is not used as a condition, so even an empty name may be
    // stored.
    if (!conf.anonymous_chroot) {
        return true;
    }
    if (conf.anonymous_chroot_share[0] == '\0') {
        LogError(kSource, 117,
                 "Anonymous chroot share setting cannot be empty when anonymous chroot is "
                 "enabled.");
        SetError(kErrorOperationFailed);
        return false;
    }
    if (!IsFTPShare(conf.anonymous_chroot_share)) {
        LogError(kSource, 124, "This anonymous chroot share is not accessible by ftp.");
        SetError(kErrorShareNotFtpAccessible);
        return false;
    }
    return true;
}

bool FTPSecurityServiceHandler::SetData(const Json::Value &params)
{
    QARN_FTP_CONF oldConf;
    memset(&oldConf, 0, sizeof(oldConf));
    if (QARNFTPConfGet(&oldConf) < 0) {
        LogError(kSource, 80, "Failed to get FTP config.");
        SetError(kErrorOperationFailed);
        return false;
    }
    // Done before the copy, so both records hold a terminated name for the comparisons and log
    // texts below.
    oldConf.anonymous_chroot_share[sizeof(oldConf.anonymous_chroot_share) - 1] = '\0';
    QARN_FTP_CONF newConf = oldConf;

    bool switchChanged = ApplySwitches(params, newConf);
    ApplyShare(params, newConf);
    // Must stay ahead of ApplyUmask, which writes to the store at once; a refused share then
    // leaves every setting as it was.
    if (!CheckChrootShare(newConf)) {
        return false;
    }
    // Compared after the copy into the record, so a name that was cut counts as changed only if
    // the part that fits differs.
    bool shareChanged = !SameShare(oldConf, newConf);

    bool umaskChanged = false;
    if (!ApplyUmask(params, umaskChanged)) {
        SetError(kErrorOperationFailed);
        return false;
    }
    // A umask change alone is enough to go on: the record is written back with the same values and
    // the services are restarted.
    if (!umaskChanged && !switchChanged && !shareChanged) {
        return true;
    }

    if (QARNFTPConfSet(newConf) < 0) {
        LogError(kSource, 146, "Failed to set FTP config.");
        SetError(kErrorOperationFailed);
        return false;
    }
    // Comes after the record is stored, so the services start with the new settings already in
    // place.
    if (!RestartServices(newConf.enabled_services)) {
        SetError(kErrorOperationFailed);
        return false;
    }
    LogChanges(&oldConf, &newConf);
    return true;
}

// Reached only when every earlier step succeeded. The umask switch is not part of the records, so
// a change to it leaves no entry here.
void FTPSecurityServiceHandler::LogChanges(QARN_FTP_CONF *before, QARN_FTP_CONF *after)
{
    if (before->anonymous != after->anonymous) {
        LogEvent(after->anonymous ? kEventAnonymousOn : kEventAnonymousOff, "");
    }
    if (before->anonymous_chroot != after->anonymous_chroot) {
        LogEvent(kEventAnonymousChroot, after->anonymous_chroot ? "started" : "stopped");
    }
    // Only a change beyond letter case is worth an entry.
    if (strncasecmp(before->anonymous_chroot_share, after->anonymous_chroot_share,
                    sizeof(after->anonymous_chroot_share)) != 0) {
        LogEvent(kEventChrootShare, after->anonymous_chroot_share);
    }
    if (before->user_chroot != after->user_chroot) {
        LogEvent(kEventUserChroot, after->user_chroot ? "enable" : "disable");
    }
}
