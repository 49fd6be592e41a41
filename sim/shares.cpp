// The share service, /etc/shares.conf: one share per line,
//   NAME|DIRECTORY|USER=PRIVILEGE,USER=PRIVILEGE...
// with DIRECTORY a device path (its directory exists under the root) and a
// privilege that is any decimal int: 1 is read only, 2 read and write and
// 4 no access, and every value is handed to callers as it is stored, since
// what a value grants is the caller's business. A user that a share does
// not list has no access. The FTP share enumeration lists the shares in the
// file's order. The file is parsed once while it is unchanged, and shares
// are looked up by name through an index.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/account.h"
#include "platform/ftp.h"
#include "sim/index.h"
#include "sim/internal.h"
#include "sim/sim.h"

using namespace qarnsim;

namespace {

const char kSharesPath[] = "/etc/shares.conf";
const int kNoAccess = 4;

// One share line. The privileges stay in their checked text form
// (USER=PRIVILEGE,...) and are read at lookup: a share costs three strings,
// which a large share file needs.
struct Share {
    std::string name;
    std::string directory;   // device path
    std::string privileges;  // checked by CheckPrivileges
};

// Reads a privilege: the whole of [begin, end) is a decimal int, with an
// optional leading minus and nothing else (no sign "+", no blanks).
bool ReadPrivilege(const char *begin, const char *end, int &privilege)
{
    std::from_chars_result read = std::from_chars(begin, end, privilege);
    return begin != end && read.ec == std::errc() && read.ptr == end;
}

// Checks a privilege list: USER=PRIVILEGE items separated by commas, each
// privilege an int (ReadPrivilege); an empty list is allowed.
bool CheckPrivileges(const std::string &text)
{
    if (text.empty()) {
        return true;
    }
    for (const std::string &item : Split(text, ',')) {
        size_t equals = item.find('=');
        if (equals == std::string::npos || equals == 0) {
            return false;
        }
        int privilege = 0;
        if (!ReadPrivilege(item.data() + equals + 1, item.data() + item.size(), privilege)) {
            return false;
        }
    }
    return true;
}

// The privilege that a checked list gives `user` (its first item for the
// user), or kNoAccess when it does not list the user.
int PrivilegeOf(const std::string &privileges, const char *user)
{
    size_t userLength = strlen(user);
    size_t start = 0;
    while (start < privileges.size()) {
        size_t end = privileges.find(',', start);
        if (end == std::string::npos) {
            end = privileges.size();
        }
        size_t equals = privileges.find('=', start);
        if (equals - start == userLength && privileges.compare(start, userLength, user) == 0) {
            int privilege = kNoAccess;
            ReadPrivilege(privileges.data() + equals + 1, privileges.data() + end, privilege);
            return privilege;
        }
        start = end + 1;
    }
    return kNoAccess;
}

// The share file, parsed, with its shares by name (the first line of a
// name wins).
struct Shares {
    std::vector<Share> list;
    NameIndex byName;
};

bool ParseShares(const std::string &content, Shares &shares)
{
    shares.list.reserve(static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
    size_t start = 0;
    std::string line;
    while (start <= content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        line.assign(content, start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t first = line.find('|');
        size_t second = first == std::string::npos ? first : line.find('|', first + 1);
        bool threeFields = second != std::string::npos && line.find('|', second + 1) == std::string::npos;
        Share share;
        if (threeFields) {
            share.name.assign(line, 0, first);
            share.directory.assign(line, first + 1, second - first - 1);
            share.privileges.assign(line, second + 1, std::string::npos);
        }
        if (!threeFields || share.name.empty() || share.directory.empty() ||
            share.directory[0] != '/' || !CheckPrivileges(share.privileges)) {
            SIM_ERROR(kErrBadFormat);
            return false;
        }
        shares.list.push_back(std::move(share));
    }
    shares.list.shrink_to_fit();
    shares.byName.Build(shares.list);
    return true;
}

// The parsed share file; null with the pending error set.
const Shares *LoadShares()
{
    static StoreCache<Shares> cache(ParseShares);
    return cache.Get(kSharesPath);
}

// The share named exactly `name`; null with the pending error set.
const Share *FindShare(const char *name)
{
    const Shares *shares = LoadShares();
    if (!shares) {
        return nullptr;
    }
    const Share *found = shares->byName.Find(shares->list, name);
    if (!found) {
        SIM_ERROR(kErrNotFound);
    }
    return found;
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
    // A file in a sample home, so that a first login lists something.
    if (!WriteFileAtomic(DevicePath("/volume1/homes/alice/welcome.txt"),
                         "Files of the sample account alice.\n")) {
        return false;
    }
    return WriteFileAtomic(DevicePath(kSharesPath),
                           "public|/volume1/public|ftp=2,admin=2,alice=2,guest=1\n"
                           "homes|/volume1/homes|admin=2,alice=2\n"
                           "photo|/volume1/photo|ftp=1,admin=2,alice=1\n"
                           "private|/volume1/private|ftp=4,admin=2\n");
}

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

}  // namespace qarnsim

extern "C" {

int QARNShareGet(const char *name, PQARNSHARE *pshare)
{
    if (Enter("QARNShareGet", [&] { return Args{Arg(name)}; })) {
        return -1;
    }
    if (!name || !pshare) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    const Share *found = FindShare(name);
    if (!found) {
        return -1;
    }
    const Share &share = *found;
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
    if (Enter("QARNShareUserPrivGet", [&] { return Args{Arg(user), Arg(share ? share->szName : nullptr)}; })) {
        return -1;
    }
    const Share *found = nullptr;
    if (!user || !share || !share->szName || !(found = FindShare(share->szName))) {
        if (!user || !share) {
            SIM_ERROR(kErrBadArgument);
        }
        return kNoAccess;
    }
    return PrivilegeOf(found->privileges, user);
}

void QARNShareFree(PQARNSHARE share)
{
    Enter("QARNShareFree", [&] { return Args{Arg(share ? share->szName : nullptr)}; });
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
    if (Enter("QARNFTPShareEnum", [&] { return Args{Hex(static_cast<unsigned int>(flags))}; })) {
        return -1;
    }
    if (!plist || !*plist) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    const Shares *shares = LoadShares();
    if (!shares) {
        return -1;
    }
    // The listing comes back in a new list, as the device's library does.
    PVEXLCSZLIST list =
        NewList(shares->list.empty() ? 1 : static_cast<int>(shares->list.size()));
    if (!list) {
        return -1;
    }
    for (const Share &share : shares->list) {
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
