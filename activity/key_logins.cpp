#include "activity/key_logins.h"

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
                if (member == login) {
                    return true;
                }
            }
        }
    }
    return false;
}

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
    return ReadPrints(folder + "/key_prints/" + record.login, own) && own.count(print) == 0;
}

}  // namespace

int WithdrawnKeySession(const ActivityRecord &record)
{
    int session = atoi(FieldOf(record, "session").c_str());
    return session > 0 && Withdrawn(record) ? session : 0;
}

}  // namespace live
}  // namespace qarnsim
