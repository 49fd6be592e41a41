// The live FTP daemon: pure-ftpd, configured from the FTP store, the
// system information file, the accounts, the shares and the chroot rules.
//
// What it writes under <root>/live/ftpd/:
//   pure-ftpd.args   the daemon's command line, one option per line
//   logins.passwd    the virtual users (PureDB source text), logins.pdb,
//                    which pure-ftpd reads at every login: replaced, never
//                    edited, while it runs
//   passwd, group, shadow  the account files of its namespace: the "ftp"
//                    user there is the anonymous login's root directory
//   banner           the welcome banner
//   tls.crt, tls.key the self-signed certificate, made on first use
// Every virtual user runs its session with its own session id (rights.h)
// and is confined with a "/./" home: to its chroot rule's folder, to its
// home folder under user chroot, else to the volume.
#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "defence/defence.h"
#include "live/account_keys.h"
#include "live/ftp_tls.h"
#include "live/internal.h"
#include "live/live.h"
#include "live/rights.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

const char kFtpPath[] = "/etc/ftp.conf";
const char kInfoPath[] = "/etc/qarninfo.conf";
const char kPureFtpd[] = "/usr/sbin/pure-ftpd";
const char kPurePw[] = "/usr/bin/pure-pw";
const char kOpenssl[] = "/usr/bin/openssl";

struct FtpSettings {
    int port = 0;
    int customMin = 0, customMax = 0, passiveMin = 0, passiveMax = 0;
    int useExtIp = 0, timeout = 0, maxConnPerIp = 0, maxClients = 0;
    int flowControl = 0, uploadRate = 0, downloadRate = 0;
    int fxp = 0, anonymous = 0, anonymousChroot = 0, userChroot = 0, umask = 0;
    std::string anonymousShare, banner, extIp;
};

bool ReadSettings(FtpSettings &s)
{
    KeyValueFile file;
    if (!file.Load(kFtpPath)) {
        return false;
    }
    const std::pair<const char *, int *> ints[] = {
        {"portnum", &s.port},
        {"custom_port_min", &s.customMin},
        {"custom_port_max", &s.customMax},
        {"passive_port_min", &s.passiveMin},
        {"passive_port_max", &s.passiveMax},
        {"use_ext_ip", &s.useExtIp},
        {"timeout", &s.timeout},
        {"max_conn_per_ip", &s.maxConnPerIp},
        {"max_clients", &s.maxClients},
        {"enable_flow_ctrl", &s.flowControl},
        {"maxuploadrate", &s.uploadRate},
        {"maxdownloadrate", &s.downloadRate},
        {"enable_fxp", &s.fxp},
        {"anonymous", &s.anonymous},
        {"anonymous_chroot", &s.anonymousChroot},
        {"user_chroot", &s.userChroot},
        {"umask", &s.umask},
    };
    for (const auto &field : ints) {
        if (!file.ReadInt(field.first, *field.second)) {
            return false;
        }
    }
    s.anonymousShare = file.Get("anonymous_chroot_share");
    s.banner = file.Get("welcome_banner");
    KeyValueFile info;
    if (!info.Load(kInfoPath)) {
        return false;
    }
    s.extIp = info.Get("ftp_ext_ip");
    if (s.port < 1 || s.port > 65535) {
        SIM_ERROR(kErrBadFormat);
        return false;
    }
    return true;
}

bool HasParentComponent(const std::string &path)
{
    return path == ".." || path.find("/../") != std::string::npos ||
           path.compare(0, 3, "../") == 0 ||
           (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}

// The folder a chroot rule path names: "/home" is the user's home folder,
// "/SHARE[/FOLDER]" a folder of a share, reached from the root without
// links. False when it names nothing usable.
bool RuleDirectory(const std::string &rulePath, const std::string &home, std::string &directory)
{
    if (rulePath == "/home") {
        directory = home;
        return !home.empty();
    }
    if (rulePath.size() < 2 || rulePath[0] != '/' || HasParentComponent(rulePath)) {
        return false;
    }
    size_t slash = rulePath.find('/', 1);
    std::string share = rulePath.substr(1, slash == std::string::npos ? slash : slash - 1);
    std::string folder = slash == std::string::npos ? "" : rulePath.substr(slash + 1);
    if (!ShareDirectory(share, directory)) {
        return false;
    }
    if (!folder.empty()) {
        directory += "/" + folder;
    }
    return UsableFolder(directory);
}

// The PureDB home of a login: the part before "/./" is its chroot. False
// when the login cannot be used.
bool LoginHome(const Login &login, const FtpSettings &settings,
               const std::vector<ChrootRule> &rules, std::string &home)
{
    const ChrootRule *rule = nullptr;
    for (const ChrootRule &candidate : rules) {
        if (candidate.isUser && candidate.id == login.uid) {
            rule = &candidate;
            break;
        }
    }
    for (const ChrootRule &candidate : rules) {
        if (!rule && !candidate.isUser && candidate.id == login.gid) {
            rule = &candidate;
        }
    }
    std::string own;
    if (!PrepareHome(login, rule || settings.userChroot, own)) {
        return false;
    }
    std::string volume = DevicePath("/volume1");
    if (rule) {
        std::string directory;
        if (!RuleDirectory(rule->path, own, directory)) {
            // Confined to a folder that is not there: no login rather than
            // an unconfined one.
            return false;
        }
        home = DevicePath(directory) + "/./";
        return true;
    }
    if (settings.userChroot) {
        if (own.empty()) {
            return false;
        }
        home = DevicePath(own) + "/./";
        return true;
    }
    home = volume + "/./" + (own.empty() ? "" : "homes/" + login.name);
    return true;
}

bool WriteLogins(const std::string &dir, const FtpSettings &settings,
                 std::vector<ChangedLogin> &changed)
{
    changed.clear();
    if (access(kPurePw, X_OK) != 0) {
        fprintf(stderr, "live mode: %s is not installed (scripts/install-deps)\n",
                kPurePw);
        SIM_ERROR(kErrDaemonMissing);
        return false;
    }
    std::vector<Login> logins;
    std::vector<ChrootRule> rules;
    if (!LoadLogins(logins) || !LoadChrootRules(rules) || !SessionIdsFree(logins)) {
        return false;
    }
    // Rate limits are per login, in bytes per second; blank is no limit.
    std::string upload;
    std::string download;
    if (settings.flowControl && settings.uploadRate > 0) {
        upload = std::to_string(static_cast<long long>(settings.uploadRate) * 1024);
    }
    if (settings.flowControl && settings.downloadRate > 0) {
        download = std::to_string(static_cast<long long>(settings.downloadRate) * 1024);
    }
    std::string text;
    for (const Login &login : logins) {
        std::string home;
        unsigned int uid = 0;
        unsigned int gid = 0;
        // An account whose password login is off is no login of pure-ftpd.
        if (login.hash.empty() || !PasswordLoginOn(login.name) || !SessionId(login.uid, uid) ||
            !SessionId(login.gid, gid) ||
            !LoginHome(login, settings, rules, home)) {
            continue;
        }
        text += login.name + ":" + login.hash + ":" + std::to_string(uid) + ":" +
                std::to_string(gid) + "::" + home + ":" + upload + ":" + download +
                "::::::::::\n";
    }
    std::string source = dir + "/logins.passwd";
    std::string database = dir + "/logins.pdb";
    // The database is made again only when the logins changed: pure-pw is
    // the slowest step of a start.
    std::string previous;
    bool known = access(source.c_str(), R_OK) == 0 && ReadFile(source, previous);
    if (known && previous == text && access(database.c_str(), R_OK) == 0) {
        return true;
    }
    // pure-ftpd opens the database at every login: the new one is made
    // beside it and renamed over it, so a login reads the old one or the
    // new one, never none or half of one.
    std::string fresh = dir + "/logins.new.pdb";
    std::string freshSource = dir + "/logins.new.passwd";
    unlink(fresh.c_str());
    if (!WritePrivateFile(freshSource, text, 0600)) {
        return false;
    }
    if (!RunProgram({kPurePw, "mkdb", fresh, "-f", freshSource}, dir + "/setup.log") ||
        rename(fresh.c_str(), database.c_str()) != 0 ||
        rename(freshSource.c_str(), source.c_str()) != 0) {
        unlink(fresh.c_str());
        unlink(freshSource.c_str());
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    // NAME:HASH:UID:...: the logins whose line changed or went.
    if (known) {
        changed = ChangedLogins(previous, text, 2);
    }
    return true;
}

bool MakeCertificate(const std::string &dir)
{
    std::string certificate = dir + "/tls.crt";
    std::string key = dir + "/tls.key";
    if (access(certificate.c_str(), R_OK) == 0 && access(key.c_str(), R_OK) == 0) {
        return true;
    }
    if (access(kOpenssl, X_OK) != 0) {
        SIM_ERROR(kErrDaemonMissing);
        fprintf(stderr, "live mode: %s is not installed\n", kOpenssl);
        return false;
    }
    return RunProgram({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3650", "-subj",
                       "/CN=qarn-nas", "-keyout", key, "-out", certificate},
                      dir + "/setup.log") &&
           chmod(key.c_str(), 0600) == 0;
}

// "UP:DOWN" in KB/s with a blank side for no limit.
std::string Bandwidth(int upload, int download)
{
    return (upload > 0 ? std::to_string(upload) : "") + ":" +
           (download > 0 ? std::to_string(download) : "");
}

// Of two limits (0: none) the smaller one that is set.
int StricterLimit(int a, int b)
{
    if (a <= 0) {
        return b > 0 ? b : 0;
    }
    return b > 0 && b < a ? b : a;
}

// Whether the text is a host name: dot-separated labels of letters,
// digits and hyphens, none beginning or ending with a hyphen, and not all
// digits and dots (a malformed IPv4 address is no name).
bool HostName(const std::string &text)
{
    if (text.empty() || text.size() > 253 ||
        text.find_first_not_of("0123456789.") == std::string::npos) {
        return false;
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        size_t end = dot == std::string::npos ? text.size() : dot;
        size_t length = end - start;
        if (length == 0 || length > 63 || text[start] == '-' || text[end - 1] == '-') {
            return false;
        }
        for (size_t i = start; i < end; ++i) {
            char c = text[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-')) {
                return false;
            }
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return true;
}

bool ResolvesToIpv4(const std::string &name)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    bool resolved = getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found;
    if (found) {
        freeaddrinfo(found);
    }
    return resolved;
}

// The forced passive address: an IPv4 address, or a host name that
// pure-ftpd resolves again for every new client. The PASV reply carries an
// IPv4 address only, and pure-ftpd turns every client away ("421 Illegal
// forced IP") when the forced one is none: any other text is refused here,
// with the reason, rather than left to lock every client out.
bool CheckPassiveAddress(const std::string &extIp)
{
    struct in_addr v4;
    struct in6_addr v6;
    const char *why = nullptr;
    if (inet_pton(AF_INET, extIp.c_str(), &v4) == 1) {
        return true;
    }
    if (inet_pton(AF_INET6, extIp.c_str(), &v6) == 1) {
        why = "is an IPv6 address; a passive reply (PASV) names IPv4 addresses only, and IPv6 "
              "clients use EPSV, which names none";
    } else if (!HostName(extIp)) {
        why = "is neither an IPv4 address nor a host name";
    } else if (!ResolvesToIpv4(extIp)) {
        why = "does not resolve to an IPv4 address";
    } else {
        return true;
    }
    fprintf(stderr, "device simulator: the FTP external address \"%s\" %s\n", extIp.c_str(),
            why);
    SIM_ERROR(kErrDaemonSetup);
    return false;
}

}  // namespace

bool PrepareFtpDaemon(bool plain, bool tls, Daemon &daemon)
{
    FtpSettings s;
    std::string address;
    std::string dir = DaemonDir("ftpd");
    if (dir.empty() || !ReadSettings(s) || !ListenAddress(address)) {
        return false;
    }
    if (s.useExtIp && !s.extIp.empty() && !CheckPassiveAddress(s.extIp)) {
        return false;
    }
    std::vector<ChangedLogin> changed;
    if (!WriteLogins(dir, s, changed)) {
        return false;
    }

    // The anonymous login's root: the chosen share under anonymous chroot,
    // else the volume, where the share rights decide what it may enter.
    std::string anonymousRoot = "/volume1";
    bool anonymous = s.anonymous != 0;
    bool anonymousWrites = false;
    if (anonymous && s.anonymousChroot && !s.anonymousShare.empty()) {
        if (!ShareDirectory(s.anonymousShare, anonymousRoot)) {
            fprintf(stderr, "live mode: the anonymous share %s does not exist\n",
                    s.anonymousShare.c_str());
            return false;
        }
        anonymousWrites = AnonymousMayWrite(s.anonymousShare);
    } else if (anonymous) {
        // On the volume the share rights decide where uploads may go.
        anonymousWrites = AnonymousMayWriteSomewhere();
    }
    if (anonymous && !UsableFolder(anonymousRoot)) {
        fprintf(stderr, "live mode: anonymous logins are off: their folder %s is "
                        "refused\n", anonymousRoot.c_str());
        anonymous = false;
    }
    std::string anonymousId = std::to_string(kAnonymousId);
    std::string passwd = "root:x:0:0:root:/root:/usr/sbin/nologin\n";
    std::string group = "root:x:0:\nftp:x:" + anonymousId + ":\n";
    if (anonymous) {
        passwd += "ftp:x:" + anonymousId + ":" + anonymousId + "::" +
                  DevicePath(anonymousRoot) + ":/usr/sbin/nologin\n";
    }
    if (!WriteAccountFiles(dir, passwd, group, "root:*:19000:0:99999:7:::\n") ||
        !WritePrivateFile(dir + "/banner", s.banner + "\n", 0644)) {
        return false;
    }

    std::vector<std::string> args = {
        // "::" is every address of both families: pure-ftpd given none
        // listens on IPv4 and IPv6 both (given "::" it would take IPv6 only).
        "-S", (address == "::" ? "" : address) + "," + std::to_string(s.port),
        "-l", "puredb:" + dir + "/logins.pdb",
        "-g", PidFile("ftpd"),
        // Its log goes to the collector at /dev/log; -d adds the commands, the
        // only record pure-ftpd gives of folders made and removed (it masks
        // the password).
        "-d", "-B", "-H", "-f", "ftp",
        "-u", "1",  // never a login as root
        "-F", dir + "/banner",
    };
    bool custom = s.customMin != 0 && s.customMax != 0;
    args.push_back("-p");
    args.push_back(custom ? std::to_string(s.customMin) + ":" + std::to_string(s.customMax)
                          : std::to_string(s.passiveMin) + ":" + std::to_string(s.passiveMax));
    if (s.useExtIp && !s.extIp.empty()) {
        args.insert(args.end(), {"-P", s.extIp});
    }
    if (s.timeout > 0) {
        args.insert(args.end(), {"-I", std::to_string((s.timeout + 59) / 60)});
    }
    // The API's limits and the defence policy's: the stricter one holds.
    DefencePolicy policy;
    std::string policyError;
    if (!LoadDefencePolicy(policy, policyError)) {
        fprintf(stderr, "live mode: %s\n", policyError.c_str());
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    int perAddress = StricterLimit(s.maxConnPerIp, policy.ftpMaxPerAddress);
    int clients = StricterLimit(s.maxClients, policy.ftpMaxClients);
    if (perAddress > 0) {
        args.insert(args.end(), {"-C", std::to_string(perAddress)});
    }
    if (clients > 0) {
        args.insert(args.end(), {"-c", std::to_string(clients)});
    }
    if (s.flowControl && (s.uploadRate > 0 || s.downloadRate > 0)) {
        // The logins carry their limits in the login database.
        args.insert(args.end(), {"-t", Bandwidth(s.uploadRate, s.downloadRate)});
    }
    if (s.fxp) {
        args.push_back("-w");
    }
    if (!anonymous) {
        args.push_back("-E");
    } else if (!anonymousWrites) {
        args.push_back("-i");
    } else {
        args.push_back("-M");
    }
    args.insert(args.end(), {"-U", s.umask ? "133:022" : "111:000"});
    daemon.environment.clear();
    daemon.companion.clear();
    daemon.companionSocket.clear();
    if (!tls) {
        args.insert(args.end(), {"-Y", "0"});
    } else {
        FtpTls ftpTls;
        if (!MakeCertificate(dir) || !PrepareFtpTls(dir, ftpTls)) {
            return false;
        }
        args.insert(args.end(), {"-Y", plain ? "1" : "2"});
        args.insert(args.end(), ftpTls.args.begin(), ftpTls.args.end());
        daemon.environment = ftpTls.environment;
        daemon.companion = ftpTls.agent;
        daemon.companionSocket = ftpTls.agentSocket;
    }
    std::string listing;
    for (const std::string &arg : args) {
        listing += arg + "\n";
    }
    if (!WritePrivateFile(dir + "/pure-ftpd.args", listing, 0600)) {
        return false;
    }
    daemon.name = "ftpd";
    daemon.program = kPureFtpd;
    daemon.args = args;
    daemon.address = address;
    daemon.port = s.port;
    daemon.volume.clear();
    daemon.logins.clear();
    daemon.changedLogins = changed;
    return true;
}

}  // namespace live

bool ReadFtpClientLimit(FtpClientLimit &limit)
{
    limit = FtpClientLimit();
    live::FtpSettings s;
    DefencePolicy policy;
    std::string policyError;
    if (!live::ReadSettings(s)) {
        return false;
    }
    if (!LoadDefencePolicy(policy, policyError)) {
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    bool custom = s.customMin != 0 && s.customMax != 0;
    limit.passiveFirst = custom ? s.customMin : s.passiveMin;
    limit.passiveLast = custom ? s.customMax : s.passiveMax;
    limit.configured = live::StricterLimit(s.maxClients, policy.ftpMaxClients);
    int wanted = limit.configured > 0 ? limit.configured : limit.defaultLimit;
    long long half = (static_cast<long long>(limit.passiveLast) - limit.passiveFirst + 1) / 2;
    limit.inForce = half <= 0 ? 0 : static_cast<int>(std::min<long long>(wanted, half));
    return true;
}

}  // namespace qarnsim
