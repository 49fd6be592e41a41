// Change records of the administrator's actions other than settings
// writes: the defence policy, bans made and lifted, sessions closed and
// passwords set, and the SFTP key logins' keys, login methods,
// authorities and revocations. They go to the same change log (changes.h)
// with the same origin fields as a settings write, and a "kind" field that
// names the action, which a settings write's record does not have:
//   {"time":"...","via":"http","address":"127.0.0.1","user_agent":"curl/8",
//    "kind":"unban","api":"bans","method":"lift","result":"ok",
//    "object":{"address":"203.0.113.5"},"changes":[...]}
// kind      api        method  object
// defence   defence    set     -            (changes: the policy's fields,
//                                            revision_before/after as ETags)
// ban       bans       add     {address}
// unban     bans       lift    {address}    (also for an allow-list entry
//                                            that ended a ban: "cause")
// session   sessions   close   {id, protocol, login, address, port}
// password  passwords  set     {login}      (never the password or its hash)
// key       keys       add     {login, fingerprint, type, comment}
//                      remove  (changes: "key" before/after as
//                               {fingerprint, type, bits, comment}, never
//                               the key's line)
// login_method accounts set    {login}      (changes: password_login)
// authority authorities add, remove  {fingerprint, type, comment}
// revoked   revoked    add, remove  {fingerprint, type, comment}
//                      upload  {sha256, entries}  the key revocation list
//                      remove  {sha256, entries}  (entries: how many; changes:
//                                                  "krl" before/after)
// A key or revocation write refused by If-Match is recorded as "refused";
// bad input, and a write that changes nothing, are not recorded.
#pragma once

#include <json/value.h>
#include <string>

// The kind that a settings write's record (no "kind" field) is filtered as.
extern const char kSettingsKind[];

struct AdminChange {
    std::string kind;
    std::string api;
    std::string method;
    bool refused = false;  // refused by If-Match: recorded, nothing changed
    Json::Value object;    // the thing acted on (null: none)
    Json::Value changes = Json::Value(Json::arrayValue);
    std::string revisionBefore, revisionAfter;  // written when either is set
    std::string cause;                          // written when set
};

// The record's line (with its newline) at `timeMs` from this thread's origin.
std::string AdminChangeLine(long long timeMs, const AdminChange &change);
// Appends it, flushed; false when it could not be written.
bool RecordAdminChange(const AdminChange &change);

namespace qarnsim {
namespace live {
struct LiveSession;
}
}  // namespace qarnsim
// The record of the session `id` (process `pid`) closed; `session` as it
// was listed before (pid 0: it was not listed).
bool RecordSessionClose(const std::string &id, int pid, const qarnsim::live::LiveSession &session);
// The record of a login's password set.
bool RecordPasswordSet(const std::string &login);
