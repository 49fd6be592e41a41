// The device's accounts: users in /etc/users.conf, one per line as
//   NAME:UID:GID
// and groups in /etc/groups.conf, one per line as
//   NAME:GID
// with blank lines and lines starting with '#' ignored. The first line of a
// name wins.
//
// A lookup hands out a record that the simulator holds, one per kind: each
// lookup refills it and points the caller's slot at it, so a caller that
// passes the same slot to every lookup frees nothing and leaks nothing. A
// record stays valid until the next lookup of its kind.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/account.h"
#include "sim/internal.h"
#include "sim/sim.h"

using namespace qarnsim;

namespace {

const char kUsersPath[] = "/etc/users.conf";
const char kGroupsPath[] = "/etc/groups.conf";

// One account line: the name and its numeric fields (uid and gid of a user,
// gid of a group).
struct Account {
    std::string name;
    std::vector<unsigned int> ids;
};

// Parses "NAME:ID[:ID...]" with exactly `idCount` ids.
bool ParseAccount(const std::string &line, size_t idCount, Account &account)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    account.name = line.substr(0, colon);
    account.ids.clear();
    while (colon != std::string::npos) {
        size_t start = colon + 1;
        colon = line.find(':', start);
        size_t length = colon == std::string::npos ? colon : colon - start;
        unsigned int id = 0;
        if (!ParseAccountId(line.substr(start, length), id)) {
            return false;
        }
        account.ids.push_back(id);
    }
    return account.ids.size() == idCount;
}

// Reads an accounts file; false with the pending error set when it is
// missing or holds a malformed line.
bool LoadAccounts(const char *devicePath, size_t idCount, std::vector<Account> &accounts)
{
    std::string content;
    if (!ReadFile(DevicePath(devicePath), content)) {
        return false;
    }
    accounts.clear();
    for (const std::string &line : SplitLines(content)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        Account account;
        if (!ParseAccount(line, idCount, account)) {
            SIM_ERROR(kErrBadFormat);
            return false;
        }
        accounts.push_back(account);
    }
    return true;
}

// The first account that `matches`; false with the pending error set.
template <class Match>
bool FindAccount(const char *devicePath, size_t idCount, Match matches, Account &found)
{
    std::vector<Account> accounts;
    if (!LoadAccounts(devicePath, idCount, accounts)) {
        return false;
    }
    for (const Account &account : accounts) {
        if (matches(account)) {
            found = account;
            return true;
        }
    }
    SIM_ERROR(kErrNotFound);
    return false;
}

bool FindByName(const char *devicePath, size_t idCount, const char *name, Account &found)
{
    return FindAccount(devicePath, idCount,
                       [name](const Account &account) { return account.name == name; }, found);
}

bool FindById(const char *devicePath, size_t idCount, unsigned int id, Account &found)
{
    return FindAccount(devicePath, idCount,
                       [id](const Account &account) { return account.ids[0] == id; }, found);
}

// The records that the lookups hand out, with the storage of their names.
struct HeldUser {
    std::string name;
    QARNUSER record;
};

struct HeldGroup {
    std::string name;
    QARNGROUP record;
};

HeldUser &UserRecord()
{
    static HeldUser held;
    return held;
}

HeldGroup &GroupRecord()
{
    static HeldGroup held;
    return held;
}

}  // namespace

namespace qarnsim {

bool ParseAccountId(const std::string &text, unsigned int &id)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    unsigned long value = strtoul(text.c_str(), nullptr, 10);
    if (errno != 0 || value > UINT_MAX) {
        return false;
    }
    id = static_cast<unsigned int>(value);
    return true;
}

bool SeedAccounts()
{
    return WriteFileAtomic(DevicePath(kUsersPath),
                           "admin:1024:101\n"
                           "alice:1025:100\n"
                           "guest:1026:100\n") &&
           WriteFileAtomic(DevicePath(kGroupsPath),
                           "administrators:101\n"
                           "users:100\n") &&
           SeedChrootRules();
}

bool UserNameById(unsigned int uid, std::string &name)
{
    Account found;
    if (!FindById(kUsersPath, 2, uid, found)) {
        return false;
    }
    name = found.name;
    return true;
}

bool GroupNameById(unsigned int gid, std::string &name)
{
    Account found;
    if (!FindById(kGroupsPath, 1, gid, found)) {
        return false;
    }
    name = found.name;
    return true;
}

}  // namespace qarnsim

extern "C" {

int QARNUserGet(const char *name, PQARNUSER *puser)
{
    if (Enter("QARNUserGet", {Arg(name)})) {
        return -1;
    }
    if (!name || !puser) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    Account found;
    if (!FindByName(kUsersPath, 2, name, found)) {
        return -1;
    }
    HeldUser &held = UserRecord();
    held.name = found.name;
    held.record.szName = &held.name[0];
    held.record.uid = found.ids[0];
    held.record.gid = found.ids[1];
    *puser = &held.record;
    return 0;
}

int QARNGroupGet(const char *name, PQARNGROUP *pgroup)
{
    if (Enter("QARNGroupGet", {Arg(name)})) {
        return -1;
    }
    if (!name || !pgroup) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    Account found;
    if (!FindByName(kGroupsPath, 1, name, found)) {
        return -1;
    }
    HeldGroup &held = GroupRecord();
    held.name = found.name;
    held.record.szName = &held.name[0];
    held.record.gid = found.ids[0];
    *pgroup = &held.record;
    return 0;
}

}  // extern "C"
