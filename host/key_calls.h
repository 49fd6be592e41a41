// The steps that the SFTP key calls (keys.cpp: the accounts and their
// keys; key_lists.cpp: the device's authorities and revoked keys) share:
// their answers, the If-Match check, a key read from a body, the change
// record of a key change and the end of a write (record, then daemons).
#pragma once

#include <json/value.h>
#include <string>

#include "host/admin_changes.h"
#include "host/keys.h"
#include "live/account_keys.h"

namespace key_calls {

using qarnsim::live::AccountKeys;
using qarnsim::live::KeyList;
using qarnsim::live::KeyRefusal;
using qarnsim::live::PublicKey;
using qarnsim::live::StoredKey;

// A host error, and a success answering `data` in the envelope.
KeysResult Error(int code, const std::string &message);
KeysResult Success(const Json::Value &data);
// Now, in milliseconds since the epoch, and such a time as UTC text.
long long WallMs();
std::string UtcText(long long ms);
// A stored key as the answers show it.
Json::Value KeyData(const StoredKey &stored);
// True with `result` set when `ifMatch` is malformed or names none of
// `revision` (the stores' If-Match rules).
bool IfMatchRefuses(const std::string *ifMatch, const std::string &revision, KeysResult &result);
// A key from the body's "key"; false with `result` set. A private key's
// text goes nowhere: not into the message, no log line, no store.
bool KeyOfParams(const Json::Value &params, PublicKey &key, KeysResult &result);
// Brings the running daemons to the stores; a failure after the store was
// written is said with the new revision.
KeysResult Taken(KeysResult done);
// The change record of a key change: what it acted on by fingerprint (the
// key's line never goes into the log), with its type and comment.
AdminChange KeyChange(const char *kind, const char *api, const char *method,
                      const std::string &login, const PublicKey &key);
// A key as a change's "before" or "after": its entry without the time.
Json::Value KeyValue(const StoredKey &stored);
// IfMatchRefuses, and a stale If-Match recorded as refused (a malformed
// one is bad input: not recorded).
bool IfMatchRefusesRecorded(const std::string *ifMatch, const std::string &revision,
                            KeysResult &result, AdminChange change);
// A stored change: its record appended, then the running daemons brought
// to the stores. A record that cannot be written answers 5003 with the new
// revision, as a settings write does.
KeysResult Finished(KeysResult done, AdminChange change);
// "SHA256:..." as a path gives it; the prefix may be left out.
std::string FullFingerprint(const std::string &fingerprint);

}  // namespace key_calls
