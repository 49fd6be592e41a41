// The core library: string lists, string hashes, the key-value file reader
// and the system information writer.
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/core.h"
#include "sim/internal.h"

using namespace qarnsim;

namespace {

// Grows a list to hold at least `wanted` items, replacing it by a new one as
// the device's library does.
bool GrowList(PVEXLCSZLIST *plist, int wanted)
{
    PVEXLCSZLIST list = *plist;
    if (wanted <= list->nAlloc) {
        return true;
    }
    int capacity = list->nAlloc > 0 ? list->nAlloc : 1;
    // Doubling keeps repeated pushes cheap: with nAlloc 4 and wanted 5 the capacity becomes 8. The
    // start value of at least 1 matters, since doubling 0 would loop forever.
    while (capacity < wanted) {
        capacity *= 2;
    }
    PVEXLCSZLIST grown = static_cast<PVEXLCSZLIST>(calloc(1, sizeof(VEXLCSZLIST)));
    char **items = static_cast<char **>(calloc(static_cast<size_t>(capacity), sizeof(char *)));
    // Both allocations are checked before the old list is touched, so on failure the caller's list
    // stays whole. One of the two may have succeeded, and free accepts the null one.
    if (!grown || !items) {
        free(grown);
        free(items);
        SIM_ERROR(kErrNoMemory);
        return false;
    }
    // The string pointers move to the new array without being copied, so only the old array and
    // the old struct are freed below. Any other copy of the old list pointer dangles afterwards.
    for (int i = 0; i < list->nItem; ++i) {
        items[i] = list->ppszItem[i];
    }
    grown->nAlloc = capacity;
    grown->nItem = list->nItem;
    grown->ppszItem = items;
    free(list->ppszItem);
    free(list);
    *plist = grown;
    return true;
}

}  // namespace

// Entries stay in insertion order and are searched linearly. The capacity does not limit the
// vector; it only decides when a new key makes VEXLCSzHashSetValue replace the hash.
struct _tag_VEXLCSZHASH_ {
    int capacity;
    std::vector<std::pair<std::string, std::string>> entries;
};

// Makes an empty list with room for `size` items; calloc leaves nItem at 0 and the slots null. The
// caller releases it with FreeList.
PVEXLCSZLIST qarnsim::NewList(int size)
{
    if (size < 1) {
        SIM_ERROR(kErrBadArgument);
        return nullptr;
    }
    PVEXLCSZLIST list = static_cast<PVEXLCSZLIST>(calloc(1, sizeof(VEXLCSZLIST)));
    char **items = static_cast<char **>(calloc(static_cast<size_t>(size), sizeof(char *)));
    if (!list || !items) {
        free(list);
        free(items);
        SIM_ERROR(kErrNoMemory);
        return nullptr;
    }
    list->nAlloc = size;
    list->ppszItem = items;
    return list;
}

// Appends a copy of the text, so the caller keeps its own. *plist may point to a new list even
// when the push fails, because growing comes before the copy; the list is still valid then, with
// its items unchanged.
bool qarnsim::PushList(PVEXLCSZLIST *plist, const char *text)
{
    if (!plist || !*plist || !text) {
        SIM_ERROR(kErrBadArgument);
        return false;
    }
    if (!GrowList(plist, (*plist)->nItem + 1)) {
        return false;
    }
    char *copy = strdup(text);
    if (!copy) {
        SIM_ERROR(kErrNoMemory);
        return false;
    }
    // Read again here because GrowList may have freed the list that *plist named before.
    PVEXLCSZLIST list = *plist;
    list->ppszItem[list->nItem++] = copy;
    return true;
}

void qarnsim::FreeList(PVEXLCSZLIST list)
{
    if (!list) {
        return;
    }
    for (int i = 0; i < list->nItem; ++i) {
        free(list->ppszItem[i]);
    }
    free(list->ppszItem);
    free(list);
}

// Joins the entries as key=value with spaces between, for example "a=1 b=2". Values go through
// Arg, which quotes empty ones and those with spaces; keys are written as they are.
std::string qarnsim::HashEntries(PVEXLCSZHASH hash)
{
    std::string words;
    if (!hash) {
        return "(null)";
    }
    for (const auto &entry : hash->entries) {
        if (!words.empty()) {
            words += ' ';
        }
        words += entry.first + "=" + Arg(entry.second.c_str());
    }
    return words;
}

extern "C" {

PVEXLCSZLIST VEXLCSzListAlloc(int size)
{
    if (Enter("VEXLCSzListAlloc", [&] { return Args{Arg(size)}; })) {
        return nullptr;
    }
    return NewList(size);
}

// The returned text still belongs to the list. It survives a later push, since growth moves the
// pointers, but not the freeing of the list.
const char *VEXLCSzListGet(PVEXLCSZLIST list, int index)
{
    Enter("VEXLCSzListGet", [&] { return Args{Arg(index)}; });
    if (!list || index < 0 || index >= list->nItem) {
        SIM_ERROR(kErrBadArgument);
        return nullptr;
    }
    return list->ppszItem[index];
}

// Returns the item count after the push, so 1 for the first item, or -1 on failure. Callers must
// go on with *plist, not an older copy of the pointer.
int VEXLCSzListPush(PVEXLCSZLIST *plist, const char *text)
{
    if (Enter("VEXLCSzListPush", [&] { return Args{Arg(text)}; })) {
        return -1;
    }
    return PushList(plist, text) ? (*plist)->nItem : -1;
}

void VEXLCSzListFree(PVEXLCSZLIST list)
{
    Enter("VEXLCSzListFree", {});
    FreeList(list);
}

PVEXLCSZHASH VEXLCSzHashAlloc(int size)
{
    if (Enter("VEXLCSzHashAlloc", [&] { return Args{Arg(size)}; })) {
        return nullptr;
    }
    if (size < 1) {
        SIM_ERROR(kErrBadArgument);
        return nullptr;
    }
    // The struct holds a vector, so it needs new and delete; calloc would leave its members
    // unconstructed.
    PVEXLCSZHASH hash = new (std::nothrow) VEXLCSZHASH;
    if (!hash) {
        SIM_ERROR(kErrNoMemory);
        return nullptr;
    }
    hash->capacity = size;
    return hash;
}

int VEXLCSzHashSetValue(PVEXLCSZHASH *phash, const char *key, const char *value)
{
    if (Enter("VEXLCSzHashSetValue", [&] { return Args{Arg(key), Arg(value)}; })) {
        return -1;
    }
    if (!phash || !*phash || !key || !value) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    PVEXLCSZHASH hash = *phash;
    // Known keys are handled before the capacity check, so overwriting a value in a full hash
    // never replaces the hash.
    for (auto &entry : hash->entries) {
        if (entry.first == key) {
            entry.second = value;
            return 0;
        }
    }
    if (static_cast<int>(hash->entries.size()) >= hash->capacity) {
        // A full hash is replaced by a larger one, as the device's library does.
        PVEXLCSZHASH grown = new (std::nothrow) VEXLCSZHASH;
        if (!grown) {
            SIM_ERROR(kErrNoMemory);
            return -1;
        }
        // With capacity 2 and two entries, a third distinct key gives a hash of capacity 4. The
        // entries are moved over before the old hash is deleted.
        grown->capacity = hash->capacity * 2;
        grown->entries = std::move(hash->entries);
        delete hash;
        *phash = hash = grown;
    }
    hash->entries.emplace_back(key, value);
    return 0;
}

void VEXLCSzHashFree(PVEXLCSZHASH hash)
{
    Enter("VEXLCSzHashFree", {});
    delete hash;
}

int VEXLCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags)
{
    if (Enter("VEXLCFileGetKeyValue", [&] { return Args{Arg(path), Arg(key), Arg(size), Arg(flags)}; })) {
        return -1;
    }
    if (!path || !key || !buf || size < 1) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    KeyValueFile file;
    if (!file.Load(path)) {
        return -1;
    }
    const std::string *value = file.Find(key);
    if (!value) {
        return 0;
    }
    if (value->size() + 1 > static_cast<size_t>(size)) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    memcpy(buf, value->c_str(), value->size() + 1);
    return static_cast<int>(value->size()) + 1;
}

int VEXLCINFOSetKeyValue(const char *key, const char *value)
{
    if (Enter("VEXLCINFOSetKeyValue", [&] { return Args{Arg(key), Arg(value)}; })) {
        return -1;
    }
    if (!key || !value || !*key) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    // The file keeps its line format: a value with a line break or another
    // control character is refused.
    if (HasControlCharacter(key) || HasControlCharacter(value)) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    KeyValueFile file;
    if (!file.Load("/etc/qarninfo.conf")) {
        return -1;
    }
    // The change applies to the loaded file, so a failed load returns before anything is saved. An
    // empty value is accepted, an empty key is not.
    file.Set(key, value);
    return file.Save("/etc/qarninfo.conf") ? 0 : -1;
}

}  // extern "C"
