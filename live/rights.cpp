// Session ids, home folders and the shares' POSIX ACLs (libacl), applied
// through descriptors opened beneath the device root.
#include "live/rights.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "live/beneath.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

// Folders deeper than this inside a share keep the rights they have.
const int kMaxDepth = 64;

enum Access { kNone, kReadOnly, kReadWrite, kTraverse };

// 4 is no access, 2 read-write, 1 read-only; any other privilege is taken
// as read-only, the cautious reading of a value the store may hold.
Access AccessOf(int privilege)
{
    if (privilege == 4) {
        return kNone;
    }
    return privilege == 2 ? kReadWrite : kReadOnly;
}

struct Entry {
    unsigned int uid;
    Access access;
};

class AclText {
public:
    explicit AclText(const std::string &text) : acl_(acl_from_text(text.c_str())) {}
    ~AclText()
    {
        if (acl_) {
            acl_free(acl_);
        }
    }
    AclText(const AclText &) = delete;
    AclText &operator=(const AclText &) = delete;
    acl_t Get() const { return acl_; }

private:
    acl_t acl_;
};

std::string Bits(unsigned int bits)
{
    std::string text = "---";
    if (bits & 4) text[0] = 'r';
    if (bits & 2) text[1] = 'w';
    if (bits & 1) text[2] = 'x';
    return text;
}

std::string Named(const std::vector<Entry> &entries, bool directory)
{
    std::string text;
    for (const Entry &entry : entries) {
        const char *bits = "---";
        switch (entry.access) {
        case kReadWrite:
            bits = directory ? "rwx" : "rw-";
            break;
        case kReadOnly:
            bits = directory ? "r-x" : "r--";
            break;
        case kTraverse:
            bits = directory ? "--x" : "---";
            break;
        case kNone:
            continue;
        }
        text += ",u:" + std::to_string(entry.uid) + ":" + bits;
    }
    return text;
}

bool SetAcl(int fd, acl_type_t type, const std::string &text)
{
    AclText acl(text);
    if (!acl.Get() || acl_valid(acl.Get()) != 0) {
        errno = EINVAL;
        return false;
    }
    if (type == ACL_TYPE_ACCESS) {
        return acl_set_fd(fd, acl.Get()) == 0;
    }
    // The default ACL has no descriptor call; the descriptor's own entry in
    // /proc names exactly the opened folder, never a path to resolve again.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    return acl_set_file(self.c_str(), ACL_TYPE_DEFAULT, acl.Get()) == 0;
}

// The entries of a folder or file inside a share: the named entries,
// limited by the group bits, which stay the mode's.
bool RenewInner(int fd, const struct stat &st, const std::vector<Entry> &entries,
                const std::string &defaults)
{
    bool directory = S_ISDIR(st.st_mode);
    unsigned int mode = st.st_mode & 0777;
    std::string text = "u::" + Bits(mode >> 6) + ",g::" + Bits((mode >> 3) & 7) +
                       ",o::" + Bits(mode & 7) + Named(entries, directory) +
                       ",m::" + Bits((mode >> 3) & 7);
    return SetAcl(fd, ACL_TYPE_ACCESS, text) &&
           (!directory || SetAcl(fd, ACL_TYPE_DEFAULT, defaults));
}

// Renews the rights below a share's folder. It passes by links, devices,
// FIFOs, sockets, other file systems and files with more than one name.
void RenewTree(int dirFd, dev_t device, int depth, const std::vector<Entry> &entries,
               const std::string &defaults, const std::string &where)
{
    if (depth > kMaxDepth) {
        return;
    }
    int listFd = dup(dirFd);
    DIR *dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0) {
            close(listFd);
        }
        return;
    }
    while (struct dirent *item = readdir(dir)) {
        std::string name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_dev != device || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
            continue;  // links, other file systems, devices, FIFOs, sockets
        }
        Fd fd = OpenEntryBeneath(dirFd, name.c_str(), S_ISDIR(st.st_mode));
        if (!fd.Valid() || fstat(fd.Get(), &st) != 0) {
            continue;
        }
        // A file with another name may have it outside the root (a hard
        // link planted into the share): the share's rights would reach the
        // file there too, so it keeps the rights it has.
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
            fprintf(stderr, "live mode: %s/%s has %lu names (hard links); its rights "
                            "are left as they are\n",
                    where.c_str(), name.c_str(), static_cast<unsigned long>(st.st_nlink));
            continue;
        }
        if (!RenewInner(fd.Get(), st, entries, defaults)) {
            fprintf(stderr, "live mode: cannot set the rights of %s/%s: %s\n",
                    where.c_str(), name.c_str(), strerror(errno));
        }
        if (S_ISDIR(st.st_mode)) {
            RenewTree(fd.Get(), device, depth + 1, entries, defaults, where + "/" + name);
        }
    }
    closedir(dir);
}

bool IsHomes(const std::string &devicePath)
{
    return devicePath == "/volume1/homes";
}

}  // namespace

bool SessionId(unsigned int deviceId, unsigned int &sessionId)
{
    if (deviceId == 0 || deviceId >= kDeviceIdLimit) {
        return false;
    }
    sessionId = kIdBase + deviceId;
    return true;
}

bool SessionIdsFree(const std::vector<Login> &logins)
{
    std::vector<unsigned int> ids = {kAnonymousId};
    for (const Login &login : logins) {
        unsigned int id = 0;
        if (SessionId(login.uid, id)) {
            ids.push_back(id);
        }
        if (SessionId(login.gid, id)) {
            ids.push_back(id);
        }
    }
    auto inUse = [&ids](unsigned int id) {
        return id >= kAnonymousId && std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    // One pass over every account source of the machine (files, systemd,
    // a directory service) rather than one lookup per id.
    std::string holder;
    setpwent();
    while (struct passwd *account = getpwent()) {
        if (inUse(account->pw_uid)) {
            holder = "account " + std::string(account->pw_name) + " holds the id " +
                     std::to_string(account->pw_uid);
            break;
        }
    }
    endpwent();
    setgrent();
    while (holder.empty()) {
        struct group *group = getgrent();
        if (!group) {
            break;
        }
        if (inUse(group->gr_gid)) {
            holder = "group " + std::string(group->gr_name) + " holds the id " +
                     std::to_string(group->gr_gid);
        }
    }
    endgrent();
    if (!holder.empty()) {
        fprintf(stderr, "live mode: the machine %s that a device account's sessions "
                        "would get; no daemon starts\n", holder.c_str());
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    return true;
}

bool PrepareHome(const Login &login, bool create, std::string &devicePath)
{
    devicePath.clear();
    unsigned int uid = 0;
    unsigned int gid = 0;
    if (!SessionId(login.uid, uid) || !SessionId(login.gid, gid)) {
        return false;
    }
    std::string path = "/volume1/homes/" + login.name;
    Fd home = OpenDirectoryBeneath(path);
    if (!home.Valid() && errno == ENOENT && create) {
        home = MakeDirectoryBeneath(path, 0700);
    }
    if (!home.Valid()) {
        if (errno == ENOENT) {
            return true;
        }
        fprintf(stderr, "live mode: the home folder %s of %s is refused: %s; the "
                        "login is unusable\n", path.c_str(), login.name.c_str(),
                WhyRefused(errno).c_str());
        return false;
    }
    struct stat st;
    if (fstat(home.Get(), &st) != 0) {
        return false;
    }
    if (st.st_uid != uid || st.st_gid != gid) {
        // Given to its account for the first time (or back to it): private.
        if (fchown(home.Get(), uid, gid) != 0 || fchmod(home.Get(), 0700) != 0) {
            fprintf(stderr, "live mode: cannot give %s to %s: %s\n", path.c_str(),
                    login.name.c_str(), strerror(errno));
            return false;
        }
    }
    devicePath = path;
    return true;
}

bool UsableFolder(const std::string &devicePath)
{
    Fd fd = OpenDirectoryBeneath(devicePath);
    if (!fd.Valid()) {
        fprintf(stderr, "live mode: the folder %s is refused: %s\n", devicePath.c_str(),
                WhyRefused(errno).c_str());
        return false;
    }
    return true;
}

bool GiveVolumeToRoot()
{
    // Whichever account made it and under whatever umask: the sessions pass
    // through it to their shares, and the SFTP confinement takes only a
    // folder that root alone may write.
    Fd volume = OpenDirectoryBeneath("/volume1");
    struct stat volumeStat;
    if (volume.Valid() && fstat(volume.Get(), &volumeStat) == 0 &&
        (volumeStat.st_uid != 0 || volumeStat.st_gid != 0 || (volumeStat.st_mode & 07777) != 0755) &&
        (fchown(volume.Get(), 0, 0) != 0 || fchmod(volume.Get(), 0755) != 0)) {
        fprintf(stderr, "live mode: cannot give the volume /volume1 to root: %s\n",
                strerror(errno));
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    return true;
}

bool RenewShareRights()
{
    std::vector<Login> logins;
    KeyValueFile ftp;
    int umask = 1;
    return LoadLogins(logins) && ftp.Load("/etc/ftp.conf") && ftp.ReadInt("umask", umask) &&
           ApplyShareRights(logins, umask != 0);
}

bool ApplyShareRights(const std::vector<Login> &logins, bool umaskOn)
{
    std::vector<ShareAccess> shares;
    if (!LoadShares(shares)) {
        return false;
    }
    if (!GiveVolumeToRoot()) {
        return false;
    }
    for (const ShareAccess &share : shares) {
        if (share.devicePath == "/volume1") {
            continue;  // the volume itself stays root's, as the SFTP confinement needs
        }
        Fd folder = OpenDirectoryBeneath(share.devicePath);
        if (!folder.Valid()) {
            fprintf(stderr, "live mode: the share %s is refused: %s is not usable (%s)\n",
                    share.name.c_str(), share.devicePath.c_str(), WhyRefused(errno).c_str());
            continue;
        }
        std::vector<Entry> entries;
        auto add = [&](const std::string &name, unsigned int uid, bool hasHome) {
            Access access = kNone;
            bool listed = false;
            for (const auto &privilege : share.privileges) {
                if (privilege.first == name) {
                    access = AccessOf(privilege.second);
                    listed = true;
                    break;
                }
            }
            if (!listed || access == kNone) {
                // Every account reaches its own home through the homes folder.
                access = hasHome && IsHomes(share.devicePath) ? kTraverse : kNone;
            }
            entries.push_back({uid, access});
        };
        for (const Login &login : logins) {
            unsigned int uid = 0;
            if (SessionId(login.uid, uid)) {
                add(login.name, uid, true);
            }
        }
        add("ftp", kAnonymousId, false);

        // Inside, traversal-only entries give nothing: a home is its owner's.
        std::vector<Entry> inner;
        for (const Entry &entry : entries) {
            if (entry.access != kTraverse) {
                inner.push_back(entry);
            }
        }
        std::string open = umaskOn ? "r-x" : "rwx";
        std::string defaults = "u::rwx,g::" + open + ",o::" + open + Named(inner, true) +
                               ",m::" + open;
        // The share folder itself: root's, closed to everyone but the named.
        if (fchown(folder.Get(), 0, 0) != 0 ||
            !SetAcl(folder.Get(), ACL_TYPE_ACCESS,
                    "u::rwx,g::---,o::---" + Named(entries, true) + ",m::rwx") ||
            !SetAcl(folder.Get(), ACL_TYPE_DEFAULT, defaults)) {
            fprintf(stderr, "live mode: cannot set the rights of the share %s: %s\n",
                    share.name.c_str(), strerror(errno));
            SIM_ERROR(kErrDaemonSetup);
            return false;
        }
        struct stat st;
        if (fstat(folder.Get(), &st) == 0) {
            RenewTree(folder.Get(), st.st_dev, 1, inner, defaults, share.devicePath);
        }
    }
    return true;
}

}  // namespace live
}  // namespace qarnsim
