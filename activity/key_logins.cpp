/*
 * Decides whether a recorded SFTP login has since lost its right to stay open, and turns key
 * revocation list entries into a text that can be searched. WithdrawnKeySession takes the
 * session's process id from the record and lets Withdrawn judge the login against the login
 * folder's files, which are read on each call with nothing kept in between. The certificate text
 * is written and parsed here, so its tab-separated layout must change on both sides together.
 */
#include "activity/key_logins.h"

#include <cerrno>
#include <cstdlib>
#include <set>

#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

std::string FieldOf(const ActivityRecord &record, const char *name)
{
    for (const auto &field : record.extra) {
        if (field.first == name) {
            return field.second;
        }
    }
    return "";
}

// The fingerprints of a prints file; false when it cannot be read.
bool ReadPrints(const std::string &path, std::set<std::string> &prints)
{
    std::string text;
    if (!ReadText(path, text)) {
        return false;
    }
    for (const std::string &line : SplitLines(text)) {
        if (!line.empty()) {
            prints.insert(line);
        }
    }
    return true;
}

// A login that names one file of the folder.
bool PlainName(const std::string &login)
{
    // The login becomes the last part of a path under key_prints, so a slash or a leading dot, as
    // in "../group", must not get through.
    return !login.empty() && login[0] != '.' && login.find('/') == std::string::npos;
}

// Whether `login` is a member of the key-only group in the login folder's
// group file (live/sftp_pubkey.h).
bool KeyOnly(const std::string &folder, const std::string &login)
{
    std::string text;
    if (!ReadText(folder + "/group", text)) {
        return false;
    }
    for (const std::string &line : SplitLines(text)) {
        std::vector<std::string> fields = Split(line, ':');
        if (fields.size() == 4 && fields[0] == "qarn-key-only") {
            for (const std::string &member : Split(fields[3], ',')) {
                // Members are compared whole: with "qarn-key-only:x:990:alice,bob" the login "ali"
                // is no member.
                if (member == login) {
                    return true;
                }
            }
        }
    }
    return false;
}

// The group file alone settles a password login. A certificate is tested by serial or key id, then
// by its key's fingerprint; a plain key must be absent from the revoked prints and still be among
// its login's own. A file that cannot be read never withdraws a login.
bool Withdrawn(const ActivityRecord &record)
{
    std::string print = FieldOf(record, "fingerprint");
    std::string method = FieldOf(record, "method");
    if (record.protocol != "sftp" || record.action != "login" || record.result != "ok" ||
        Root().empty()) {
        return false;
    }
    std::string folder = Root() + "/live/sftp/logins";
    if (method == "password") {
        return !record.login.empty() && KeyOnly(folder, record.login);
    }
    if (method == "certificate") {
        std::string certificates;
        if (ReadText(folder + "/revoked_certificates", certificates) &&
            CertificateRevoked(certificates, FieldOf(record, "authority"),
                               FieldOf(record, "serial"), FieldOf(record, "key_id"))) {
            return true;
        }
    }
    if (print.empty()) {
        return false;
    }
    std::set<std::string> revoked;
    if (ReadPrints(folder + "/revoked_prints", revoked) && revoked.count(print) != 0) {
        return true;
    }
    if (method != "publickey" || !PlainName(record.login)) {
        return false;
    }
    std::set<std::string> own;
    // Only a list that was read and lacks the print withdraws the login; without the first test, a
    // missing prints file would do so too.
    return ReadPrints(folder + "/key_prints/" + record.login, own) && own.count(print) == 0;
}

// A decimal serial; false when it is not one.
bool SerialOf(const std::string &text, unsigned long long &serial)
{
    // Twenty digits are enough for the largest 64-bit value, 18446744073709551615. The digits test
    // is needed because strtoull accepts a sign and leading blanks.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    serial = strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

}  // namespace

// The order of the entries matters: a heading sets the authority for the lines after it, and
// serials or ids met while none is set are left out.
std::string RevokedCertificatesText(const std::vector<std::string> &krlEntries)
{
    std::string text;
    std::string authority;
    for (const std::string &entry : krlEntries) {
        if (entry.compare(0, 9, "# CA key ") == 0) {
            authority = entry.substr(entry.rfind(' ') + 1);
        } else if (entry.compare(0, 13, "# Wildcard CA") == 0) {
            authority = "*";
        } else if (entry.compare(0, 8, "serial: ") == 0 && !authority.empty()) {
            std::string range = entry.substr(8);
            if (range.find('-') == std::string::npos) {
                // A single serial becomes a range of one, "7" to "7-7", so that the reader has one
                // form to parse.
                range += "-" + range;
            }
            text += authority + "\tserial\t" + range + "\n";
        } else if (entry.compare(0, 4, "id: ") == 0 && !authority.empty()) {
            text += authority + "\tid\t" + entry.substr(4) + "\n";
        } else if (entry.compare(0, 1, "#") == 0) {
            authority.clear();  // a section of another kind
        }
    }
    return text;
}

// An empty authority matches no line, not even a "*" one. A serial that is not decimal only rules
// out the serial lines; the key id can still match.
bool CertificateRevoked(const std::string &text, const std::string &authority,
                        const std::string &serial, const std::string &keyId)
{
    unsigned long long number = 0;
    bool numbered = SerialOf(serial, number);
    for (const std::string &line : SplitLines(text)) {
        std::vector<std::string> fields = Split(line, '\t');
        if (fields.size() != 3 || (fields[0] != "*" && fields[0] != authority) ||
            authority.empty()) {
            continue;
        }
        if (fields[1] == "id" && !keyId.empty() && fields[2] == keyId) {
            return true;
        }
        size_t dash = fields[2].find('-');
        unsigned long long low = 0;
        unsigned long long high = 0;
        if (fields[1] == "serial" && numbered && dash != std::string::npos &&
            SerialOf(fields[2].substr(0, dash), low) &&
            SerialOf(fields[2].substr(dash + 1), high) && low <= number && number <= high) {
            return true;
        }
    }
    return false;
}

int WithdrawnKeySession(const ActivityRecord &record)
{
    // Without a session field atoi gets an empty text and gives 0, and then no file is read.
    int session = atoi(FieldOf(record, "session").c_str());
    return session > 0 && Withdrawn(record) ? session : 0;
}

}  // namespace live
}  // namespace qarnsim
