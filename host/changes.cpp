// The change log (see changes.h).
#include "host/changes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <unistd.h>
#include <vector>
#include <sys/stat.h>

#include "host/json_text.h"
#include "host/loader.h"
#include "live/activity_log.h"
#include "live/system_log.h"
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

std::string StoreFolder()
{
    return qarnsim::Root() + "/etc";
}

// The identity of every store file: name, inode, size and modification time.
std::string StoreStamp()
{
    DIR *dir = opendir(StoreFolder().c_str());
    if (!dir) {
        return "";
    }
    std::vector<std::string> entries;
    while (struct dirent *entry = readdir(dir)) {
        struct stat info;
        if (entry->d_name[0] == '.' ||
            fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        entries.push_back(std::string(entry->d_name) + ":" + std::to_string(info.st_ino) + ":" +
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

bool FolderOfStores(StoreView::Folder &folder)
{
    struct stat info;
    if (stat(StoreFolder().c_str(), &info) != 0) {
        return false;
    }
    folder.device = info.st_dev;
    folder.inode = info.st_ino;
    folder.modifiedSec = info.st_mtim.tv_sec;
    folder.modifiedNsec = info.st_mtim.tv_nsec;
    folder.changedSec = info.st_ctim.tv_sec;
    folder.changedNsec = info.st_ctim.tv_nsec;
    return true;
}

std::string StatePath()
{
    std::string log = ChangeLogPath();
    return log.empty() ? "" : log.substr(0, log.size() - strlen("changes.log")) + "changes.state";
}

// What a read last noted of a state, in memory only: its revision, stamp
// and the store folder's identity then.
struct Seen {
    std::string revision;
    std::string stamp;
    StoreView::Folder folder;
};

std::mutex gStateMutex;
Json::Value gState(Json::objectValue);
std::map<std::string, Seen> gSeen;
bool gStateLoaded = false;
std::string gStateRoot;

// Under gStateMutex: the state of this root, read from its file once.
Json::Value &State()
{
    std::string root = qarnsim::Root();
    if (!gStateLoaded || gStateRoot != root) {
        gState = Json::Value(Json::objectValue);
        gSeen.clear();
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

bool StoreView::Folder::operator==(const Folder &other) const
{
    return device == other.device && inode == other.inode && modifiedSec == other.modifiedSec &&
           modifiedNsec == other.modifiedNsec && changedSec == other.changedSec &&
           changedNsec == other.changedNsec;
}

StoreView ViewStoresForRead(const std::string &api, int version, const std::string &readMethod)
{
    StoreView view;
    view.folderKnown = FolderOfStores(view.folder);
    bool folderAsNoted = false;
    if (view.folderKnown) {
        std::lock_guard<std::mutex> guard(gStateMutex);
        State();
        auto seen = gSeen.find(StateKey(api, version, readMethod));
        folderAsNoted = seen != gSeen.end() && seen->second.folder == view.folder;
    }
    if (!folderAsNoted) {
        view.stamp = StoreStamp();
        view.stamped = true;
    }
    return view;
}

bool ReadIsNews(const std::string &api, int version, const std::string &readMethod,
                const StoreView &view, const std::string &revision)
{
    if (!view.stamped) {
        return false;
    }
    const std::string key = StateKey(api, version, readMethod);
    std::lock_guard<std::mutex> guard(gStateMutex);
    const Json::Value &state = State();
    const Json::Value &entry = state[key];
    if (!entry.isObject() || entry["revision"].asString() != revision ||
        entry["stamp"].asString() != view.stamp) {
        return true;
    }
    // Nothing new to keep; the folder's identity spares the next read its
    // stamp (it changed with a file that is no store, or since another
    // process noted the state).
    if (view.folderKnown) {
        gSeen[key] = Seen{revision, view.stamp, view.folder};
    }
    return false;
}

void NoteKnownState(const std::string &api, int version, const std::string &readMethod,
                    const std::string &revision, const Json::Value &data, const StoreView *view)
{
    StoreView taken;
    if (!view || !view->stamped) {
        taken.folderKnown = FolderOfStores(taken.folder);
        taken.stamp = StoreStamp();
        taken.stamped = true;
        view = &taken;
    }
    std::lock_guard<std::mutex> guard(gStateMutex);
    Json::Value &state = State();
    const std::string key = StateKey(api, version, readMethod);
    Json::Value entry(Json::objectValue);
    entry["stamp"] = view->stamp;
    entry["revision"] = revision;
    entry["data"] = data;
    state[key] = entry;
    if (view->folderKnown) {
        gSeen[key] = Seen{revision, view->stamp, view->folder};
    } else {
        gSeen.erase(key);
    }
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
    const std::string stamp = StoreStamp();
    std::lock_guard<std::mutex> guard(gStateMutex);
    const Json::Value &state = State();
    const Json::Value &entry = state[StateKey(api, version, readMethod)];
    if (!entry.isObject() || stamp.empty() || entry["stamp"].asString() != stamp) {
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
    if (before.isNull() && after.isObject()) {
        return DiffFields(Json::Value(Json::objectValue), after);  // the state before is unknown
    }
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

qarnsim::live::SystemLogEntry ChangeSystemLogEntry(const std::string &line)
{
    qarnsim::live::SystemLogEntry entry;
    entry.identifier = "qarn-changes";
    std::string record = line.substr(0, line.size() - 1);  // without the newline
    entry.message = record;
    Json::Value value;
    if (ParseJsonText(record, value) == JsonStatus::Ok && value.isObject()) {
        for (const std::string &name : value.getMemberNames()) {
            std::string field = "QARN_";
            for (char c : name) {
                field += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            }
            const Json::Value &item = value[name];
            entry.fields.emplace_back(field, item.isString() ? item.asString() : CompactJson(item));
        }
    }
    return entry;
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
    if (before.isNull() && !refused) {
        // Named apart, so that "before": null is not read as a value.
        line.insert(line.size() - 2, ",\"before_known\":false");
    }
    qarnsim::live::ActivityLimits limits =
        qarnsim::live::ReadActivityLimits(kChangeLogLimitKey);
    if (!qarnsim::live::AppendActivityLine(ChangeLogPath(), line, limits)) {
        return false;
    }
    qarnsim::live::SendToSystemLog(ChangeSystemLogEntry(line));
    return true;
}
