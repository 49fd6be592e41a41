// Owners of the platform objects that a step obtains: each releases its
// object when the step leaves, on every path.
#pragma once

#include "platform/account.h"
#include "platform/core.h"

// A string list; the platform may replace it through Address().
class StringList {
public:
    explicit StringList(PVEXLCSZLIST list) : list_(list) {}
    ~StringList()
    {
        if (list_) {
            VEXLCSzListFree(list_);
        }
    }
    StringList(const StringList &) = delete;
    StringList &operator=(const StringList &) = delete;

    PVEXLCSZLIST Get() const { return list_; }
    PVEXLCSZLIST *Address() { return &list_; }
    int Count() const { return list_ ? list_->nItem : 0; }

private:
    PVEXLCSZLIST list_;
};

// A string hash; the platform may replace it through Address(). It is
// released also when the allocation failed, as the library allows.
class StringHash {
public:
    explicit StringHash(PVEXLCSZHASH hash) : hash_(hash) {}
    ~StringHash() { VEXLCSzHashFree(hash_); }
    StringHash(const StringHash &) = delete;
    StringHash &operator=(const StringHash &) = delete;

    PVEXLCSZHASH Get() const { return hash_; }
    PVEXLCSZHASH *Address() { return &hash_; }

private:
    PVEXLCSZHASH hash_;
};

// A share-object slot: empty at first, freed when it holds an object, also
// after a failed lookup that left one.
class ShareSlot {
public:
    ShareSlot() = default;
    ~ShareSlot()
    {
        if (share_) {
            QARNShareFree(share_);
        }
    }
    ShareSlot(const ShareSlot &) = delete;
    ShareSlot &operator=(const ShareSlot &) = delete;

    PQARNSHARE Get() const { return share_; }
    PQARNSHARE *Address() { return &share_; }

private:
    PQARNSHARE share_ = nullptr;
};
