// The change log (see changes.h).
#include "host/changes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <unistd.h>
#include <vector>
#include <sys/stat.h>

#include "host/json_text.h"
#include "host/loader.h"
#include "live/activity_log.h"
#include "sim/sim.h"

namespace {

thread_local const ChangeOrigin *tOrigin = nullptr;

const char kChangeLogLimitKey[] = "changes_log_max_bytes";

// The items of `from` that `without` does not hold, compared as JSON text.
Json::Value ItemsNotIn(const Json::Value &from, const Json::Value &without)
{
    std::multiset<std::string> others;
    for (const Json::Value &item : without) {
        others.insert(CompactJson(item));
    }
    Json::Value items(Json::arrayValue);
    for (const Json::Value &item : from) {
        auto found = others.find(CompactJson(item));
        if (found != others.end()) {
            others.erase(found);
        } else {
            items.append(item);
        }
    }
    return items;
}

Json::Value FieldChange(const std::string &field, const Json::Value &before,
                        const Json::Value &after)
{
    Json::Value change(Json::objectValue);
    change["field"] = field;
    if (before.isArray() && after.isArray()) {
        change["added"] = ItemsNotIn(after, before);
        change["removed"] = ItemsNotIn(before, after);
    } else {
        change["before"] = before;
        change["after"] = after;
    }
    return change;
}

// The identity of every store file: name, inode, size and change time.
std::string StoreStamp()
{
    std::string root = qarnsim::Root();
    std::string etc = root + "/etc";
    std::vector<std::string> entries;
    DIR *dir = opendir(etc.c_str());
    if (!dir) {
        return "";
    }
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        struct stat info;
        if (name[0] == '.' || lstat((etc + "/" + name).c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        entries.push_back(name + ":" + std::to_string(info.st_ino) + ":" +
                          std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) +
                          "." + std::to_string(info.st_mtim.tv_nsec));
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end());
    std::string stamp;
    for (const std::string &entry : entries) {
        stamp += entry + "/";
    }
    return stamp;
}

std::string StatePath()
{
    std::string log = ChangeLogPath();
    return log.empty() ? "" : log.substr(0, log.size() - strlen("changes.log")) + "changes.state";
}

std::mutex gStateMutex;
Json::Value gState(Json::objectValue);
bool gStateLoaded = false;
std::string gStateRoot;

// Under gStateMutex: the state of this root, read from its file once.
Json::Value &State()
{
    std::string root = qarnsim::Root();
    if (!gStateLoaded || gStateRoot != root) {
        gState = Json::Value(Json::objectValue);
        std::ifstream in(StatePath());
        std::stringstream text;
        text << in.rdbuf();
        Json::Value value;
        if (ParseJsonText(text.str(), value) == JsonStatus::Ok && value.isObject()) {
            gState = value;
        }
        gStateLoaded = true;
        gStateRoot = root;
    }
    return gState;
}

std::string StateKey(const std::string &api, int version, const std::string &readMethod)
{
    return api + "/" + std::to_string(version) + "/" + readMethod;
}

}  // namespace

void NoteKnownState(const std::string &api, int version, const std::string &readMethod,
                    const std::string &revision, const Json::Value &data)
{
    std::lock_guard<std::mutex> guard(gStateMutex);
    Json::Value &state = State();
    Json::Value entry(Json::objectValue);
    entry["stamp"] = StoreStamp();
    entry["revision"] = revision;
    entry["data"] = data;
    state[StateKey(api, version, readMethod)] = entry;
    // Written as any store is: a temporary file renamed over the old one.
    std::string path = StatePath();
    if (path.empty()) {
        return;
    }
    std::string temporary = path + ".new";
    std::ofstream out(temporary, std::ios::trunc);
    out << CompactJson(state);
    out.close();
    if (!out || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
    }
}

bool KnownState(const std::string &api, int version, const std::string &readMethod,
                std::string &revision, Json::Value &data)
{
    std::lock_guard<std::mutex> guard(gStateMutex);
    const Json::Value &entry = State()[StateKey(api, version, readMethod)];
    if (!entry.isObject() || entry["stamp"].asString() != StoreStamp() ||
        entry["stamp"].asString().empty()) {
        return false;
    }
    revision = entry["revision"].asString();
    data = entry["data"];
    return true;
}

ChangeOriginScope::ChangeOriginScope(const ChangeOrigin &origin) : previous_(tOrigin)
{
    tOrigin = &origin;
}

ChangeOriginScope::~ChangeOriginScope()
{
    tOrigin = previous_;
}

Json::Value DiffFields(const Json::Value &before, const Json::Value &after)
{
    Json::Value changes(Json::arrayValue);
    if (!before.isObject() || !after.isObject()) {
        if (before != after) {
            changes.append(FieldChange("", before, after));
        }
        return changes;
    }
    for (const std::string &name : after.getMemberNames()) {
        const Json::Value &old = before.isMember(name) ? before[name] : Json::Value::nullSingleton();
        if (old != after[name]) {
            changes.append(FieldChange(name, old, after[name]));
        }
    }
    for (const std::string &name : before.getMemberNames()) {
        if (!after.isMember(name)) {
            changes.append(FieldChange(name, before[name], Json::Value::nullSingleton()));
        }
    }
    return changes;
}

std::string ChangeRecordLine(long long timeMs, const ChangeOrigin &origin, const std::string &api,
                             int version, const std::string &method, bool refused,
                             const std::string &revisionBefore, const std::string &revisionAfter,
                             const Json::Value &changes)
{
    using qarnsim::live::JsonString;
    std::string line = "{\"time\":\"" + qarnsim::live::FormatUtcMs(timeMs) + "\"";
    line += ",\"via\":" + JsonString(origin.via);
    line += ",\"address\":" + JsonString(origin.address);
    line += ",\"user_agent\":" + JsonString(origin.userAgent);
    line += ",\"api\":" + JsonString(api);
    line += ",\"version\":" + std::to_string(version);
    line += ",\"method\":" + JsonString(method);
    line += std::string(",\"result\":\"") + (refused ? "refused" : "ok") + "\"";
    line += ",\"revision_before\":" + JsonString(revisionBefore);
    line += ",\"revision_after\":" + JsonString(revisionAfter);
    // jsoncpp escapes every control character, so the values stay on the line.
    line += ",\"changes\":" + CompactJson(changes);
    line += "}\n";
    return line;
}

std::string ChangeLogPath()
{
    // Beside the host's other state (token, lock, TLS files): the record of
    // what the hosts did, apart from the settings they changed.
    std::string root = qarnsim::Root();
    if (root.empty()) {
        return "";
    }
    std::string dir = root + "/run";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return "";
    }
    return dir + "/changes.log";
}

bool RecordChange(const std::string &api, int version, const std::string &method, bool refused,
                  const std::string &revisionBefore, const std::string &revisionAfter,
                  const Json::Value &before, const Json::Value &after)
{
    static const ChangeOrigin exec{"exec", "", ""};
    const ChangeOrigin &origin = tOrigin ? *tOrigin : exec;
    Json::Value changes = refused ? Json::Value(Json::arrayValue) : DiffFields(before, after);
    std::string line =
        ChangeRecordLine(qarnsim::live::WallClockMs(), origin, api, version, method, refused,
                         revisionBefore, revisionAfter, changes);
    qarnsim::live::ActivityLimits limits =
        qarnsim::live::ReadActivityLimits(kChangeLogLimitKey);
    return qarnsim::live::AppendActivityLine(ChangeLogPath(), line, limits);
}
