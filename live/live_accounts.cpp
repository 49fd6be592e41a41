// The device's accounts, shares and chroot rules as the live daemons need
// them, read from the stores outside the call journal, and the login
// password store /etc/passwords.conf: one NAME:HASH line per account, HASH
// a crypt(3) SHA-512 hash ("$6$..."). Passwords are never stored in the
// clear; scripts/passwd sets one. A missing store is seeded with the
// sample accounts' sample passwords, as hashes.
#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <crypt.h>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "live/internal.h"
#include "live/live.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

// Turns text stores under /etc of the device root into the lists and folders that the live daemons
// are set up from, and writes new password hashes back. Reads go through ReadStore, which drops
// blank and # lines; the loaders then split and check what is left. LoadLogins joins the user
// store with the password store by name, so SetLoginPassword can use it to test that an account
// exists before it rewrites the hashes. Nothing is cached: a call reads its store again and sees
// the latest saved state. The last functions choose the sessions' system account, the listen
// address and the account files' modes.
const char kPasswordsPath[] = "/etc/passwords.conf";
const char kUsersPath[] = "/etc/users.conf";
const char kSharesPath[] = "/etc/shares.conf";
const char kRulesPath[] = "/etc/ftp_chroot.conf";
const char kLivePath[] = "/etc/live.conf";

// Hashes of the sample passwords admin-live, alice-live and guest-live
// (README, "Live mode").
const char kSamplePasswords[] =
    "admin:$6$4lMpME1iITSrW/ji$z8ALo/fJ66QJnBJEUVq5Z0wuqv1JQV2FHEEK4FPy1kfGSldXi2pUP/"
    "8WRapmvfjs.N90LfmBTM6SmT8yKpRpE0\n"
    "alice:$6$LEj/tSRl91G2Xval$8ZN02lVgMuN6oybCr0MX2n5fXtOM2S9sHKVUgNckTlYUlC9pISqSLXjPOrj3"
    "UjaqzUkNIBxNIGe7ukIyChiGM.\n"
    "guest:$6$eR00zIJxjhKIJ/B7$32rPeRjmkglyKbr7LRFOwHHyGIqD6rR1lTzyppAf1YT8hzpesIgXQ1kiNMPt"
    "UBTmlz4QPlVz74M4YMiAYIjoG0\n";

bool ReadStore(const char *devicePath, std::vector<std::string> &lines)
{
    std::string content;
    if (!ReadFile(DevicePath(devicePath), content)) {
        return false;
    }
    // Cleared after the read has worked, so a failed read leaves the caller's list as it was.
    lines.clear();
    for (const std::string &line : SplitLines(content)) {
        if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
    }
    return true;
}

// A name that can stand in passwd, shadow and the daemons' files as it is.
bool PlainName(const std::string &name)
{
    // A leading '-' could pass for an option on a command line, and a leading '.' would let "."
    // and ".." through, which matters because LoginHome puts the name into a path.
    if (name.empty() || name.size() > 32 || name[0] == '-' || name[0] == '.') {
        return false;
    }
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789._-") == std::string::npos;
}

// A share folder that stays inside the device root: no ".." component.
bool InsideRoot(const std::string &path)
{
    // "/volume1/../etc" fails the find and "/volume1/.." fails the compare, while "/volume1/..x"
    // passes. The size test must come before the compare: for "/a" the unsigned size - 3 would
    // wrap and compare would throw.
    return path.size() > 1 && path[0] == '/' && path.find("/../") == std::string::npos &&
           (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
}

// A crypt(3) hash of the forms $6$, $5$ or $y$ without separators.
bool PlainHash(const std::string &hash)
{
    return hash.size() > 3 && hash[0] == '$' && hash.find_first_of(":\n\r ") == std::string::npos;
}

bool LoadPasswords(std::vector<std::pair<std::string, std::string>> &hashes)
{
    std::string path = DevicePath(kPasswordsPath);
    if (path.empty()) {
        SIM_ERROR(kErrNoSuchFile);
        return false;
    }
    // Seeds a store that does not exist; one that exists but is empty stays empty and gives no
    // hashes.
    if (access(path.c_str(), F_OK) != 0 && !WritePrivateFile(path, kSamplePasswords, 0600)) {
        return false;
    }
    std::vector<std::string> lines;
    if (!ReadStore(kPasswordsPath, lines)) {
        return false;
    }
    hashes.clear();
    for (const std::string &line : lines) {
        size_t colon = line.find(':');
        // One malformed line fails the whole load. SetLoginPassword relies on this, since it
        // writes the file again from the parsed entries and would otherwise lose that line.
        if (colon == std::string::npos || !PlainHash(line.substr(colon + 1))) {
            SIM_ERROR(kErrBadFormat);
            return false;
        }
        hashes.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    return true;
}

}  // namespace

// Fails on a malformed user line, and logins may then hold the accounts read before it. An account
// without a stored hash is still listed, with an empty hash; WriteLogins leaves it out of the FTP
// logins.
bool LoadLogins(std::vector<Login> &logins)
{
    std::vector<std::pair<std::string, std::string>> hashes;
    std::vector<std::string> lines;
    if (!LoadPasswords(hashes) || !ReadStore(kUsersPath, lines)) {
        return false;
    }
    logins.clear();
    for (const std::string &line : lines) {
        std::vector<std::string> fields = Split(line, ':');
        Login login;
        if (fields.size() != 3 || !ParseAccountId(fields[1], login.uid) ||
            !ParseAccountId(fields[2], login.gid)) {
            SIM_ERROR(kErrBadFormat);
            return false;
        }
        login.name = fields[0];
        if (!PlainName(login.name)) {
            continue;  // cannot be a login name of the daemons
        }
        bool seen = false;
        for (const Login &earlier : logins) {
            seen = seen || earlier.name == login.name;
        }
        if (seen) {
            continue;  // the first line of a name wins
        }
        for (const auto &hash : hashes) {
            if (hash.first == login.name) {
                login.hash = hash.second;
                break;
            }
        }
        logins.push_back(login);
    }
    return true;
}

bool ShareDirectory(const std::string &share, std::string &directory)
{
    std::vector<std::string> lines;
    if (!ReadStore(kSharesPath, lines)) {
        return false;
    }
    for (const std::string &line : lines) {
        std::vector<std::string> fields = Split(line, '|');
        if (fields.size() == 3 && fields[0] == share && InsideRoot(fields[1])) {
            directory = fields[1];
            return true;
        }
    }
    SIM_ERROR(kErrNotFound);
    return false;
}

// False also covers an unknown share and an unreadable store, so the FTP daemon then starts with
// anonymous uploads off.
bool AnonymousMayWrite(const std::string &share)
{
    std::vector<std::string> lines;
    if (!ReadStore(kSharesPath, lines)) {
        return false;
    }
    for (const std::string &line : lines) {
        std::vector<std::string> fields = Split(line, '|');
        if (fields.size() == 3 && fields[0] == share) {
            for (const std::string &privilege : Split(fields[2], ',')) {
                // The whole item must match: "ftp=1,ftp=2" grants writing, "ftp=20" does not.
                if (privilege == "ftp=2") {
                    return true;
                }
            }
        }
    }
    return false;
}

bool AnonymousMayWriteSomewhere()
{
    std::vector<ShareAccess> shares;
    if (!LoadShares(shares)) {
        return false;
    }
    for (const ShareAccess &share : shares) {
        for (const auto &privilege : share.privileges) {
            if (privilege.first == "ftp") {
                if (privilege.second == 2) {
                    return true;
                }
                break;  // the first item of a name counts
            }
        }
    }
    return false;
}

bool LoadShares(std::vector<ShareAccess> &shares)
{
    std::vector<std::string> lines;
    if (!ReadStore(kSharesPath, lines)) {
        return false;
    }
    shares.clear();
    for (const std::string &line : lines) {
        std::vector<std::string> fields = Split(line, '|');
        if (fields.size() != 3 || !InsideRoot(fields[1])) {
            continue;
        }
        ShareAccess share;
        share.name = fields[0];
        share.devicePath = fields[1];
        for (const std::string &item : Split(fields[2], ',')) {
            size_t equals = item.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == item.size()) {
                continue;
            }
            char *stop = nullptr;
            long privilege = strtol(item.c_str() + equals + 1, &stop, 10);
            if (stop && *stop == '\0' && privilege >= INT_MIN && privilege <= INT_MAX) {
                share.privileges.emplace_back(item.substr(0, equals),
                                              static_cast<int>(privilege));
            }
        }
        shares.push_back(share);
    }
    return true;
}

// Keeps the store's order, which LoginHome depends on: it takes the first matching user rule, then
// the first matching group rule.
bool LoadChrootRules(std::vector<ChrootRule> &rules)
{
    std::vector<std::string> lines;
    if (!ReadStore(kRulesPath, lines)) {
        return false;
    }
    rules.clear();
    for (const std::string &line : lines) {
        size_t first = line.find(':');
        size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        ChrootRule rule;
        if (second == std::string::npos ||
            !ParseAccountId(line.substr(first + 1, second - first - 1), rule.id)) {
            continue;  // the rule listing skips it as well
        }
        std::string kind = line.substr(0, first);
        if (kind != "user" && kind != "group") {
            continue;
        }
        rule.isUser = kind == "user";
        rule.path = line.substr(second + 1);
        rules.push_back(rule);
    }
    return true;
}

// Changes the store alone; the FTP login database takes the new hash when PrepareFtpDaemon next
// builds it.
bool SetLoginPassword(const std::string &user, const std::string &password)
{
    std::vector<Login> logins;
    if (!LoadLogins(logins)) {
        return false;
    }
    bool known = false;
    for (const Login &login : logins) {
        known = known || login.name == user;
    }
    if (!known || password.empty() || HasControlCharacter(password)) {
        // An unknown account is reported as such even when the password is unusable too.
        SIM_ERROR(known ? kErrBadArgument : kErrNotFound);
        return false;
    }
    // SHA-512 crypt with a salt from the system's random source.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    struct crypt_data data;
    memset(&data, 0, sizeof(data));
    // The null pointer for random bytes makes libcrypt draw the salt itself, and the count 0
    // selects its default cost.
    if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof(salt))) {
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    const char *hash = crypt_r(password.c_str(), salt, &data);
    // crypt_r can report failure with a string that starts with '*' instead of a null pointer, so
    // the first character is tested as well.
    if (!hash || hash[0] != '$' || !PlainHash(hash)) {
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    std::vector<std::pair<std::string, std::string>> hashes;
    if (!LoadPasswords(hashes)) {
        return false;
    }
    std::string content;
    bool replaced = false;
    for (const auto &entry : hashes) {
        // Duplicate entries of the user all get the new hash. The rewritten file has no comments
        // or blank lines, because ReadStore dropped them.
        bool mine = entry.first == user;
        content += entry.first + ":" + (mine ? std::string(hash) : entry.second) + "\n";
        replaced = replaced || mine;
    }
    if (!replaced) {
        content += user + ":" + hash + "\n";
    }
    // hash points into data, so this must wait until content holds its copy.
    memset(&data, 0, sizeof(data));
    return WritePrivateFile(DevicePath(kPasswordsPath), content, 0600);
}

bool ListenAddress(std::string &address)
{
    address = "127.0.0.1";
    std::string path = DevicePath(kLivePath);
    if (path.empty() || access(path.c_str(), F_OK) != 0) {
        return true;
    }
    KeyValueFile file;
    if (!file.Load(kLivePath)) {
        return false;
    }
    std::string stored = file.Get("listen_address", address);
    // A numeric address only, in its canonical spelling: it goes into the
    // daemons' command line and configuration as it is.
    unsigned char bytes[sizeof(struct in6_addr)];
    char text[INET6_ADDRSTRLEN];
    int family = inet_pton(AF_INET, stored.c_str(), bytes) == 1    ? AF_INET
                 : inet_pton(AF_INET6, stored.c_str(), bytes) == 1 ? AF_INET6
                                                                    : 0;
    if (family == 0 || !inet_ntop(family, bytes, text, sizeof(text))) {
        fprintf(stderr, "device simulator: listen_address \"%s\" in %s is no numeric IPv4 "
                        "or IPv6 address\n", stored.c_str(), path.c_str());
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(reinterpret_cast<struct in6_addr *>(bytes))) {
        fprintf(stderr, "device simulator: listen_address %s in %s is a link-local address, "
                        "which needs an interface: give \"::\" or another address\n",
                text, path.c_str());
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    address = text;
    return true;
}

// StartDaemon binds these three files over /etc/passwd, /etc/group and /etc/shadow in the daemon's
// namespace, so they must exist before it runs. Writing stops at the first failure, with the
// earlier files already replaced.
bool WriteAccountFiles(const std::string &dir, const std::string &passwd,
                       const std::string &group, const std::string &shadow)
{
    return WritePrivateFile(dir + "/passwd", passwd, 0644) &&
           WritePrivateFile(dir + "/group", group, 0644) &&
           WritePrivateFile(dir + "/shadow", shadow, 0600);
}

}  // namespace live

bool SetLoginPassword(const std::string &user, const std::string &password)
{
    return live::SetLoginPassword(user, password);
}

}  // namespace qarnsim
