// Lookup indexes over a parsed store's list: positions in the list, sorted
// so that building one costs a sort of plain integers and a lookup a binary
// search. When several entries share a name or an id, the first in file
// order wins.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qarnsim {

// Entries by exact name, ordered by the name's 64-bit hash, then position.
class NameIndex {
public:
    // Indexes `list`, whose entries have a `name`.
    template <typename List>
    void Build(const List &list)
    {
        entries_.resize(list.size());
        for (uint32_t i = 0; i < entries_.size(); ++i) {
            entries_[i] = {Hash(list[i].name.data(), list[i].name.size()), i};
        }
        std::sort(entries_.begin(), entries_.end(), [](const Entry &a, const Entry &b) {
            return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
        });
    }

    // The first entry of `list` (the one indexed) named `name`; null when
    // there is none.
    template <typename List>
    const typename List::value_type *Find(const List &list, const char *name) const
    {
        uint64_t hash = Hash(name, strlen(name));
        auto entry = std::lower_bound(entries_.begin(), entries_.end(), hash,
                                      [](const Entry &e, uint64_t key) { return e.hash < key; });
        for (; entry != entries_.end() && entry->hash == hash; ++entry) {
            if (list[entry->position].name == name) {
                return &list[entry->position];
            }
        }
        return nullptr;
    }

private:
    struct Entry {
        uint64_t hash;
        uint32_t position;
    };

    // FNV-1a.
    static uint64_t Hash(const char *text, size_t length)
    {
        uint64_t hash = 14695981039346656037ULL;
        for (size_t i = 0; i < length; ++i) {
            hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211ULL;
        }
        return hash;
    }

    std::vector<Entry> entries_;
};

// Entries by a 32-bit id, ordered by id, then position, in one word each.
class IdIndex {
public:
    // `idOf(i)` is the id of the list's entry i, for i below `count`.
    template <typename IdOf>
    void Build(uint32_t count, IdOf idOf)
    {
        keys_.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            keys_[i] = (static_cast<uint64_t>(idOf(i)) << 32) | i;
        }
        std::sort(keys_.begin(), keys_.end());
    }

    // The first position whose id is `id`; false when there is none.
    bool Find(uint32_t id, uint32_t &position) const
    {
        uint64_t first = static_cast<uint64_t>(id) << 32;
        auto key = std::lower_bound(keys_.begin(), keys_.end(), first);
        if (key == keys_.end() || (*key >> 32) != id) {
            return false;
        }
        position = static_cast<uint32_t>(*key & 0xFFFFFFFFu);
        return true;
    }

private:
    std::vector<uint64_t> keys_;
};

}  // namespace qarnsim
