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
#include "host/changes_text.h"
#include "host/json_text.h"
#include "host/loader.h"
#include "sim/sim.h"

namespace {

// Points at the origin given to the innermost ChangeOriginScope on this thread, without owning it.
// While it is null, RecordChange names the origin "exec".
thread_local const ChangeOrigin *tOrigin = nullptr;

const char kChangeLogLimitKey[] = "changes_log_max_bytes";

// A hash of a value that equal values share (Json::Value's ==).
size_t ValueHash(const Json::Value &value)
{
    // The type goes in first because Json::Value's == treats values of different types as unequal,
    // so a signed 1 and an unsigned 1 need not share a hash.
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
        // getString gives both ends of the text, so a string with a zero byte inside is hashed
        // whole.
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
        // jsoncpp iterates members in key order, so equal objects mix the same sequence whatever
        // order their members were set in.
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
    // Maps the hash of each item of `without` to its index; one entry stands for one copy that is
    // still unmatched.
    std::unordered_multimap<size_t, Json::ArrayIndex> others;
    others.reserve(without.size());
    for (Json::ArrayIndex i = 0; i < without.size(); ++i) {
        others.emplace(ValueHash(without[i]), i);
    }
    Json::Value items(Json::arrayValue);
    for (const Json::Value &item : from) {
        auto candidates = others.equal_range(ValueHash(item));
        auto match = candidates.first;
        // Different values can share a hash, so only == decides a match.
        while (match != candidates.second && !(without[match->second] == item)) {
            ++match;
        }
        if (match != candidates.second) {
            // A match uses up its copy. With from [a, a, b] and without [a], the first a takes the
            // only entry, and the second a and b are reported.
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
    // Two lists are compared without regard to order, so a list that was only reordered gives
    // empty "added" and "removed". If just one side is a list, both values are recorded whole.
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
    // The stamp is empty when the folder cannot be opened and also when it holds no store file;
    // KnownState refuses both.
    DIR *dir = opendir(StoreFolder().c_str());
    if (!dir) {
        return "";
    }
    std::vector<std::string> entries;
    while (struct dirent *entry = readdir(dir)) {
        struct stat info;
        // Names with a leading dot, subfolders and symbolic links are left out, as is a file that
        // vanishes between readdir and fstatat.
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
    // readdir promises no order, so without sorting the same files could give different stamps. A
    // "/" cannot occur in a file name, which makes it a clear end for each entry.
    std::sort(entries.begin(), entries.end());
    std::string stamp;
    for (const std::string &entry : entries) {
        stamp += entry + "/";
    }
    return stamp;
}

// Takes the folder's own identity with a single stat. A folder's times move when an entry is
// added, renamed or removed, but not when a file is rewritten in place, so the shortcut in
// ViewStoresForRead depends on stores being replaced by rename.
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
    // Swaps the file name at the end of ChangeLogPath's answer, so that path must keep ending in
    // "changes.log". An empty path stays empty.
    return log.empty() ? "" : log.substr(0, log.size() - strlen("changes.log")) + "changes.state";
}

// One API's known state: what its read answered, as the compact text that
// the write after it compares with and the state file keeps (one block,
// shared with the writes that name it as their before, never a tree of
// values), the stamp of the stores then, and the store folder's identity
// when the stamp was taken (in memory only).
struct KnownEntry {
    std::string stamp;
    std::string revision;
    std::shared_ptr<const std::string> dataText;
    // Stays false for an entry loaded from the state file, so the first read after a start takes a
    // full stamp.
    bool folderKnown = false;
    StoreView::Folder folder;
};

std::mutex gStateMutex;  // guards the members below
std::map<std::string, KnownEntry> gKnown;
bool gStateLoaded = false;
std::string gStateRoot;

// The state file's entries, taken from its compact text without parsing
// the data (a hundred thousand rules); false when it is not in the form
// WriteKnown writes.
bool ScanKnown(std::string_view text, std::map<std::string, KnownEntry> &known)
{
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    if (!CompactMembers(text, entries)) {
        return false;
    }
    for (const auto &stored : entries) {
        std::vector<std::pair<std::string_view, std::string_view>> fields;
        std::string key;
        if (!CompactMembers(stored.second, fields) || !StringOfText(stored.first, key)) {
            return false;
        }
        KnownEntry entry;
        bool stamped = false, revised = false, data = false;
        for (const auto &field : fields) {
            if (field.first == "\"stamp\"") {
                stamped = StringOfText(field.second, entry.stamp);
            } else if (field.first == "\"revision\"") {
                revised = StringOfText(field.second, entry.revision);
            } else if (field.first == "\"data\"") {
                entry.dataText = std::make_shared<const std::string>(field.second);
                data = true;
            }
        }
        if (stamped && revised && data) {
            known[key] = std::move(entry);
        }
    }
    return true;
}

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
    std::stringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    if (!ScanKnown(text, gKnown)) {
        // Not as this host writes it (edited by hand): parsed, and each
        // state's data written again in the compact form.
        gKnown.clear();
        Json::Value value;
        if (ParseJsonText(text, value) == JsonStatus::Ok && value.isObject()) {
            for (const std::string &key : value.getMemberNames()) {
                const Json::Value &stored = value[key];
                if (!stored.isObject() || !stored["stamp"].isString() ||
                    !stored["revision"].isString()) {
                    continue;
                }
                KnownEntry &entry = gKnown[key];
                entry.stamp = stored["stamp"].asString();
                entry.revision = stored["revision"].asString();
                entry.dataText = std::make_shared<const std::string>(CompactJson(stored["data"]));
            }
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
                ",\"revision\":" + JsonString(known.second.revision) + ",\"data\":";
        text += known.second.dataText ? *known.second.dataText : std::string("null");
        text += '}';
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
    // The change time is compared as well because setting a modification time back by hand still
    // moves it.
    return device == other.device && inode == other.inode && modifiedSec == other.modifiedSec &&
           modifiedNsec == other.modifiedNsec && changedSec == other.changedSec &&
           changedNsec == other.changedNsec;
}

// Compares the folder's identity with the one noted for this read and lists the stores only if
// they differ. `stamped` tells ReadIsNews and NoteKnownState which of the two happened.
StoreView ViewStoresForRead(const std::string &api, int version, const std::string &readMethod)
{
    StoreView view;
    // The identity is taken before the stamp. If a store is replaced in between, the older
    // identity is kept and the next read stamps again instead of trusting the shortcut.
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
    // Without a stamp the folder was found as noted, so the read is not news and the revision is
    // not compared.
    if (!view.stamped) {
        return false;
    }
    std::lock_guard<std::mutex> guard(gStateMutex);
    auto &known = Known();
    auto entry = known.find(StateKey(api, version, readMethod));
    // A read is news when its state was never noted, when its answer has another revision, or when
    // the stores changed even though the answer did not.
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
                    const std::string &revision, std::shared_ptr<const std::string> dataText,
                    const StoreView *view)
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
    entry.dataText = std::move(dataText);
    entry.folderKnown = view->folderKnown;
    entry.folder = view->folder;
    WriteKnown();
}

bool KnownState(const std::string &api, int version, const std::string &readMethod,
                std::string &revision, std::shared_ptr<const std::string> &dataText)
{
    const std::string stamp = StoreStamp();
    std::lock_guard<std::mutex> guard(gStateMutex);
    const auto &known = Known();
    auto entry = known.find(StateKey(api, version, readMethod));
    if (entry == known.end() || stamp.empty() || entry->second.stamp != stamp ||
        !entry->second.dataText) {
        return false;
    }
    revision = entry->second.revision;
    dataText = entry->second.dataText;
    return true;
}

void ForgetKnownStates()
{
    std::lock_guard<std::mutex> guard(gStateMutex);
    gKnown.clear();
    gStateLoaded = false;
}

const ChangeOrigin &CurrentChangeOrigin()
{
    static const ChangeOrigin exec{"exec", "", ""};
    return tOrigin ? *tOrigin : exec;
}

// Keeps the address of `origin`, which must outlive the scope. The former pointer is restored at
// the end, so scopes can nest on one thread.
ChangeOriginScope::ChangeOriginScope(const ChangeOrigin &origin) : previous_(tOrigin)
{
    tOrigin = &origin;
}

ChangeOriginScope::~ChangeOriginScope()
{
    tOrigin = previous_;
}

// Lists the fields of `after` that are new or different, then those that only `before` has. From
// {"a":1,"b":2} to {"a":1,"c":3} it gives c from null to 3, then b from 2 to null.
Json::Value DiffFields(const Json::Value &before, const Json::Value &after)
{
    Json::Value changes(Json::arrayValue);
    if (before.isNull() && after.isObject()) {
        return DiffFields(Json::Value(Json::objectValue), after);  // the state before is unknown
    }
    // Values that are not both objects have no fields to compare, so a difference becomes one
    // change with an empty field name.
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

namespace {

// A record's line up to its changes' value.
std::string ChangeRecordHead(long long timeMs, const ChangeOrigin &origin, const std::string &api,
                             int version, const std::string &method, bool refused,
                             const std::string &revisionBefore, const std::string &revisionAfter)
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
    line += ",\"changes\":";
    return line;
}

}  // namespace

std::string ChangeRecordLine(long long timeMs, const ChangeOrigin &origin, const std::string &api,
                             int version, const std::string &method, bool refused,
                             const std::string &revisionBefore, const std::string &revisionAfter,
                             const Json::Value &changes)
{
    // jsoncpp escapes every control character, so the values stay on the line.
    return ChangeRecordHead(timeMs, origin, api, version, method, refused, revisionBefore,
                            revisionAfter) +
           CompactJson(changes) + "}\n";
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
    // Creates the folder on first use, open to its owner only; one that already exists is fine.
    // The parent is not created, so a missing root gives an empty path.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return "";
    }
    return dir + "/changes.log";
}

qarnsim::live::SystemLogEntry ChangeSystemLogEntry(const std::string &line)
{
    qarnsim::live::SystemLogEntry entry;
    entry.identifier = "qarn-changes";
    std::string_view record(line.data(), line.empty() ? 0 : line.size() - 1);  // without the newline
    entry.message = std::string(record);
    // A record's line is compact JSON (changes.h): its members are taken
    // from the text, each value as it stands there (a string as its text),
    // in the order of their names. The changes of a large write are never
    // parsed again for it.
    std::vector<std::pair<std::string_view, std::string_view>> members;
    if (!CompactMembers(record, members)) {
        return entry;
    }
    std::vector<std::pair<std::string, std::string_view>> named;
    for (const auto &member : members) {
        std::string name;
        if (!StringOfText(member.first, name)) {
            return entry;
        }
        named.emplace_back(std::move(name), member.second);
    }
    std::sort(named.begin(), named.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t i = 1; i < named.size(); ++i) {
        if (named[i].first == named[i - 1].first) {
            return entry;  // a name given twice: no record of ours
        }
    }
    for (const auto &member : named) {
        std::string field = "QARN_";
        for (char c : member.first) {
            field += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        std::string value;
        if (member.second.front() != '"' || !StringOfText(member.second, value)) {
            value.assign(member.second.data(), member.second.size());
        }
        entry.fields.emplace_back(std::move(field), std::move(value));
    }
    return entry;
}

std::string ChangeRecordTextOf(long long timeMs, const ChangeOrigin &origin,
                               const std::string &api, int version, const std::string &method,
                               bool refused, const std::string &revisionBefore,
                               const std::string &revisionAfter, std::string_view beforeText,
                               std::string_view afterText, bool recovered)
{
    const bool beforeUnknown = beforeText.empty() || beforeText == "null";
    if (beforeText.empty()) {
        beforeText = "null";
    }
    if (afterText.empty()) {
        afterText = "null";
    }
    std::string changes = "[]";
    if (!refused && !DiffFieldsText(beforeText, afterText, changes)) {
        // Not as the hosts write it: compared as values.
        Json::Value before;
        Json::Value after;
        ParseJsonText(std::string(beforeText), before);
        ParseJsonText(std::string(afterText), after);
        changes = CompactJson(DiffFields(before, after));
    }
    std::string line = ChangeRecordHead(timeMs, origin, api, version, method, refused,
                                        revisionBefore, revisionAfter);
    line += changes;
    if (beforeUnknown && !refused) {
        // Named apart, so that "before": null is not read as a value.
        line += ",\"before_known\":false";
    }
    if (recovered) {
        line += ",\"recovered\":true";
    }
    line += "}\n";
    return line;
}

std::string ChangeRecordText(long long timeMs, const ChangeOrigin &origin, const std::string &api,
                             int version, const std::string &method, bool refused,
                             const std::string &revisionBefore, const std::string &revisionAfter,
                             const Json::Value &before, const Json::Value &after, bool recovered)
{
    return ChangeRecordTextOf(timeMs, origin, api, version, method, refused, revisionBefore,
                              revisionAfter, CompactJson(before), CompactJson(after), recovered);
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
