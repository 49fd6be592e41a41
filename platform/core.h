// Core library of the device platform: string lists, string hashes, the
// pending error of the last failed call, the key-value file reader and the
// system information writer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// A list of NUL-terminated strings. Callers read the item count directly
// (the second int field); the rest of the record is the library's own.
typedef struct _tag_VEXLCSZLIST_ {
    int nAlloc;   // capacity in items
    int nItem;    // number of items in the list
    char **ppszItem;
} VEXLCSZLIST, *PVEXLCSZLIST;

// Allocates an empty list with room for `size` items; null when it cannot.
PVEXLCSZLIST VEXLCSzListAlloc(int size);
// Item `index` of the list, or null when the index is out of range.
const char *VEXLCSzListGet(PVEXLCSZLIST list, int index);
// Appends a copy of `text`; may replace *plist with a larger list.
int VEXLCSzListPush(PVEXLCSZLIST *plist, const char *text);
// Frees a list; a null list is ignored.
void VEXLCSzListFree(PVEXLCSZLIST list);

// A string-to-string hash; opaque to its callers.
typedef struct _tag_VEXLCSZHASH_ VEXLCSZHASH, *PVEXLCSZHASH;

PVEXLCSZHASH VEXLCSzHashAlloc(int size);
// Sets key to value; may replace *phash. Negative on failure.
int VEXLCSzHashSetValue(PVEXLCSZHASH *phash, const char *key, const char *value);
// Frees a hash; a null hash is ignored.
void VEXLCSzHashFree(PVEXLCSZHASH hash);

// The pending error of the last failed platform call: number, source file
// and line, read in that order.
int VEXLCErrGet(void);
const char *VEXLCErrorGetFile(void);
int VEXLCErrorGetLine(void);

// Reads `key` of the key-value file `path` into `buf` (NUL-terminated,
// at most `size` bytes). Negative on failure, 0 when the key is absent,
// positive when the value was copied.
int VEXLCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags);
// Writes `key` of the system information file "/etc/qarninfo.conf".
// Negative on failure.
int VEXLCINFOSetKeyValue(const char *key, const char *value);

#ifdef __cplusplus
}
#endif
