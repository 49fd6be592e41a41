// Switching the FTP services over after an effective "set": every FTP
// service is stopped, then those that the services word turns on are
// started again. Stops and starts of "ftpd" and "ftpd-ssl" are announced
// with the service-action event.
#include "handlers/ftp_internal.h"
#include "module/guards.h"
#include "module/log.h"
#include "platform/core.h"
#include "platform/service.h"

namespace ftp {

namespace {

const char kFtpd[] = "ftpd";
const char kFtpdSsl[] = "ftpd-ssl";
const char kFtpdPure[] = "ftpd-pure";

const int kRunKeyOn = 1;
const int kRunKeyOff = 2;

// Sends one "qarn.service.action" event; 0 when it was sent, -1 otherwise
// (logged). The hash is released on every path, also after a failed
// allocation.
int EmitServiceAction(const char *service, const char *action)
{
    StringHash hash(VEXLCSzHashAlloc(1024));
    if (!hash.Get()) {
        LogError(kSource, 45, "Failed to allocate hash");
        return -1;
    }
    if (VEXLCSzHashSetValue(hash.Address(), "SERVICE_NAME", service) < 0 ||
        VEXLCSzHashSetValue(hash.Address(), "SERVICE_ACTION", action) < 0) {
        LogError(kSource, 51, "Failed to set parameters");
        return -1;
    }
    if (VEXLServicectlEventEmit("qarn.service.action", hash.Get(), 1) < 0) {
        LogError(kSource, 56, "Failed to emit service action event for [%s]", service);
        return -1;
    }
    return 0;
}

// Stops all three services and disables the two main ones; false at the
// first failing call.
bool StopAll()
{
    return VEXLServicectlStop(kFtpdPure, 0) >= 0 && VEXLServicectlStop(kFtpdSsl, 0) >= 0 &&
           VEXLServicectlStop(kFtpd, 0) >= 0 &&
           VEXLServicecfgRunKeySet(kFtpd, kRunKeyOff) >= 0 &&
           VEXLServicecfgRunKeySet(kFtpdSsl, kRunKeyOff) >= 0;
}

// Enables a started main service and announces its start.
bool EnableStarted(const char *service)
{
    if (VEXLServicecfgRunKeySet(service, kRunKeyOn) < 0) {
        return false;
    }
    EmitServiceAction(service, "start");
    return true;
}

// Starts what the switches call for; false at the first failing call.
bool StartEnabled(bool ftpOn, bool ftpsOn)
{
    if (ftpOn && VEXLServicectlStart(kFtpdPure, 0) < 0) {
        return false;
    }
    if (ftpsOn && VEXLServicectlStart(kFtpdSsl, 0) < 0) {
        return false;
    }
    if ((ftpOn || ftpsOn) && VEXLServicectlStart(kFtpd, 0) < 0) {
        return false;
    }
    if (ftpOn && !EnableStarted(kFtpd)) {
        return false;
    }
    return !ftpsOn || EnableStarted(kFtpdSsl);
}

}  // namespace

bool SwitchServices(ServiceHandler &handler, int enabledServices)
{
    if (!StopAll()) {
        return Fail(handler, kErrorOperationFailed, 568, "Failed to stop FTP/FTPS.");
    }
    // A lost event is logged by EmitServiceAction and does not stop the switching.
    EmitServiceAction(kFtpd, "stop");
    EmitServiceAction(kFtpdSsl, "stop");
    bool ftpOn = (enabledServices & kServiceFtp) != 0;
    bool ftpsOn = (enabledServices & kServiceFtps) != 0;
    if (!StartEnabled(ftpOn, ftpsOn)) {
        return Fail(handler, kErrorOperationFailed, 575, "Failed to enable FTP/FTPS.");
    }
    return true;
}

}  // namespace ftp
