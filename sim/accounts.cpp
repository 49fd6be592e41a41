// The device's accounts: users in /etc/users.conf, one per line as
//   NAME:UID:GID
// and groups in /etc/groups.conf, one per line as
//   NAME:GID
// with blank lines and lines starting with '#' ignored. The first line of a
// name (or of an id) wins. Each file is parsed once while it is unchanged
// and its accounts are looked up by name and by id through an index.
//
// A lookup hands out a record that the simulator holds, one per kind: each
// lookup refills it and points the caller's slot at it, so a caller that
// passes the same slot to every lookup frees nothing and leaks nothing. A
// record stays valid until the next lookup of its kind.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/account.h"
#include "sim/index.h"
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
    unsigned int ids[2] = {0, 0};
};

}  // namespace

bool qarnsim::ParseAccountId(const char *text, const char *end, unsigned int &id)
{
    if (text == end) {
        return false;
    }
    unsigned long long value = 0;
    for (const char *c = text; c < end; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned int>(*c - '0');
        if (value > UINT_MAX) {
            return false;
        }
    }
    id = static_cast<unsigned int>(value);
    return true;
}

namespace {

// Parses "NAME:ID[:ID...]" with exactly `idCount` ids.
bool ParseAccount(const std::string &line, size_t idCount, Account &account)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    account.name.assign(line, 0, colon);
    size_t count = 0;
    const char *end = line.data() + line.size();
    const char *field = line.data() + colon + 1;
    while (true) {
        const char *stop = static_cast<const char *>(memchr(field, ':', end - field));
        unsigned int id = 0;
        if (!ParseAccountId(field, stop ? stop : end, id)) {
            return false;
        }
        if (count == idCount) {
            return false;
        }
        account.ids[count++] = id;
        if (!stop) {
            break;
        }
        field = stop + 1;
    }
    return count == idCount;
}

// An accounts file, parsed, with its accounts by name and by id (the first
// line of a name or an id wins): a few words per account rather than a
// node per account and key.
struct Accounts {
    std::vector<Account> list;
    NameIndex byName;
    IdIndex byId;
};

// Parses an accounts file whose lines hold `idCount` ids; false with the
// pending error set on a malformed line.
bool ParseAccounts(const std::string &content, size_t idCount, Accounts &accounts)
{
    accounts.list.reserve(static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
    size_t start = 0;
    std::string line;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        line.assign(content, start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        Account account;
        if (!ParseAccount(line, idCount, account)) {
            SIM_ERROR(kErrBadFormat);
            return false;
        }
        accounts.list.push_back(std::move(account));
    }
    accounts.list.shrink_to_fit();
    const std::vector<Account> &list = accounts.list;
    uint32_t count = static_cast<uint32_t>(list.size());
    accounts.byName.Build(list);
    accounts.byId.Build(count, [&list](uint32_t i) { return list[i].ids[0]; });
    return true;
}

bool ParseUsers(const std::string &content, Accounts &accounts)
{
    return ParseAccounts(content, 2, accounts);
}

bool ParseGroups(const std::string &content, Accounts &accounts)
{
    return ParseAccounts(content, 1, accounts);
}

// The parsed accounts file; null with the pending error set.
const Accounts *LoadAccounts(const char *devicePath)
{
    static StoreCache<Accounts> users(ParseUsers);
    static StoreCache<Accounts> groups(ParseGroups);
    return (strcmp(devicePath, kUsersPath) == 0 ? users : groups).Get(devicePath);
}

// The first account in file order whose name is `name`; null with the
// pending error set.
const Account *FindByName(const char *devicePath, const char *name)
{
    const Accounts *accounts = LoadAccounts(devicePath);
    if (!accounts) {
        return nullptr;
    }
    const Account *found = accounts->byName.Find(accounts->list, name);
    if (!found) {
        SIM_ERROR(kErrNotFound);
    }
    return found;
}

// The first account in file order whose (first) id is `id`; null with the
// pending error set.
const Account *FindById(const char *devicePath, unsigned int id)
{
    const Accounts *accounts = LoadAccounts(devicePath);
    if (!accounts) {
        return nullptr;
    }
    uint32_t position = 0;
    if (!accounts->byId.Find(id, position)) {
        SIM_ERROR(kErrNotFound);
        return nullptr;
    }
    return &accounts->list[position];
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

// The record that a lookup hands out, one per thread, as the platform
// keeps one per caller.
HeldUser &UserRecord()
{
    thread_local HeldUser held;
    return held;
}

HeldGroup &GroupRecord()
{
    thread_local HeldGroup held;
    return held;
}

}  // namespace

namespace qarnsim {

bool ParseAccountId(const std::string &text, unsigned int &id)
{
    return ParseAccountId(text.data(), text.data() + text.size(), id);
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

const std::string *UserNameOf(unsigned int uid)
{
    const Account *found = FindById(kUsersPath, uid);
    return found ? &found->name : nullptr;
}

const std::string *GroupNameOf(unsigned int gid)
{
    const Account *found = FindById(kGroupsPath, gid);
    return found ? &found->name : nullptr;
}

}  // namespace qarnsim

extern "C" {

int QARNUserGet(const char *name, PQARNUSER *puser)
{
    if (Enter("QARNUserGet", [&] { return Args{Arg(name)}; })) {
        return -1;
    }
    if (!name || !puser) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    const Account *found = FindByName(kUsersPath, name);
    if (!found) {
        return -1;
    }
    HeldUser &held = UserRecord();
    held.name = found->name;
    held.record.szName = &held.name[0];
    held.record.uid = found->ids[0];
    held.record.gid = found->ids[1];
    *puser = &held.record;
    return 0;
}

int QARNGroupGet(const char *name, PQARNGROUP *pgroup)
{
    if (Enter("QARNGroupGet", [&] { return Args{Arg(name)}; })) {
        return -1;
    }
    if (!name || !pgroup) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    const Account *found = FindByName(kGroupsPath, name);
    if (!found) {
        return -1;
    }
    HeldGroup &held = GroupRecord();
    held.name = found->name;
    held.record.szName = &held.name[0];
    held.record.gid = found->ids[0];
    *pgroup = &held.record;
    return 0;
}

}  // extern "C"
