// The live SFTP daemon: a second OpenSSH sshd with its own configuration,
// host key, pid file and log under <root>/live/sftp/, serving internal-sftp
// only, on the port of the SFTP store. It never reads the machine's sshd
// configuration or keys.
//
// Its logins are the device's accounts, by password (when the account has
// one and its password login is on), by key or by certificate
// (sftp_pubkey.h); their sessions run
// with their own session ids (rights.h), confined to the device's volume
// (bound at /run/qarn-volume in the daemon's namespace, a path whose every
// component is root's, as sshd's chroot wants), starting in their home
// folder.
#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "defence/defence.h"
#include "live/account_keys.h"
#include "live/internal.h"
#include "live/live.h"
#include "live/rights.h"
#include "live/sftp_pubkey.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

const char kSftpPath[] = "/etc/sftp.conf";
const char kSshd[] = "/usr/sbin/sshd";
const char kSshKeygen[] = "/usr/bin/ssh-keygen";

bool MakeHostKey(const std::string &dir, const std::string &type, std::string &keyFile)
{
    if (type != "ed25519" && type != "rsa" && type != "ecdsa") {
        fprintf(stderr, "live mode: unknown SFTP host key type %s\n", type.c_str());
        SIM_ERROR(kErrBadFormat);
        return false;
    }
    keyFile = dir + "/ssh_host_" + type + "_key";
    if (access(keyFile.c_str(), R_OK) == 0) {
        return true;
    }
    if (access(kSshKeygen, X_OK) != 0) {
        fprintf(stderr, "live mode: %s is not installed\n", kSshKeygen);
        SIM_ERROR(kErrDaemonMissing);
        return false;
    }
    return RunProgram({kSshKeygen, "-q", "-t", type, "-N", "", "-C", "qarn-nas", "-f", keyFile},
                      dir + "/setup.log");
}

const char kExtraUsersLibrary[] = "/usr/lib/libnss_extrausers.so.2";

// The login folder <dir>/logins (passwd, shadow, group of the logins) and
// the nsswitch.conf beside it that makes the daemon read it after its own
// account files. Each file is replaced whole; the logins whose lines
// changed or went are `changed`.
bool WriteLoginFolder(const std::string &dir, const std::string &passwd,
                      const std::string &shadow, const std::string &group,
                      std::vector<ChangedLogin> &changed)
{
    changed.clear();
    if (access(kExtraUsersLibrary, R_OK) != 0 || access(kExtraUsersFolder, X_OK) != 0) {
        fprintf(stderr, "device simulator: libnss-extrausers is not installed "
                        "(scripts/install-deps)\n");
        SIM_ERROR(kErrDaemonMissing);
        return false;
    }
    std::string folder = dir + "/logins";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        SIM_ERROR(kErrIo);
        return false;
    }
    std::string oldPasswd;
    std::string oldShadow;
    bool known = access((folder + "/passwd").c_str(), R_OK) == 0 &&
                 access((folder + "/shadow").c_str(), R_OK) == 0 &&
                 ReadFile(folder + "/passwd", oldPasswd) && ReadFile(folder + "/shadow", oldShadow);
    // A login needs its lines in both files: in between, a login being
    // added or removed is refused, and a password is the shadow's alone.
    if (!WritePrivateFile(folder + "/group", group, 0644) ||
        !WritePrivateFile(folder + "/shadow", shadow, 0600) ||
        !WritePrivateFile(folder + "/passwd", passwd, 0644) ||
        !WritePrivateFile(dir + "/nsswitch.conf",
                          "# Generated for the SFTP daemon's namespace; edits are lost.\n"
                          "passwd: files extrausers\n"
                          "group: files extrausers\n"
                          "shadow: files extrausers\n"
                          "hosts: files\n",
                          0644)) {
        return false;
    }
    if (known) {
        changed = ChangedLogins(oldPasswd, passwd, 2, oldShadow, shadow);
        NarrowPasswordSwitches(changed, oldPasswd, passwd, oldShadow, shadow);
    }
    return true;
}

}  // namespace

bool PrepareSftpDaemon(Daemon &daemon)
{
    KeyValueFile file;
    int port = 0;
    int maxSessions = 0;
    int idleTimeout = 0;
    std::string address;
    std::string dir = DaemonDir("sftp");
    if (dir.empty() || !file.Load(kSftpPath) || !file.ReadInt("portnum", port) ||
        !file.ReadInt("max_sessions", maxSessions) ||
        !file.ReadInt("idle_timeout", idleTimeout) || !ListenAddress(address)) {
        return false;
    }
    if (port < 1 || port > 65535) {
        SIM_ERROR(kErrBadFormat);
        return false;
    }
    std::string keyFile;
    if (!MakeHostKey(dir, file.Get("host_key_type", "ed25519"), keyFile)) {
        return false;
    }
    if (!GiveVolumeToRoot()) {
        return false;
    }
    struct stat volumeStat;
    std::string volume = DevicePath("/volume1");
    if (stat(volume.c_str(), &volumeStat) != 0 || volumeStat.st_uid != 0 ||
        (volumeStat.st_mode & 022) != 0) {
        fprintf(stderr,
                "live mode: %s must be a folder of root that only root may write, "
                "for the SFTP confinement\n",
                volume.c_str());
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }

    // sshd's privilege separation runs as the machine's "sshd" account.
    struct passwd *privsep = getpwnam("sshd");
    if (!privsep) {
        fprintf(stderr, "live mode: the machine has no sshd account (openssh-server)\n");
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    // The namespace's own account files hold root and the privilege
    // separation account only, and never change; the logins live in the
    // login folder (libnss-extrausers), which sshd reads at every login, so
    // that a changed login is a file replaced there rather than a renewed
    // daemon. A fixed day of the last change: no password ever expires.
    std::string passwd = "root:x:0:0:root:/root:/usr/sbin/nologin\n"
                         "sshd:x:" + std::to_string(privsep->pw_uid) + ":" +
                         std::to_string(privsep->pw_gid) + "::/run/sshd:/usr/sbin/nologin\n";
    std::string group = "root:x:0:\n";
    if (privsep->pw_gid != 0) {
        group += "sshd:x:" + std::to_string(privsep->pw_gid) + ":\n";
    }
    std::string shadow = "root:*:19000:0:99999:7:::\n"
                         "sshd:*:19000:0:99999:7:::\n";
    std::vector<Login> logins;
    if (!LoadLogins(logins) || !SessionIdsFree(logins)) {
        return false;
    }
    std::string loginPasswd;
    std::string loginShadow;
    std::vector<std::string> loginNames;
    for (const Login &login : logins) {
        unsigned int uid = 0;
        unsigned int gid = 0;
        // An account without a password still logs in by key or
        // certificate; "*" is no password and, unlike "!", no lock.
        if (login.name == "root" || login.name == "sshd" ||
            !SessionId(login.uid, uid) || !SessionId(login.gid, gid)) {
            continue;
        }
        std::string home;
        if (!PrepareHome(login, false, home)) {
            continue;  // a home that is a link: the login is unusable
        }
        // Inside the confinement the volume is "/".
        std::string start = home.empty() ? "/" : home.substr(std::string("/volume1").size());
        loginPasswd += login.name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) +
                       "::" + start + ":/usr/sbin/nologin\n";
        bool byPassword = !login.hash.empty() && PasswordLoginOn(login.name);
        loginShadow += login.name + ":" + (byPassword ? login.hash : std::string("*")) +
                       ":19000:0:99999:7:::\n";
        loginNames.push_back(login.name);
    }
    // The keys first: the login folder's group of key-only logins comes
    // from their stores.
    KeyLogins keyLogins;
    if (!WriteAccountFiles(dir, passwd, group, shadow) ||
        !WriteKeyLogins(dir + "/logins", loginNames, keyLogins) ||
        !WriteLoginFolder(dir, loginPasswd, loginShadow, KeyOnlyGroup(keyLogins.keyOnly),
                          daemon.changedLogins)) {
        return false;
    }
    daemon.endedKeys = keyLogins.ended;

    std::string config =
        "# Generated from the device's SFTP store at every start; edits are lost.\n"
        "Port " + std::to_string(port) + "\n"
        "ListenAddress " + address + "\n" +
        // sshd's socket on "::" takes IPv6 only: every address is both.
        (address == "::" ? "ListenAddress 0.0.0.0\n" : "") +
        "HostKey " + keyFile + "\n"
        "PidFile " + PidFile("sftp") + "\n"
        "UsePAM no\n"
        "PermitRootLogin no\n"
        + KeyLoginConfig() +
        "PasswordAuthentication yes\n"
        "KbdInteractiveAuthentication no\n"
        "PermitEmptyPasswords no\n"
        // Every account the namespace knows logs in but these two: the
        // logins are the login folder's.
        "DenyUsers root sshd\n"
        "ChrootDirectory /run/qarn-volume\n"
        "ForceCommand internal-sftp\n"
        "Subsystem sftp internal-sftp\n"
        "AllowTcpForwarding no\n"
        "AllowAgentForwarding no\n"
        "AllowStreamLocalForwarding no\n"
        "X11Forwarding no\n"
        "PermitTunnel no\n"
        "PermitTTY no\n"
        "PermitUserRC no\n"
        "UseDNS no\n"
        "LogLevel INFO\n";
    DefencePolicy policy;
    std::string policyError;
    if (!LoadDefencePolicy(policy, policyError)) {
        fprintf(stderr, "live mode: %s\n", policyError.c_str());
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    // Limits before login, from the defence policy.
    config += "MaxStartups " + std::to_string(policy.maxStartupsBegin) + ":" +
              std::to_string(policy.maxStartupsRate) + ":" +
              std::to_string(policy.maxStartupsFull) + "\n"
              "PerSourceMaxStartups " +
              (policy.perSourceMaxStartups > 0 ? std::to_string(policy.perSourceMaxStartups)
                                               : std::string("none")) + "\n"
              "MaxAuthTries " + std::to_string(policy.maxAuthTries) + "\n"
              "LoginGraceTime " + std::to_string(policy.loginGraceSeconds) + "s\n";
    if (maxSessions > 0) {
        config += "MaxSessions " + std::to_string(maxSessions) + "\n";
    }
    if (idleTimeout > 0) {
        // Every session channel (this sshd names them session:subsystem:sftp,
        // session:command, ...), and the connection once none is left.
        config += "ChannelTimeout session:*=" + std::to_string(idleTimeout) + "s\n"
                  "UnusedConnectionTimeout " + std::to_string(idleTimeout) + "s\n";
    }
    // Every session's file operations at level INFO, to the log collector
    // (the Match block applies to every login; last, as sshd wants).
    // The key-only logins (a group of the login folder): sshd offers them
    // no password, and their shadow line holds none.
    config += KeyOnlyMatch();
    config += "Match User *\n"
              "    ForceCommand internal-sftp -l INFO\n";
    std::string configFile = dir + "/sshd_config";
    if (!WritePrivateFile(configFile, config, 0600)) {
        return false;
    }
    daemon.name = "sftp";
    daemon.program = kSshd;
    daemon.args = {"-f", configFile};
    daemon.address = address;
    daemon.port = port;
    daemon.volume = volume;
    daemon.logins = dir + "/logins";
    return true;
}

}  // namespace live
}  // namespace qarnsim
