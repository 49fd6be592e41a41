// The SFTP daemon's key logins (see sftp_pubkey.h).
#include "live/sftp_pubkey.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "activity/key_logins.h"
#include "activity/sessions.h"
#include "live/account_keys.h"
#include "live/krl.h"
#include "live/rights.h"
#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

// The key-only logins' group in the daemon's namespace. Its id lies below
// every session id (rights.h) and the anonymous login's, so that no login's
// own group is taken for it.
const char kKeyOnlyGroup[] = "qarn-key-only";
const unsigned int kKeyOnlyGroupId = kIdBase - 2;

// The fingerprints of the keys of an authorized keys text.
std::set<std::string> FingerprintsOf(const std::string &text)
{
    std::set<std::string> prints;
    for (const std::string &line : SplitLines(text)) {
        PublicKey key;
        std::string message;
        if (ParsePublicKeyLine(line, key, message) == KeyRefusal::kNone) {
            prints.insert(key.fingerprint);
        }
    }
    return prints;
}

std::string LinesOf(const std::vector<StoredKey> &keys)
{
    std::string text;
    for (const StoredKey &stored : keys) {
        text += stored.key.Line() + "\n";
    }
    return text;
}

bool WriteKeyFile(const std::string &path, const std::string &text)
{
    // Root's, read by sshd as the login (AuthorizedKeysFile) or as root.
    return WritePrivateFile(path, text, 0644);
}

// The fingerprints of `keys`, one a line, for the log collector
// (activity/key_logins.h); replaced only when they differ.
std::vector<std::string> PrintsOf(const std::vector<StoredKey> &keys)
{
    std::vector<std::string> prints;
    for (const StoredKey &stored : keys) {
        prints.push_back(stored.key.fingerprint);
    }
    return prints;
}

bool WritePrints(const std::string &path, const std::vector<std::string> &prints)
{
    std::string text;
    for (const std::string &print : prints) {
        text += print + "\n";
    }
    std::string before;
    if (ReadText(path, before) && before == text) {
        return true;
    }
    return WritePrivateFile(path, text, 0600);
}

// Removes the files of `folder` whose names are not `wanted`.
void RemoveOthers(const std::string &folder, const std::set<std::string> &wanted)
{
    DIR *listing = opendir(folder.c_str());
    if (!listing) {
        return;
    }
    std::vector<std::string> gone;
    while (struct dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && wanted.count(name) == 0) {
            gone.push_back(name);
        }
    }
    closedir(listing);
    for (const std::string &name : gone) {
        unlink((folder + "/" + name).c_str());
    }
}

// Ends the open SFTP sessions of certificates that `certificates` (see
// activity/key_logins.h) revokes by serial or key id; sshd refuses them
// from the next login on, and the collector ends one whose login it reads
// only after this.
void EndRevokedCertificateSessions(const std::string &certificates)
{
    if (certificates.empty()) {
        return;
    }
    for (const LiveSession &session : ListLiveSessions()) {
        if (session.daemon == "sftp" && session.method == "certificate" &&
            CertificateRevoked(certificates, session.authority, session.serial, session.keyId) &&
            CloseLiveSession(session.pid) == CloseOutcome::kClosed) {
            fprintf(stderr, "device simulator: the certificate %s (serial %s) of %s is revoked: "
                            "its session ended\n",
                    session.keyId.c_str(), session.serial.c_str(), session.login.c_str());
        }
    }
}

}  // namespace

bool WriteKeyLogins(const std::string &folder, const std::vector<std::string> &logins,
                    KeyLogins &result)
{
    result = KeyLogins();
    std::string keysFolder = folder + "/keys";
    // The prints are the collector's alone: sshd never reads them.
    std::string printsFolder = folder + "/key_prints";
    if ((mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) ||
        (mkdir(keysFolder.c_str(), 0755) != 0 && errno != EEXIST) ||
        (mkdir(printsFolder.c_str(), 0700) != 0 && errno != EEXIST)) {
        SIM_ERROR(kErrIo);
        return false;
    }
    chmod(keysFolder.c_str(), 0755);
    std::string error;
    std::set<std::string> wanted;
    for (const std::string &login : logins) {
        AccountKeys keys;
        if (!KeyStoreName(login)) {
            continue;
        }
        if (!LoadAccountKeys(login, keys, error)) {
            // An unreadable store opens no door: no key, no password.
            fprintf(stderr, "device simulator: %s\n", error.c_str());
            keys = AccountKeys();
            keys.passwordLogin = false;
        }
        wanted.insert(login);
        if (!keys.passwordLogin) {
            result.keyOnly.push_back(login);
        }
        // The prints before the keys: a login the collector reads after
        // this is judged by the keys that are left.
        if (!WritePrints(printsFolder + "/" + login, PrintsOf(keys.keys))) {
            return false;
        }
        std::string path = keysFolder + "/" + login;
        std::string before;
        std::string after = LinesOf(keys.keys);
        if (ReadText(path, before) && before == after) {
            continue;
        }
        std::set<std::string> now = FingerprintsOf(after);
        for (const std::string &print : FingerprintsOf(before)) {
            if (now.count(print) == 0) {
                result.ended.push_back({login, print});
            }
        }
        if (!WriteKeyFile(path, after)) {
            return false;
        }
    }
    // The keys of logins that went: their sessions end with the login.
    RemoveOthers(keysFolder, wanted);
    RemoveOthers(printsFolder, wanted);

    std::vector<StoredKey> authorities;
    std::vector<StoredKey> revoked;
    if (!LoadKeyList(KeyList::kAuthorities, authorities, error) ||
        !LoadKeyList(KeyList::kRevoked, revoked, error)) {
        fprintf(stderr, "device simulator: %s\n", error.c_str());
        SIM_ERROR(kErrBadFormat);
        return false;
    }
    // The uploaded key revocation list, with the plain revoked keys added
    // to a copy of it, is sshd's one RevokedKeys file; without one the
    // plain keys are.
    std::string krlBytes;
    long long krlAdded = 0;
    bool krlPresent = false;
    KrlContents krl;
    if (!LoadRevokedKrl(krlBytes, krlAdded, krlPresent, error) ||
        (krlPresent && !ReadKrl(krlBytes, krl, error))) {
        fprintf(stderr, "device simulator: %s\n", error.c_str());
        SIM_ERROR(kErrBadFormat);
        return false;
    }
    std::vector<std::string> revokedPrints = PrintsOf(revoked);
    revokedPrints.insert(revokedPrints.end(), krl.fingerprints.begin(), krl.fingerprints.end());
    // A key revoked now ends the sessions it opened, whoever's they are.
    std::string printsBefore;
    std::set<std::string> wasRevoked;
    if (ReadText(folder + "/revoked_prints", printsBefore)) {
        for (const std::string &line : SplitLines(printsBefore)) {
            wasRevoked.insert(line);
        }
    } else {
        std::string revokedBefore;
        ReadText(folder + "/revoked_keys", revokedBefore);
        wasRevoked = FingerprintsOf(revokedBefore);
    }
    for (const std::string &print : std::set<std::string>(revokedPrints.begin(),
                                                          revokedPrints.end())) {
        if (wasRevoked.count(print) == 0) {
            result.ended.push_back({"", print});
        }
    }
    std::string revokedPath = folder + "/revoked_keys";
    std::string certificates = RevokedCertificatesText(krl.entries);
    if (!WriteKeyFile(folder + "/user_ca_keys", LinesOf(authorities)) ||
        !WritePrints(folder + "/revoked_prints", revokedPrints) ||
        !WritePrivateFile(folder + "/revoked_certificates", certificates, 0600) ||
        !(krlPresent ? WriteMergedKrl(krlBytes, LinesOf(revoked), revokedPath)
                     : WriteKeyFile(revokedPath, LinesOf(revoked)))) {
        return false;
    }
    EndRevokedCertificateSessions(certificates);
    return true;
}

std::string KeyLoginConfig()
{
    std::string folder = kExtraUsersFolder;
    // The principal of a certificate must be the login itself (no
    // AuthorizedPrincipalsFile), and a certificate's key needs no line in
    // the account's keys.
    return "PubkeyAuthentication yes\n"
           "StrictModes yes\n"
           "AuthorizedKeysFile " + folder + "/keys/%u\n"
           "AuthorizedKeysCommand none\n"
           "AuthorizedPrincipalsFile none\n"
           "TrustedUserCAKeys " + folder + "/user_ca_keys\n"
           "RevokedKeys " + folder + "/revoked_keys\n";
}

std::string KeyOnlyGroup(const std::vector<std::string> &keyOnly)
{
    std::string members;
    for (const std::string &login : keyOnly) {
        members += (members.empty() ? "" : ",") + login;
    }
    return std::string(kKeyOnlyGroup) + ":x:" + std::to_string(kKeyOnlyGroupId) + ":" + members +
           "\n";
}

namespace {

// The line of `login` in an account text of "NAME:..." lines; empty when
// it has none.
std::string LineOf(const std::string &text, const std::string &login)
{
    for (const std::string &line : SplitLines(text)) {
        if (line.compare(0, login.size() + 1, login + ":") == 0) {
            return line;
        }
    }
    return "";
}

}  // namespace

void NarrowPasswordSwitches(std::vector<ChangedLogin> &changed, const std::string &passwdBefore,
                            const std::string &passwdAfter, const std::string &shadowBefore,
                            const std::string &shadowAfter)
{
    for (ChangedLogin &login : changed) {
        std::string passwdLine = LineOf(passwdBefore, login.name);
        std::vector<std::string> before = Split(LineOf(shadowBefore, login.name), ':');
        std::vector<std::string> after = Split(LineOf(shadowAfter, login.name), ':');
        if (passwdLine.empty() || passwdLine != LineOf(passwdAfter, login.name) ||
            before.size() < 2 || before.size() != after.size()) {
            continue;
        }
        bool othersSame = true;
        for (size_t i = 0; i < before.size(); ++i) {
            othersSame = othersSame && (i == 1 || before[i] == after[i]);
        }
        if (!othersSame || before[1] == after[1]) {
            continue;
        }
        if (after[1] == "*") {
            login.ends = ChangedLogin::Ends::kPasswordSessions;
        } else if (before[1] == "*") {
            login.ends = ChangedLogin::Ends::kNone;
        }
    }
}

std::string KeyOnlyMatch()
{
    return std::string("Match Group ") + kKeyOnlyGroup + "\n"
           "    AuthenticationMethods publickey\n";
}

}  // namespace live
}  // namespace qarnsim
