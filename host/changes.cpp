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
#include <memory>
#include <string_view>
#include <unordered_map>
#include <sstream>
#include <unistd.h>
#include <vector>
#include <sys/stat.h>

#include "activity/activity_log.h"
#include "activity/system_log.h"
#include "host/changes_journal.h"
#include "host/json_text.h"
#include "host/loader.h"
#include "sim/sim.h"

namespace {

thread_local const ChangeOrigin *tOrigin = nullptr;

const char kChangeLogLimitKey[] = "changes_log_max_bytes";

// A hash of a value that equal values share (Json::Value's ==).
size_t ValueHash(const Json::Value &value)
{
    size_t hash = static_cast<size_t>(value.type());
    auto mix = [&hash](size_t part) { hash ^= part + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    switch (value.type()) {
    case Json::intValue:
        mix(std::hash<Json::LargestInt>{}(value.asLargestInt()));
        break;
    case Json::uintValue:
        mix(std::hash<Json::LargestUInt>{}(value.asLargestUInt()));
        break;
    case Json::realValue:
        mix(std::hash<double>{}(value.asDouble()));
        break;
    case Json::booleanValue:
        mix(value.asBool() ? 1 : 2);
        break;
    case Json::stringValue: {
        const char *begin = nullptr;
        const char *end = nullptr;
        if (value.getString(&begin, &end)) {
            mix(std::hash<std::string_view>{}(std::string_view(begin, end - begin)));
        }
        break;
    }
    case Json::arrayValue:
        for (const Json::Value &item : value) {
            mix(ValueHash(item));
        }
        break;
    case Json::objectValue:
        for (auto member = value.begin(); member != value.end(); ++member) {
            const char *end = nullptr;
            const char *name = member.memberName(&end);
            mix(std::hash<std::string_view>{}(std::string_view(name, end - name)));
            mix(ValueHash(*member));
        }
        break;
    default:
        break;
    }
    return hash;
}

// The items of `from` that `without` does not hold, in the order of
// `from`: an item that `without` holds n times and `from` m > n times is
// reported m - n times (its last ones). Items are found by a hash of their
// values, so a list of 100,000 rules is compared without a text or a copy
// of each.
Json::Value ItemsNotIn(const Json::Value &from, const Json::Value &without)
{
    std::unordered_multimap<size_t, Json::ArrayIndex> others;
    others.reserve(without.size());
    for (Json::ArrayIndex i = 0; i < without.size(); ++i) {
        others.emplace(ValueHash(without[i]), i);
    }
    Json::Value items(Json::arrayValue);
    for (const Json::Value &item : from) {
        auto candidates = others.equal_range(ValueHash(item));
        auto match = candidates.first;
        while (match != candidates.second && !(without[match->second] == item)) {
            ++match;
        }
        if (match != candidates.second) {
            others.erase(match);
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

// One API's known state: what its read answered (as a value, shared with
// the writes that name it as their before, and as compact text for the
// state file), the stamp of the stores then, and the store folder's
// identity when the stamp was taken (in memory only).
struct KnownEntry {
    std::string stamp;
    std::string revision;
    std::shared_ptr<const Json::Value> data;
    std::string dataText;
    bool folderKnown = false;
    StoreView::Folder folder;
};

std::mutex gStateMutex;  // guards the members below
std::map<std::string, KnownEntry> gKnown;
bool gStateLoaded = false;
std::string gStateRoot;

// Under gStateMutex: the known states of this root, read from the state
// file once ({"KEY":{"stamp":..,"revision":..,"data":..},..}).
std::map<std::string, KnownEntry> &Known()
{
    std::string root = qarnsim::Root();
    if (gStateLoaded && gStateRoot == root) {
        return gKnown;
    }
    gKnown.clear();
    std::ifstream in(StatePath());
    std::stringstream text;
    text << in.rdbuf();
    Json::Value value;
    if (ParseJsonText(text.str(), value) == JsonStatus::Ok && value.isObject()) {
        for (const std::string &key : value.getMemberNames()) {
            const Json::Value &stored = value[key];
            if (!stored.isObject() || !stored["stamp"].isString() ||
                !stored["revision"].isString()) {
                continue;
            }
            KnownEntry &entry = gKnown[key];
            entry.stamp = stored["stamp"].asString();
            entry.revision = stored["revision"].asString();
            entry.data = std::make_shared<const Json::Value>(stored["data"]);
            entry.dataText = CompactJson(stored["data"]);
        }
    }
    gStateLoaded = true;
    gStateRoot = root;
    return gKnown;
}

// Under gStateMutex: writes the state file as any store is written, a
// temporary file renamed over the old one. The data texts are kept, so
// that a write of many rules does not render every state again.
void WriteKnown()
{
    std::string path = StatePath();
    if (path.empty()) {
        return;
    }
    using qarnsim::live::JsonString;
    std::string text = "{";
    for (const auto &known : gKnown) {
        if (text.size() > 1) {
            text += ',';
        }
        text += JsonString(known.first) + ":{\"stamp\":" + JsonString(known.second.stamp) +
                ",\"revision\":" + JsonString(known.second.revision) +
                ",\"data\":" + known.second.dataText + "}";
    }
    text += "}";
    // A name of this writer's own: readers of other processes note their
    // states at the same time under the shared lock.
    std::string temporary = ChangeTemporaryName(path);
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    out.close();
    if (!out || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
    }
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
        const auto &known = Known();
        auto entry = known.find(StateKey(api, version, readMethod));
        folderAsNoted = entry != known.end() && entry->second.folderKnown &&
                        entry->second.folder == view.folder;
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
    std::lock_guard<std::mutex> guard(gStateMutex);
    auto &known = Known();
    auto entry = known.find(StateKey(api, version, readMethod));
    if (entry == known.end() || entry->second.revision != revision ||
        entry->second.stamp != view.stamp) {
        return true;
    }
    // Nothing new to keep; the folder's identity spares the next read its
    // stamp (it changed with a file that is no store, or since another
    // process noted the state).
    entry->second.folderKnown = view.folderKnown;
    entry->second.folder = view.folder;
    return false;
}

void NoteKnownState(const std::string &api, int version, const std::string &readMethod,
                    const std::string &revision, std::shared_ptr<const Json::Value> data,
                    std::string dataText, const StoreView *view)
{
    StoreView taken;
    if (!view || !view->stamped) {
        taken.folderKnown = FolderOfStores(taken.folder);
        taken.stamp = StoreStamp();
        taken.stamped = true;
        view = &taken;
    }
    std::lock_guard<std::mutex> guard(gStateMutex);
    KnownEntry &entry = Known()[StateKey(api, version, readMethod)];
    entry.stamp = view->stamp;
    entry.revision = revision;
    entry.data = std::move(data);
    entry.dataText = std::move(dataText);
    entry.folderKnown = view->folderKnown;
    entry.folder = view->folder;
    WriteKnown();
}

bool KnownState(const std::string &api, int version, const std::string &readMethod,
                std::string &revision, std::shared_ptr<const Json::Value> &data,
                std::string *dataText)
{
    const std::string stamp = StoreStamp();
    std::lock_guard<std::mutex> guard(gStateMutex);
    const auto &known = Known();
    auto entry = known.find(StateKey(api, version, readMethod));
    if (entry == known.end() || stamp.empty() || entry->second.stamp != stamp ||
        !entry->second.data) {
        return false;
    }
    revision = entry->second.revision;
    data = entry->second.data;
    if (dataText) {
        *dataText = entry->second.dataText;
    }
    return true;
}

const ChangeOrigin &CurrentChangeOrigin()
{
    static const ChangeOrigin exec{"exec", "", ""};
    return tOrigin ? *tOrigin : exec;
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

std::string ChangeRecordText(long long timeMs, const ChangeOrigin &origin, const std::string &api,
                             int version, const std::string &method, bool refused,
                             const std::string &revisionBefore, const std::string &revisionAfter,
                             const Json::Value &before, const Json::Value &after, bool recovered)
{
    Json::Value changes = refused ? Json::Value(Json::arrayValue) : DiffFields(before, after);
    std::string line = ChangeRecordLine(timeMs, origin, api, version, method, refused,
                                        revisionBefore, revisionAfter, changes);
    if (before.isNull() && !refused) {
        // Named apart, so that "before": null is not read as a value.
        line.insert(line.size() - 2, ",\"before_known\":false");
    }
    if (recovered) {
        line.insert(line.size() - 2, ",\"recovered\":true");
    }
    return line;
}

bool AppendChangeLine(const std::string &line)
{
    qarnsim::live::ActivityLimits limits =
        qarnsim::live::ReadActivityLimits(kChangeLogLimitKey);
    if (!qarnsim::live::AppendActivityLine(ChangeLogPath(), line, limits)) {
        return false;
    }
    qarnsim::live::SendToSystemLog(ChangeSystemLogEntry(line));
    return true;
}

bool RecordChange(const std::string &api, int version, const std::string &method, bool refused,
                  const std::string &revisionBefore, const std::string &revisionAfter,
                  const Json::Value &before, const Json::Value &after)
{
    return AppendChangeLine(ChangeRecordText(qarnsim::live::WallClockMs(), CurrentChangeOrigin(),
                                             api, version, method, refused, revisionBefore,
                                             revisionAfter, before, after, false));
}
