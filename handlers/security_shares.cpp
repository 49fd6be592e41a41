// The security API's share steps: the list of shares that anonymous chroot
// may use, and the test whether the user "ftp" may reach a share.
#include <strings.h>
#include <utility>

#include "handlers/security.h"
#include "module/guards.h"
#include "module/params.h"
#include "platform/account.h"
#include "platform/core.h"

namespace {

const char kSource[] = "security";

const int kListSize = 1024;
// The kinds of share that FTP serves.
const int kFtpShareKinds = 0x001 | 0x002 | 0x004 | 0x200 | 0x800;
// Users' home folders are never offered as an anonymous chroot share.
const char kHomesShare[] = "homes";

const char kFtpUser[] = "ftp";
const int kNoAccess = 4;

}  // namespace

bool FTPSecurityServiceHandler::GetShareData(Json::Value &result)
{
    Json::Value shares(Json::arrayValue);
    StringList list(VEXLCSzListAlloc(kListSize));
    if (!list.Get()) {
        LogError(kSource, 190, "Failed to VEXLCSzListAlloc. Err = [%X]",
                 static_cast<unsigned int>(VEXLCErrGet()));
        SetError(kErrorOperationFailed);
        return false;
    }
    if (QARNFTPShareEnum(list.Address(), kFtpShareKinds) < 0) {
        LogError(kSource, 201, "Failed to QARNFTPShareEnum. Err = [%X]",
                 static_cast<unsigned int>(VEXLCErrGet()));
        SetError(kErrorOperationFailed);
        return false;
    }
    for (int i = 0; i < list.Count(); ++i) {
        const char *name = VEXLCSzListGet(list.Get(), i);
        if (!name || strcasecmp(name, kHomesShare) == 0) {
            continue;
        }
        shares.append(Json::Value(name));
    }
    Field(result, "share") = std::move(shares);
    return true;
}

bool FTPSecurityServiceHandler::IsFTPShare(const char *share)
{
    ShareSlot slot;
    if (QARNShareGet(share, slot.Address()) < 0) {
        LogPlatformError(kSource, 230, "Fail to QARNShareGet().");
        return false;
    }
    int privilege = QARNShareUserPrivGet(kFtpUser, slot.Get());
    // A failed privilege lookup grants nothing.
    if (privilege < 0) {
        LogPlatformError(kSource, 236, "Fail to QARNShareUserPrivGet().");
        return false;
    }
    return privilege != kNoAccess;
}
