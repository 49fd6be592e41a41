#include "handlers/chroot.h"

#include <string>
#include <utility>
#include <sys/stat.h>

#include "module/guards.h"
#include "module/params.h"
#include "platform/account.h"
#include "platform/core.h"
#include "platform/ftp.h"

namespace {

const char kSource[] = "chroot";
const int kListSize = 1024;
const int kNameSize = 492;
const int kPathSize = 4096;
const int kRuleSize = 2048;
const char kHomePath[] = "/home";

// The kinds of a listed rule, as static texts: a large rule set then holds
// no copy of them per rule (nor of the keys, through Field).
const Json::Value kUserType(Json::StaticString("user"));
const Json::Value kGroupType(Json::StaticString("group"));

// True when a component of the path is "..": such a path would lead out of
// the share it names.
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

// The directory that a rule path names: the share's directory, and the
// folder inside it when the path has one. False when the share is unknown.
bool ResolveRulePath(const std::string &path, std::string &directory)
{
    // The first character is the leading slash; the share name runs to the
    // next slash, the folder is what follows it.
    size_t slash = path.find('/', 1);
    std::string shareName = path.substr(1, slash == std::string::npos ? slash : slash - 1);
    std::string folder = slash == std::string::npos ? "" : path.substr(slash + 1);
    ShareSlot share;
    if (QARNShareGet(shareName.c_str(), share.Address()) < 0 || !share.Get() ||
        !share.Get()->szPath) {
        return false;
    }
    directory = share.Get()->szPath;
    if (!folder.empty()) {
        directory += "/" + folder;
    }
    return true;
}

// Whether a stored rule path leads to an existing directory. "/home" always
// exists; an empty path or one with a ".." component never does.
bool RulePathExists(const std::string &path)
{
    if (path == kHomePath) {
        return true;
    }
    if (path.empty() || HasParentComponent(path)) {
        return false;
    }
    std::string directory;
    struct stat status;
    return ResolveRulePath(path, directory) && stat(directory.c_str(), &status) == 0 &&
           S_ISDIR(status.st_mode);
}

// A "save" element that can become a rule: an object whose "name", "type"
// and "path" are all text. Anything else is dropped.
bool IsWellFormedRule(const Json::Value &rule)
{
    return Member(rule, "name").isString() && Member(rule, "type").isString() &&
           Member(rule, "path").isString();
}

// The kind (1: user, 0: group) and numeric id of the element's account:
// "type" "user" names a user, any other text a group. The lookups reuse the
// caller's record slots, whose records the platform owns. False, logged,
// when the account is unknown.
bool LookUpAccount(const Json::Value &rule, PQARNUSER &user, PQARNGROUP &group, int &kind,
                   unsigned int &id)
{
    const char *name = Member(rule, "name").asCString();
    if (Member(rule, "type").asString() == "user") {
        if (QARNUserGet(name, &user) < 0) {
            std::string message = "Failed to QARNUserGet(). [" + EscapeForLog(name) + "]";
            LogPlatformError(kSource, 156, message.c_str());
            return false;
        }
        kind = 1;
        id = user->uid;
        return true;
    }
    if (QARNGroupGet(name, &group) < 0) {
        std::string message = "Failed to QARNGroupGet(). [" + EscapeForLog(name) + "]";
        LogPlatformError(kSource, 163, message.c_str());
        return false;
    }
    kind = 0;
    id = group->gid;
    return true;
}

}  // namespace

FTPChrootServiceHandler::FTPChrootServiceHandler(QARN::APIRequest *request,
                                                 QARN::APIResponse *response)
    : ServiceHandler(request, response)
{
}

void FTPChrootServiceHandler::Load()
{
    RunRead(&FTPChrootServiceHandler::LoadRule, kSource, 200);
}

void FTPChrootServiceHandler::Save()
{
    RunWrite(&FTPChrootServiceHandler::SaveRule, kSource, 215);
}

bool FTPChrootServiceHandler::LoadRule(Json::Value &result)
{
    char name[kNameSize] = {};
    char path[kPathSize] = {};
    int isUser = 0;
    Json::Value rules(Json::arrayValue);
    Json::Value rule(Json::objectValue);

    StringList list(VEXLCSzListAlloc(kListSize));
    if (!list.Get()) {
        LogPlatformError(kSource, 88, "Failed to malloc for list.");
        SetError(kErrorOperationFailed);
        return false;
    }
    if (QARNFTPChrootRuleEnum(list.Address()) < 0) {
        LogPlatformError(kSource, 94, "Failed to QARNFTPChrootRuleEnum().");
        SetError(kErrorOperationFailed);
        return false;
    }
    for (int i = 0; i < list.Count(); ++i) {
        const char *text = VEXLCSzListGet(list.Get(), i);
        if (QARNFTPChrootRuleParseToName(text, &isUser, name, kNameSize, path, kPathSize) < 0) {
            continue;
        }
        Field(rule, "name") = name;
        Field(rule, "type") = isUser ? kUserType : kGroupType;
        Field(rule, "path") = path;
        Field(rule, "path_exist") = RulePathExists(path);
        rules.append(std::move(rule));
    }
    Field(result, "total") = Json::Value(static_cast<Json::UInt>(rules.size()));
    Field(result, "rules") = std::move(rules);
    return true;
}

bool FTPChrootServiceHandler::SaveRule(const Json::Value &params)
{
    char buffer[kRuleSize] = {};
    PQARNUSER user = nullptr;
    PQARNGROUP group = nullptr;

    // A "rules" of another type is refused before anything is done: taking
    // it as no rules would replace every stored rule with nothing.
    const Json::Value &rules = Member(params, "rules");
    if (!rules.isNull() && !rules.isArray()) {
        LogError(kSource, 150, "Invalid type of input.");
        SetError(kErrorBadParameter);
        return false;
    }
    StringList list(VEXLCSzListAlloc(kListSize));
    if (!list.Get()) {
        LogPlatformError(kSource, 147, "Failed to malloc for list.");
        SetError(kErrorOperationFailed);
        return false;
    }
    Json::ArrayIndex count = rules.isArray() ? rules.size() : 0;
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        const Json::Value &rule = rules[i];
        if (!IsWellFormedRule(rule)) {
            continue;
        }
        int kind = 0;
        unsigned int id = 0;
        if (!LookUpAccount(rule, user, group, kind, id)) {
            continue;
        }
        if (QARNFTPChrootRuleFormat(buffer, kRuleSize, kind, id,
                                    Member(rule, "path").asCString()) < 0) {
            continue;
        }
        VEXLCSzListPush(list.Address(), buffer);
    }
    if (QARNFTPChrootRuleSave(list.Get()) < 0) {
        LogPlatformError(kSource, 178, "Failed to QARNFTPChrootRuleSave().");
        SetError(kErrorOperationFailed);
        return false;
    }
    return true;
}
