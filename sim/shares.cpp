// The share service, /etc/shares.conf: one share per line,
//   NAME|DIRECTORY|USER=PRIVILEGE,USER=PRIVILEGE...
// with DIRECTORY a device path (its directory exists under the root) and a
// privilege of 1 (read only), 2 (read and write) or 4 (no access); a user
// that a share does not list has no access. The FTP share enumeration lists
// the shares in the file's order.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/account.h"
#include "platform/ftp.h"
#include "sim/internal.h"
#include "sim/sim.h"

using namespace qarnsim;

namespace {

const char kSharesPath[] = "/etc/shares.conf";
const int kNoAccess = 4;

struct Share {
    std::string name;
    std::string directory;  // device path
    std::vector<std::pair<std::string, int>> privileges;
};

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool ParsePrivileges(const std::string &text, Share &share)
{
    if (text.empty()) {
        return true;
    }
    for (const std::string &item : Split(text, ',')) {
        size_t equals = item.find('=');
        if (equals == std::string::npos || equals == 0) {
            return false;
        }
        std::string value = item.substr(equals + 1);
        if (value != "1" && value != "2" && value != "4") {
            return false;
        }
        share.privileges.emplace_back(item.substr(0, equals), value[0] - '0');
    }
    return true;
}

bool LoadShares(std::vector<Share> &shares)
{
    std::string content;
    if (!ReadFile(DevicePath(kSharesPath), content)) {
        return false;
    }
    shares.clear();
    for (const std::string &line : Split(content, '\n')) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> fields = Split(line, '|');
        Share share;
        if (fields.size() != 3 || fields[0].empty() || fields[1].empty() || fields[1][0] != '/' ||
            !ParsePrivileges(fields[2], share)) {
            SIM_ERROR(kErrBadFormat);
            return false;
        }
        share.name = fields[0];
        share.directory = fields[1];
        shares.push_back(share);
    }
    return true;
}

// The share named exactly `name`; false with the pending error set.
bool FindShare(const char *name, Share &found)
{
    std::vector<Share> shares;
    if (!LoadShares(shares)) {
        return false;
    }
    for (const Share &share : shares) {
        if (share.name == name) {
            found = share;
            return true;
        }
    }
    SIM_ERROR(kErrNotFound);
    return false;
}

}  // namespace

namespace qarnsim {

bool SeedShares()
{
    const char *directories[] = {"/volume1/public/docs", "/volume1/homes/admin",
                                 "/volume1/homes/alice", "/volume1/photo", "/volume1/private"};
    for (const char *directory : directories) {
        if (!MakeDirectories(DevicePath(directory))) {
            return false;
        }
    }
    return WriteFileAtomic(DevicePath(kSharesPath),
                           "public|/volume1/public|ftp=2,admin=2,alice=2,guest=1\n"
                           "homes|/volume1/homes|admin=2,alice=2\n"
                           "photo|/volume1/photo|ftp=1,admin=2,alice=1\n"
                           "private|/volume1/private|ftp=4,admin=2\n");
}

}  // namespace qarnsim

extern "C" {

int QARNShareGet(const char *name, PQARNSHARE *pshare)
{
    if (Enter("QARNShareGet", {Arg(name)})) {
        return -1;
    }
    if (!name || !pshare) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    Share share;
    if (!FindShare(name, share)) {
        return -1;
    }
    PQARNSHARE object = static_cast<PQARNSHARE>(calloc(1, sizeof(QARNSHARE)));
    if (!object) {
        SIM_ERROR(kErrNoMemory);
        return -1;
    }
    object->szName = strdup(share.name.c_str());
    object->szComment = strdup("");
    object->szPath = strdup(DevicePath(share.directory).c_str());
    if (!object->szName || !object->szComment || !object->szPath) {
        QARNShareFree(object);
        SIM_ERROR(kErrNoMemory);
        return -1;
    }
    *pshare = object;
    return 0;
}

int QARNShareUserPrivGet(const char *user, PQARNSHARE share)
{
    if (Enter("QARNShareUserPrivGet", {Arg(user), Arg(share ? share->szName : nullptr)})) {
        return -1;
    }
    Share found;
    if (!user || !share || !share->szName || !FindShare(share->szName, found)) {
        if (!user || !share) {
            SIM_ERROR(kErrBadArgument);
        }
        return kNoAccess;
    }
    for (const auto &privilege : found.privileges) {
        if (privilege.first == user) {
            return privilege.second;
        }
    }
    return kNoAccess;
}

void QARNShareFree(PQARNSHARE share)
{
    Enter("QARNShareFree", {Arg(share ? share->szName : nullptr)});
    if (!share) {
        return;
    }
    free(share->szName);
    free(share->szComment);
    free(share->szPath);
    free(share);
}

int QARNFTPShareEnum(PVEXLCSZLIST *plist, int flags)
{
    if (Enter("QARNFTPShareEnum", {Hex(static_cast<unsigned int>(flags))})) {
        return -1;
    }
    if (!plist || !*plist) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    std::vector<Share> shares;
    if (!LoadShares(shares)) {
        return -1;
    }
    // The listing comes back in a new list, as the device's library does.
    PVEXLCSZLIST list = NewList(shares.empty() ? 1 : static_cast<int>(shares.size()));
    if (!list) {
        return -1;
    }
    for (const Share &share : shares) {
        if (!PushList(&list, share.name.c_str())) {
            FreeList(list);
            return -1;
        }
    }
    FreeList(*plist);
    *plist = list;
    return 0;
}

}  // extern "C"
