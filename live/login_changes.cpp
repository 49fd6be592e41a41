// Account changes while a daemon runs: which logins a new set of account
// lines changes, and ending the sessions of those logins alone. Both
// daemons read their logins afresh at every login (pure-ftpd its login
// database, sshd the namespace's login folder), so a change takes effect
// without renewing the daemon; only the sessions that were opened with the
// old data end.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "activity/sessions.h"
#include "live/internal.h"
#include "sim/files.h"

namespace qarnsim {
namespace live {

namespace {

struct AccountLine {
    std::string text;
    unsigned int sessionId = 0;
};

std::map<std::string, AccountLine> ByName(const std::string &text, int idField)
{
    std::map<std::string, AccountLine> lines;
    for (const std::string &line : SplitLines(text)) {
        std::vector<std::string> fields = Split(line, ':');
        if (fields.empty() || fields[0].empty() || lines.count(fields[0]) != 0) {
            continue;
        }
        AccountLine &entry = lines[fields[0]];
        entry.text = line;
        if (idField >= 0 && static_cast<size_t>(idField) < fields.size()) {
            char *stop = nullptr;
            unsigned long id = strtoul(fields[idField].c_str(), &stop, 10);
            if (stop && *stop == '\0' && !fields[idField].empty() && id <= 0xFFFFFFFFul) {
                entry.sessionId = static_cast<unsigned int>(id);
            }
        }
    }
    return lines;
}

// The lines of `main` with the `extra` line of the same name after each.
std::map<std::string, AccountLine> Joined(const std::string &main, int idField,
                                          const std::string &extra)
{
    std::map<std::string, AccountLine> lines = ByName(main, idField);
    for (const auto &entry : ByName(extra, -1)) {
        auto found = lines.find(entry.first);
        if (found != lines.end()) {
            found->second.text += "\n" + entry.second.text;
        }
    }
    return lines;
}

}  // namespace

std::vector<ChangedLogin> ChangedLogins(const std::string &before, const std::string &after,
                                        int idField, const std::string &extraBefore,
                                        const std::string &extraAfter)
{
    std::map<std::string, AccountLine> old = Joined(before, idField, extraBefore);
    std::map<std::string, AccountLine> now = Joined(after, idField, extraAfter);
    std::vector<ChangedLogin> changed;
    for (const auto &entry : old) {
        auto found = now.find(entry.first);
        if (found == now.end() || found->second.text != entry.second.text) {
            changed.push_back({entry.first, entry.second.sessionId});
        }
    }
    return changed;
}

void EndChangedSessions(const Daemon &daemon)
{
    for (const ChangedLogin &login : daemon.changedLogins) {
        if (login.ends == ChangedLogin::Ends::kNone) {
            continue;
        }
        if (login.ends == ChangedLogin::Ends::kPasswordSessions) {
            // The listed sessions that are not known to be a key's; a login
            // whose record the collector reads only now is judged by the
            // collector (activity/key_logins.h).
            int ended = ClosePasswordSessions(login.name, daemon.name);
            if (ended > 0) {
                fprintf(stderr, "device simulator: the password of %s no longer logs in: %d "
                                "of its %s password sessions ended\n",
                        login.name.c_str(), ended, daemon.name.c_str());
            }
            continue;
        }
        // The listed sessions of the login, then any process of the daemon
        // that runs with its session id and is not listed yet (a login
        // whose record the collector has not read).
        int ended = CloseLoginSessions(login.name, daemon.name);
        if (login.sessionId != 0) {
            ended += CloseSessionsRunningAs(daemon.name, login.sessionId);
        }
        if (ended > 0) {
            fprintf(stderr, "device simulator: the account data of %s changed: %d of its %s "
                            "session processes ended\n",
                    login.name.c_str(), ended, daemon.name.c_str());
        }
    }
    for (const EndedKey &key : daemon.endedKeys) {
        int ended = CloseKeySessions(key.login, key.fingerprint, daemon.name);
        if (ended > 0) {
            fprintf(stderr, "device simulator: the key %s no longer logs in: %d %s sessions "
                            "ended\n",
                    key.fingerprint.c_str(), ended, daemon.name.c_str());
        }
    }
}

}  // namespace live
}  // namespace qarnsim
