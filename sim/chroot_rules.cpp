// The FTP chroot rule store, /etc/ftp_chroot.conf: one rule per line,
//   KIND:ID:PATH
// with KIND "user" or "group", ID the account's numeric id (a uid or a
// gid) and PATH the directory the account is confined to, the rest of the
// line. A save replaces the whole file atomically.
//
// A rule names its account by id, so parsing gives back the account's
// current name; a rule whose account is gone no longer parses. A path with
// a ".." component would lead out of the share it names, and a control
// character would break the line format: rules with either are not built.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ftp.h"
#include "sim/internal.h"
#include "sim/sim.h"

using namespace qarnsim;

namespace {

const char kRulesPath[] = "/etc/ftp_chroot.conf";
const char kUserKind[] = "user";
const char kGroupKind[] = "group";

bool HasParentComponent(const std::string &path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (path.compare(start, end - start, "..") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The non-empty lines of the store's text, in file order, as a new list
// of the device library's kind: each line copied once, straight out of
// the text, into an item of its own (the list's owner frees each item).
// Null with the pending error set.
PVEXLCSZLIST RulesList(const std::string &content)
{
    const char *text = content.data();
    const char *end = text + content.size();
    size_t count = 0;
    for (const char *line = text; line < end;) {
        const char *stop = static_cast<const char *>(memchr(line, '\n', end - line));
        if (!stop) {
            stop = end;
        }
        count += stop > line ? 1 : 0;
        line = stop + 1;
    }
    if (count >= static_cast<size_t>(INT_MAX)) {
        SIM_ERROR(kErrNoMemory);
        return nullptr;
    }
    PVEXLCSZLIST list = NewList(count == 0 ? 1 : static_cast<int>(count));
    if (!list) {
        return nullptr;
    }
    for (const char *line = text; line < end;) {
        const char *stop = static_cast<const char *>(memchr(line, '\n', end - line));
        if (!stop) {
            stop = end;
        }
        const size_t length = static_cast<size_t>(stop - line);
        if (length > 0) {
            char *item = static_cast<char *>(malloc(length + 1));
            if (!item) {
                FreeList(list);
                SIM_ERROR(kErrNoMemory);
                return nullptr;
            }
            memcpy(item, line, length);
            item[length] = '\0';
            list->ppszItem[list->nItem++] = item;
        }
        line = stop + 1;
    }
    return list;
}

struct ParsedRule {
    bool isUser = false;
    const std::string *name = nullptr;  // held by the accounts store
    const char *path = nullptr;         // the rest of the rule's text
    size_t pathLength = 0;
};

// Splits "KIND:ID:PATH" and names the account; false with the pending
// error set.
bool ParseRule(const char *text, ParsedRule &rule)
{
    size_t length = strlen(text);
    const char *end = text + length;
    const char *first = static_cast<const char *>(memchr(text, ':', length));
    const char *second =
        first ? static_cast<const char *>(memchr(first + 1, ':', end - first - 1)) : nullptr;
    unsigned int id = 0;
    if (!second || HasControlCharacter(text, length) || !ParseAccountId(first + 1, second, id)) {
        SIM_ERROR(kErrBadFormat);
        return false;
    }
    size_t kindLength = static_cast<size_t>(first - text);
    bool user = kindLength == strlen(kUserKind) && memcmp(text, kUserKind, kindLength) == 0;
    if (!user && !(kindLength == strlen(kGroupKind) && memcmp(text, kGroupKind, kindLength) == 0)) {
        SIM_ERROR(kErrBadFormat);
        return false;
    }
    rule.isUser = user;
    rule.path = second + 1;
    rule.pathLength = static_cast<size_t>(end - rule.path);
    rule.name = user ? UserNameOf(id) : GroupNameOf(id);
    return rule.name != nullptr;
}

// Copies `length` bytes of `text` and a terminator into a buffer of
// `size` bytes; false when they do not fit.
bool CopyOut(const char *text, size_t length, char *buffer, int size)
{
    if (size < 1 || length >= static_cast<size_t>(size)) {
        SIM_ERROR(kErrBadArgument);
        return false;
    }
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
}

bool CopyOut(const std::string &text, char *buffer, int size)
{
    return CopyOut(text.data(), text.size(), buffer, size);
}

std::vector<std::string> ListArgs(PVEXLCSZLIST list)
{
    std::vector<std::string> args;
    for (int i = 0; list && i < list->nItem; ++i) {
        args.push_back(Arg(list->ppszItem[i]));
    }
    return args;
}

}  // namespace

namespace qarnsim {

bool SeedChrootRules()
{
    return WriteFileAtomic(DevicePath(kRulesPath), "");
}

}  // namespace qarnsim

extern "C" {

int QARNFTPChrootRuleEnum(PVEXLCSZLIST *plist)
{
    if (Enter("QARNFTPChrootRuleEnum", {})) {
        return -1;
    }
    if (!plist || !*plist) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    std::string content;
    if (!ReadFile(DevicePath(kRulesPath), content)) {
        return -1;
    }
    // The rules come back in a new list, as the device's library does.
    PVEXLCSZLIST list = RulesList(content);
    if (!list) {
        return -1;
    }
    FreeList(*plist);
    *plist = list;
    return 0;
}

int QARNFTPChrootRuleParseToName(const char *rule, int *isUser, char *name, int nameSize,
                                 char *path, int pathSize)
{
    if (Enter("QARNFTPChrootRuleParseToName",
              [&] { return Args{Arg(rule), Arg(nameSize), Arg(pathSize)}; })) {
        return -1;
    }
    if (!rule || !isUser || !name || !path) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    ParsedRule parsed;
    if (!ParseRule(rule, parsed) || !CopyOut(*parsed.name, name, nameSize) ||
        !CopyOut(parsed.path, parsed.pathLength, path, pathSize)) {
        return -1;
    }
    *isUser = parsed.isUser ? 1 : 0;
    return 0;
}

int QARNFTPChrootRuleFormat(char *buf, int size, int isUser, unsigned int id, const char *path)
{
    if (Enter("QARNFTPChrootRuleFormat",
              [&] { return Args{Arg(size), Arg(isUser), std::to_string(id), Arg(path)}; })) {
        return -1;
    }
    if (!buf || size < 1 || !path) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    if (HasControlCharacter(path) || HasParentComponent(path)) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    std::string rule = std::string(isUser ? kUserKind : kGroupKind) + ":" + std::to_string(id) +
                       ":" + path;
    return CopyOut(rule, buf, size) ? 0 : -1;
}

int QARNFTPChrootRuleSave(PVEXLCSZLIST list)
{
    if (Enter("QARNFTPChrootRuleSave", [&] { return ListArgs(list); })) {
        return -1;
    }
    if (!list) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    std::string content;
    for (int i = 0; i < list->nItem; ++i) {
        const char *rule = list->ppszItem[i];
        // Each rule must stay one line of the store.
        if (!rule || !*rule || HasControlCharacter(rule)) {
            SIM_ERROR(kErrBadArgument);
            return -1;
        }
        content += rule;
        content += '\n';
    }
    return WriteFileAtomic(DevicePath(kRulesPath), content) ? 0 : -1;
}

}  // extern "C"
