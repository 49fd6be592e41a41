/*
 * Reads and changes the SFTP switch and port through the platform's configuration and service
 * calls. Get hands GetData to RunRead, and Set hands CheckData and SetData to RunWrite. SetData
 * relies on what CheckData has established, since it converts both parameters without testing
 * their types again. A change goes from the stored record to an updated copy, then to the port,
 * the firewall and the service state, and LogChanges compares the two records at the end.
 */
#include "handlers/sftp.h"

#include <cstdio>

#include "module/params.h"
#include "platform/core.h"
#include "platform/service.h"
#include "platform/system.h"

namespace {

const char kSource[] = "sftp";
const char kService[] = "sftp";

const unsigned int kEventPortChanged = 0x11B00035;
const unsigned int kEventSwitchedOn = 0x11B00036;

}  // namespace

SFTPServiceHandler::SFTPServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response)
    : ServiceHandler(request, response)
{
}

SFTPServiceHandler::SFTPServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response,
                                       int version)
    : ServiceHandler(request, response, version)
{
}

void SFTPServiceHandler::Get()
{
    RunRead(&SFTPServiceHandler::GetData, kSource, 190);
}

void SFTPServiceHandler::Set()
{
    RunWrite(&SFTPServiceHandler::CheckData, &SFTPServiceHandler::SetData, kSource, 205);
}

bool SFTPServiceHandler::GetData(Json::Value &result)
{
    QARN_SFTP_CONFIG config = {};
    if (QARNSFTPConfigGet(1, &config) < 0) {
        LogError(kSource, 29, "Failed to get SFTP config.");
        SetError(kErrorOperationFailed);
        return false;
    }
    // The switch reported is the live state, not config.enable, so it can differ from the stored
    // switch that SetData compares a request with.
    Field(result, "enable") = QARNSFTPIsAlive() != 0;
    Field(result, "portnum") = Json::Value(config.portnum);
    return true;
}

bool SFTPServiceHandler::CheckData(const Json::Value &params)
{
    const Json::Value &enable = Member(params, "enable");
    if (!enable.isBool()) {
        LogError(kSource, 47, "bool variable 'enable' is missing.");
        SetError(kErrorBadParameter);
        return false;
    }
    const Json::Value &portnum = Member(params, "portnum");
    if (portnum.isNull()) {
        return true;
    }
    // jsoncpp's asInt throws on a value it cannot convert to int, so this test must stay ahead of
    // the conversion here and in SetData.
    if (!portnum.isInt()) {
        LogError(kSource, 54, "Invalid type of input.");
        SetError(kErrorBadParameter);
        return false;
    }
    int port = portnum.asInt();
    if (port < 1 || port > 65535) {
        LogError(kSource, 60, "Invalid port value of input.");
        SetError(kErrorBadParameter);
        return false;
    }
    if (WebUtils::IsPortConflict("ssh", port, port)) {
        LogError(kSource, 66, "Port conflict.");
        SetError(kErrorSftpPortConflict);
        return false;
    }
    return true;
}

bool SFTPServiceHandler::SetData(const Json::Value &params)
{
    QARN_SFTP_CONFIG current = {};
    if (QARNSFTPConfigGet(1, &current) < 0) {
        LogError(kSource, 85, "Failed to get SFTP config.");
        SetError(kErrorOperationFailed);
        return false;
    }
    // Starting from a copy keeps the stored port when the request omits it, and keeps both
    // switches equal when only the port changes.
    QARN_SFTP_CONFIG updated = current;

    bool requestedOn = Member(params, "enable").asBool();
    bool storedOn = current.enable != 0;
    const Json::Value &portnum = Member(params, "portnum");
    if (requestedOn != storedOn) {
        updated.enable = requestedOn ? 1 : 0;
        if (!portnum.isNull()) {
            updated.portnum = static_cast<unsigned int>(portnum.asInt());
        }
    } else {
        // With the switch unchanged, a missing or equal port leaves nothing to do, and a running
        // service is not paused. Stored on with port 22, a request for 22 ends here, while one for
        // 2222 goes on.
        if (portnum.isNull()) {
            return true;
        }
        updated.portnum = static_cast<unsigned int>(portnum.asInt());
        if (updated.portnum == current.portnum) {
            return true;
        }
    }

    if (current.enable && VEXLServicePause(kService) < 0) {
        LogPlatformError(kSource, 113, "Failed to VEXLServicePause(sftp).");
        SetError(kErrorOperationFailed);
        return false;
    }
    if (QARNSFTPConfigSet(static_cast<int>(updated.portnum)) < 0) {
        LogError(kSource, 120, "Failed to set SFTP config.");
        SetError(kErrorOperationFailed);
        return false;
    }
    // A failed reload is only logged: the port is already stored, and the service must still be
    // brought into its requested state below.
    if (updated.portnum != current.portnum && QARNFwRuleHup() < 0) {
        LogError(kSource, 126, "Failed to reload firewall rules.");
    }

    // On to on resumes what was paused above, and off to on starts the service. The remaining
    // branch stops it, which includes a service that stays off and only gets a new port.
    if (updated.enable && current.enable) {
        if (VEXLServiceResume(kService) < 0) {
            LogPlatformError(kSource, 137, "Failed to VEXLServiceResume(sftp).");
            SetError(kErrorOperationFailed);
            return false;
        }
    } else if (updated.enable) {
        if (VEXLServiceStart(kService, 0) < 0) {
            LogPlatformError(kSource, 131, "Failed to VEXLServiceStart(sftp).");
            SetError(kErrorOperationFailed);
            return false;
        }
    } else if (VEXLServiceStop(kService, 0) < 0) {
        LogPlatformError(kSource, 143, "Failed to VEXLServiceStop(sftp).");
        SetError(kErrorOperationFailed);
        return false;
    }

    LogChanges(&current, &updated);
    return true;
}

void SFTPServiceHandler::LogChanges(QARN_SFTP_CONFIG *oldConfig, QARN_SFTP_CONFIG *newConfig)
{
    // A service that ends up off writes no event, neither for the switch nor for a port changed
    // with it.
    if (!newConfig->enable) {
        return;
    }
    if (newConfig->portnum != oldConfig->portnum) {
        char oldPort[32];
        char newPort[32];
        snprintf(oldPort, sizeof(oldPort), "%d", static_cast<int>(oldConfig->portnum));
        snprintf(newPort, sizeof(newPort), "%d", static_cast<int>(newConfig->portnum));
        QARNLogSet1(2, 1, kEventPortChanged, oldPort, newPort, "", "");
    }
    // The new switch is on here, so a difference can only mean off to on. Switching on with a new
    // port writes both events, the port first.
    if (newConfig->enable != oldConfig->enable) {
        QARNLogSet1(2, 1, kEventSwitchedOn, "", "", "", "");
    }
}
